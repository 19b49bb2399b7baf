#!/usr/bin/env bash
# Checks that every external command that scripts/*.sh and bench/*.sh run comes from a
# Debian package that a fresh machine has after scripts/setup.sh: one of the packages it
# installs, anything those depend on (Depends, Pre-Depends), or a package of priority
# "required" or marked essential (every Debian system has those). A script that passes
# extra packages to scripts/setup.sh may also use those and what they depend on.
#
# Commands are found by reading the scripts as the shell would split them: builtins,
# keywords and functions that a script defines are skipped, and so are commands named by
# a relative path (the project's own files) or by a variable that is not a literal path;
# functions of a project script that a script sources count as its own, and a line
# "# check-commands: own NAME..." names programs that the script itself installs.
# Each command is looked up on PATH (plus the literal folders a script adds to PATH) and
# mapped to its package with dpkg-query -S, trying the path, its other form under merged
# /usr (/bin vs /usr/bin) and the file that symlinks (alternatives) lead to.
#   bash scripts/check-commands.sh [SCRIPT...]   (default: scripts/*.sh bench/*.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# == 0)); then set -- scripts/*.sh bench/*.sh; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/setup.sh --list >"$work/listed"
bash -c 'compgen -b; compgen -k' >"$work/builtins"
dpkg-query -W -f='${db:Status-Abbrev}\t${binary:Package}\t${Priority}\t${Essential}\t${Provides}\t${Pre-Depends}, ${Depends}\n' \
  >"$work/status"
QS_CHECK_WORK=$work perl -w - "$@" <<'PERL'
use strict;

sub slurp {
  open my $fh, '<', "$ENV{QS_CHECK_WORK}/$_[0]" or die "$_[0]: $!\n";
  local $/;
  return <$fh>;
}
my %builtin = map { $_ => 1 } split /\n/, slurp('builtins');
my @defaultPath = qw(/usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin);

# ---- installed packages, what provides what, and dependency closures ----------------

