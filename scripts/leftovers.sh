#!/usr/bin/env bash
# What a test run must not leave behind: the entries of the temporary folders (/tmp and
# $TMPDIR, with the folders Wine keeps there) and of $HOME three levels deep. What the
# system and the allowed caches write there is left out: the X and ICE socket folders,
# systemd's private folders, shell histories, the ccache folder and the repository itself.
# Usage: scripts/leftovers.sh list              prints the entries, sorted
#        scripts/leftovers.sh compare BEFORE    fails, naming them, on entries added since
#                                               the listing in the file BEFORE (- for stdin)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
ccache=${CCACHE_DIR:-$HOME/.cache/ccache}

temporary() {
  local dir
  for dir in /tmp ${TMPDIR:+"$TMPDIR"}; do
    [ -d "$dir" ] || continue
    find "$dir" -mindepth 1 -maxdepth 1 \
      ! -name '.X11-unix' ! -name '.ICE-unix' ! -name '.XIM-unix' ! -name '.font-unix' \
      ! -name '.Test-unix' ! -name 'systemd-private-*' ! -name 'snap-private-tmp'
    find "$dir" -mindepth 2 -maxdepth 2 \( -path "$dir/.wine-*/*" -o -path "$dir/wine-*/*" \)
  done
}

home() {
  # The ccache folder and the repository may lie under $HOME: neither they nor the
  # folders that lead to them count.
  local keep=() p
  for p in "$ccache" "$root"; do
    while [[ $p == "$HOME"/* ]]; do
      keep+=("$p")
      p=${p%/*}
    done
  done
  find "$HOME" -mindepth 1 -maxdepth 3 \
    \( -path "$ccache" -o -path "$root" \) -prune -o \
    ! -name '.bash_history' ! -name '.lesshst' ! -name '.viminfo' ! -name '.python_history' \
    ! -name '.wget-hsts' ! -name '.sudo_as_admin_successful' -print |
    grep -vxF -f <(printf '%s\n' "${keep[@]}" "$ccache" "$root") || true
}

list() { { temporary; home; } | LC_ALL=C sort -u; }

case ${1:-} in
  list) list ;;
  compare)
    before=${2:?usage: scripts/leftovers.sh compare BEFORE}
    added=$(LC_ALL=C comm -13 <(cat -- "$before") <(list))
    if [ -n "$added" ]; then
      echo "leftovers: the run left these behind:" >&2
      sed 's/^/  /' <<<"$added" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: scripts/leftovers.sh list | compare BEFORE" >&2
    exit 2
    ;;
esac