my (%installed, %deps, %providers, %base);
for my $line (split /\n/, slurp('status')) {
  my ($st, $pkg, $prio, $ess, $prov, $dep) = split /\t/, $line, 6;
  next unless $st =~ /^[ih]i/;
  $pkg =~ s/:.*//;
  $installed{$pkg} = 1;
  $deps{$pkg} = $dep;
  $base{$pkg} = 1 if $prio eq 'required' || $ess eq 'yes';
  for my $v (split /\s*,\s*/, $prov) {
    $v =~ s/[\s(].*//;
    push @{ $providers{$v} }, $pkg if $v ne '';
  }
}

sub closure {
  my %seen;
  my @todo = @_;
  while (@todo) {
    my $p = shift @todo;
    next if $seen{$p}++;
    for my $alt (split /\s*[,|]\s*/, $deps{$p} // '') {
      $alt =~ s/^\s+//;
      $alt =~ s/[\s(].*//;
      $alt =~ s/:.*//;
      next if $alt eq '';
      push @todo, $alt if $installed{$alt};
      push @todo, @{ $providers{$alt} // [] };
    }
  }
  return \%seen;
}

my @listed = grep { $_ ne '' } split /\n/, slurp('listed');
my $allowed = closure(@listed, keys %base);

# ---- reading a script into commands -----------------------------------------------------

my %keyword = map { $_ => 1 } qw(if then else elif fi do done while until for in case esac select function time coproc { } ! [[ ]]);

# The end (index after) of the construct opened at $i (just past "$(" or "(" etc.), counting
# nested parentheses and skipping quoted text.
sub closeParen {
  my ($s, $i) = @_;
  my $depth = 1;
  while ($i < length $s) {
    my $c = substr($s, $i, 1);
    if ($c eq '\\') { $i += 2; next }
    if ($c eq "'") { my $e = index($s, "'", $i + 1); return length $s if $e < 0; $i = $e + 1; next }
    if ($c eq '"') { $i = closeDouble($s, $i + 1); next }
    $depth++ if $c eq '(';
    if ($c eq ')') { $depth--; return $i + 1 if $depth == 0 }
    $i++;
  }
  return $i;
}

sub closeDouble {  # index after the closing double quote
  my ($s, $i) = @_;
  while ($i < length $s) {
    my $c = substr($s, $i, 1);
    if ($c eq '\\') { $i += 2; next }
    return $i + 1 if $c eq '"';
    if (substr($s, $i, 2) eq '$(') { $i = closeParen($s, $i + 2); next }
    $i++;
  }
  return $i;
}

# Splits shell text into tokens: [word, text, line, literal] and [op, text, line]. The code
# inside command substitutions, process substitutions and backquotes goes to @$subs.
sub lex {
  my ($s, $line, $subs) = @_;
  my @toks;
  my @heredocs;
  my $i = 0;
  my $n = length $s;
  while ($i < $n) {
    my $c = substr($s, $i, 1);
    if ($c eq "\n") {
      push @toks, ['op', "\n", $line];
      $line++;
      $i++;
      for my $h (@heredocs) {
        my ($delim, $strip, $expand) = @$h;
        while ($i < $n) {
          my $e = index($s, "\n", $i);
          $e = $n if $e < 0;
          my $l = substr($s, $i, $e - $i);
          $i = $e + 1;
          $line++;
          (my $t = $l) =~ s/^\t+// if $strip;
          $t = $l unless $strip;
          last if $t eq $delim;
          if ($expand) {
            while ($l =~ /\$\((?!\()/g) {
              my $from = pos($l);
              my $to = closeParen($l, $from);
              push @$subs, [substr($l, $from, $to - $from - 1), $line - 1];
              pos($l) = $to;
            }
          }
        }
      }
      @heredocs = ();
      next;
    }
    if ($c eq ' ' || $c eq "\t") { $i++; next }
    if (substr($s, $i, 2) eq "\\\n") { $i += 2; $line++; next }
    if ($c eq '#') { my $e = index($s, "\n", $i); $i = $e < 0 ? $n : $e; next }
    if (substr($s, $i, 2) eq '((') {  # arithmetic: runs nothing
      my $e = closeParen($s, $i + 1);
      push @toks, ['word', substr($s, $i, $e - $i), $line, 0];
      $i = $e;
      next;
    }
    my $rest = substr($s, $i, 4);
    if ($rest =~ /^(;;&|;;|;&|&&|\|\||\|&|[;&|()])/ && !($rest =~ /^[<>]\(/)) {
      push @toks, ['op', $1, $line];
      $i += length $1;
      next;
    }
    if (substr($s, $i) =~ /^(\d*)(<<<|<<-|<<|&>>|&>|>>|>&|<&|<>|>\||<(?!\()|>(?!\())/) {
      my $op = $2;
      $i += length($1) + length($2);
      if ($op eq '<<' || $op eq '<<-') {
        substr($s, $i) =~ /^[ \t]*(['"]?)([^\s'";&|<>()]+)\1/;
        push @heredocs, [$2, $op eq '<<-', $1 eq ''];
        $i += length $&;
        next;
      }
      push @toks, ['op', 'redir', $line];
      next;
    }
    # A word.
    my ($text, $literal) = ('', 1);
    while ($i < $n) {
      $c = substr($s, $i, 1);
      if ($c eq '(' && $text =~ /^[A-Za-z_]\w*(\[[^\]]*\])?\+?=$/) {
        # An array: its elements are words, but substitutions among them run.
        my $e = closeParen($s, $i + 1);
        my $inner = substr($s, $i + 1, $e - $i - 2);
        while ($inner =~ /\$\((?!\()/g) {
          my $from = pos($inner);
          my $to = closeParen($inner, $from);
          push @$subs, [substr($inner, $from, $to - $from - 1), $line];
          pos($inner) = $to;
        }
        $line += ($inner =~ tr/\n//);
        $text .= '(...)';
        $literal = 0;
        $i = $e;
        next;
      }
      last if $c =~ /[ \t\n;&|()]/ || ($c =~ /[<>]/ && substr($s, $i + 1, 1) ne '(');
      if ($c eq '\\') { $text .= substr($s, $i + 1, 1); $i += 2; next }
      if ($c eq "'") {
        my $e = index($s, "'", $i + 1);
        $e = $n if $e < 0;
        $text .= substr($s, $i + 1, $e - $i - 1);
        $i = $e + 1;
        next;
      }
      if ($c eq '"') {
        my $e = closeDouble($s, $i + 1);
        my $inner = substr($s, $i + 1, $e - $i - 2);
        while ($inner =~ /\$\((?!\()/g) {
          my $from = pos($inner);
          my $to = closeParen($inner, $from);
          push @$subs, [substr($inner, $from, $to - $from - 1), $line];
          pos($inner) = $to;
        }
        $literal = 0 if $inner =~ /[\$`]/;
        $text .= $inner;
        $i = $e;
        next;
      }
      if (substr($s, $i, 3) eq '$((') { my $e = closeParen($s, $i + 2); $text .= substr($s, $i, $e - $i); $literal = 0; $i = $e; next }
      if ($c =~ /[\$<>]/ && substr($s, $i + 1, 1) eq '(') {
        my $e = closeParen($s, $i + 2);
        push @$subs, [substr($s, $i + 2, $e - $i - 3), $line];
        $text .= substr($s, $i, $e - $i);
        $literal = 0;
        $i = $e;
        next;
      }
      if ($c eq '`') {
        my $e = index($s, '`', $i + 1);
        $e = $n if $e < 0;
        push @$subs, [substr($s, $i + 1, $e - $i - 1), $line];
        $literal = 0;
        $i = $e + 1;
        next;
      }
      if ($c eq '$' && substr($s, $i + 1, 1) eq '{') {
        my $e = index($s, '}', $i);
        $e = $n - 1 if $e < 0;
        $text .= substr($s, $i, $e - $i + 1);
        $literal = 0;
        $i = $e + 1;
        next;
      }
      $literal = 0 if $c eq '$';
      $text .= $c;
      $i++;
    }
    push @toks, ['word', $text, $line, $literal];
  }
  return @toks;
}

# Options of wrapper commands that take a value (the command they run follows).
my %wrapperArgs = (
  exec => '-a', env => '-u -C -S', nice => '-n', timeout => '-s -k',
  'xvfb-run' => '-n -s -e -f -p -w', xargs => '-I -n -P -L -d -E -s -a', sudo => '-u -g -C -D',
  nohup => '', command => '',
);

# NAME=VALUE: remembers literal values (a command may be named by one) and the literal
# folders added to PATH. False when `text` is no assignment.
sub assignment {
  my ($text, $lit, $script) = @_;
  return 0 unless $text =~ /^([A-Za-z_]\w*)(\[[^\]]*\])?\+?=(.*)$/s;
  my ($name, $value) = ($1, $3);
  $script->{var}{$name} = $value if $lit;
  unshift @{ $script->{path} }, grep { m{^/} && !/\$/ } split /:/, $value if $name eq 'PATH';
  return 1;
}

# Commands of one piece of shell code: [name, line, literal]; functions and literal
# assignments go to %$script.
sub commands {
  my ($code, $line, $script) = @_;
  my @subs;
  my @toks = lex($code, $line, \@subs);
  my @found;
  my @simple;    # words of the current simple command (after assignments)
  my $skipUntil; # skip words until this keyword (for, case ... in)
  my $casePattern = 0;
  my $flush = sub {
    simple(\@simple, \@found, $script) if @simple;
    @simple = ();
  };
  for (my $k = 0; $k < @toks; $k++) {
    my ($kind, $text, $ln, $lit) = @{ $toks[$k] };
    if ($kind eq 'op') {
      if ($text eq 'redir') { $k++; next }  # its target
      if ($casePattern) { $casePattern = 0 if $text eq ')'; next }
      $casePattern = 1 if $text =~ /^;;|^;&/;
      $flush->();
      next;
    }
    if (defined $skipUntil) {
      if ($text eq $skipUntil) {
        $casePattern = 1 if $skipUntil eq 'in';
        undef $skipUntil;
      }
      next;
    }
    next if $casePattern && $text ne 'esac';
    if (!@simple) {
      if ($lit && $keyword{$text}) {
        $casePattern = 0 if $text eq 'esac';
        $skipUntil = 'do' if $text eq 'for' || $text eq 'select';
        $skipUntil = 'in' if $text eq 'case';
        $skipUntil = ']]' if $text eq '[[';
        if ($text eq 'function' && $k + 1 < @toks) { $script->{func}{ $toks[++$k][1] } = 1 }
        if ($text eq 'coproc' && $k + 2 < @toks && $toks[$k + 2][1] eq '{') { $k++ }
        next;
      }
      next if assignment($text, $lit, $script);
      # name () { ... }
      if ($k + 2 < @toks && $toks[$k + 1][0] eq 'op' && $toks[$k + 1][1] eq '(' && $toks[$k + 2][1] eq ')') {
        $script->{func}{$text} = 1;
        $k += 2;
        next;
      }
    }
    push @simple, [$text, $ln, $lit];
  }
  $flush->();
  push @found, commands($_->[0], $_->[1], $script) for @subs;
  return @found;
}

# One simple command: its name, and what wrappers and code arguments run.
sub simple {
  my ($words, $found, $script) = @_;
  my @w = @$words;
  while (@w) {
    my ($name, $line, $lit) = @{ shift @w };
    push @$found, [$name, $line, $lit];
    return unless $lit;
    if ($name =~ /^(export|local|declare|readonly|typeset)$/) {
      assignment($_->[0], $_->[2], $script) for @w;
      return;
    }
    if ($name eq 'trap' || $name eq 'eval') {
      my $code = $w[0];
      push @$found, commands($code->[0], $code->[1], $script) if $code && $code->[2] && $code->[0] !~ /^-/;
      return;
    }
    if (($name eq 'bash' || $name eq 'sh') && @w >= 2 && $w[0][0] eq '-c') {
      push @$found, commands($w[1][0], $w[1][1], $script) if $w[1][2];
      return;
    }
    my $takes = $wrapperArgs{$name};
    return unless defined $takes;
    return if $name eq 'command' && @w && $w[0][0] =~ /^-[vV]/;  # a look-up, runs nothing
    my %takesValue = map { $_ => 1 } split / /, $takes;
    while (@w) {
      my $a = $w[0][0];
      last unless $a =~ /^-/ || ($name eq 'env' && $a =~ /^\w+=/);
      shift @w;
      shift @w if $takesValue{$a};
      last if $a eq '--';
    }
    shift @w if $name eq 'timeout' && @w;  # the duration
    return if $name eq 'exec' && !@w;      # redirections only
  }
}

# ---- mapping commands to packages ---------------------------------------------------------

# The places where dpkg may have recorded a command's file: the path, its other form
# under merged /usr, and the same for the file that its symlinks lead to.
sub candidates {
  my ($path) = @_;
  my @c;
  for my $p ($path, scalar(`readlink -f -- '$path'`)) {
    chomp $p;
    next if $p eq '';
    push @c, $p;
    push @c, $1 if $p =~ m{^/usr(/(?:s?bin|lib\w*)/.*)$};
    push @c, "/usr$p" if $p =~ m{^/(?:s?bin|lib\w*)/};
  }
  my %seen;
  return grep { !$seen{$_}++ } @c;
}

# Owners of many files with one dpkg-query call: file => [packages].
sub ownersOf {
  my %owners;
  return \%owners unless @_;
  open my $saved, '>&', \*STDERR or die "stderr: $!\n";
  open STDERR, '>', '/dev/null';  # "no path found" for the forms that dpkg did not record
  open my $q, '-|', 'dpkg-query', '-S', '--', @_ or die "dpkg-query: $!\n";
  open STDERR, '>&', $saved;
  while (my $l = <$q>) {
    next if $l =~ /^diversion /;
    my ($list, $file) = $l =~ /^(.*?): (\S+)\s*$/ or next;
    push @{ $owners{$file} }, map { (my $p = $_) =~ s/:.*//; $p } split /,\s*/, $list;
  }
  close $q;  # non-zero when some file has no owner
  return \%owners;
}

sub onPath {
  my ($name, $dirs) = @_;
  for my $d (@$dirs) { return "$d/$name" if -f "$d/$name" && -x _ }
  return undef;
}

my $failed = 0;
my ($checked, $skipped) = (0, 0);
my @found;  # [file, line, name, path, candidates, extra packages' closure]
for my $file (@ARGV) {
  open my $fh, '<', $file or die "$file: $!\n";
  my $code = do { local $/; <$fh> };
  close $fh;
  my %script = (func => {}, var => {}, path => []);
  # Functions of the project's scripts that this one sources are its own too.
  while ($code =~ m{^\s*(?:source|\.)\s+(scripts/[\w.-]+\.sh)\s*$}mg) {
    open my $sf, '<', $1 or die "$1: $!\n";
    my $sourced = do { local $/; <$sf> };
    close $sf;
    my %inner = (func => {}, var => {}, path => []);
    commands($sourced, 1, \%inner);
    $script{func}{$_} = 1 for keys %{ $inner{func} };
  }
  # "# check-commands: own NAME..." marks programs the script installs itself (a package
  # under test), which no machine has beforehand.
  while ($code =~ /^#\s*check-commands:\s*own\s+(.+?)\s*$/mg) { $script{func}{$_} = 1 for split ' ', $1 }
  my @cmds = commands($code, 1, \%script);
  # Extra packages that this script installs through scripts/setup.sh itself.
  my @extra;
  while ($code =~ m{scripts/setup\.sh((?:[ \t]+[a-z0-9][a-z0-9.+-]+)+)}g) { push @extra, split ' ', $1 }
  my $mine = @extra ? closure(@extra) : {};
  my @dirs = (@{ $script{path} }, @defaultPath);
  my %done;
  for my $c (@cmds) {
    my ($name, $line, $lit) = @$c;
    if (!$lit) {
      next unless $name =~ /^\$\{?(\w+)\}?$/;
      my $value = $script{var}{$1};
      next unless defined $value && $value =~ m{^/};
      $name = $value;
    }
    next if $name eq '' || $builtin{$name} || $keyword{$name} || $script{func}{$name};
    next if $name =~ m{/} && $name !~ m{^/};  # the project's own files
    next if $done{$name}++;
    my $path = $name =~ m{^/} ? (-x $name ? $name : undef) : onPath($name, \@dirs);
    if (!defined $path) {
      if (@extra) {
        print "check-commands: $file:$line: $name is not installed here (the script installs @extra itself): not checked\n";
        $skipped++;
        next;
      }
      print "check-commands: $file:$line: $name: not found (no package that scripts/setup.sh installs provides it)\n";
      $failed++;
      next;
    }
    push @found, [$file, $line, $name, $path, [candidates($path)], $mine];
  }
}
my %all = map { map { $_ => 1 } @{ $_->[4] } } @found;
my $owners = ownersOf(sort keys %all);
for my $f (@found) {
  my ($file, $line, $name, $path, $cands, $mine) = @$f;
  $checked++;
  my ($hit) = grep { $owners->{$_} } @$cands;
  my @pkgs = $hit ? @{ $owners->{$hit} } : ();
  if (!@pkgs) {
    print "check-commands: $file:$line: $name ($path) belongs to no Debian package\n";
    $failed++;
  } elsif (!grep { $allowed->{$_} || $mine->{$_} } @pkgs) {
    print "check-commands: $file:$line: $name ($path) comes from package @pkgs, which scripts/setup.sh does not install\n";
    $failed++;
  }
}
print "check-commands: $checked commands checked in " . scalar(@ARGV) . " scripts" .
  ($skipped ? ", $skipped not installed here" : '') . ($failed ? ", $failed FAILED" : ', all from packages that setup installs') . "\n";
exit($failed ? 1 : 0);
PERL
