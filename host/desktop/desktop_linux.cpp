/*
 * Makes the running program the desktop's default handler for its link scheme. registerLink finds
 * the program's path and hands it to registerLinkIn, which first writes a desktop entry and then
 * names that entry in mimeapps.list, so the list is not changed unless the entry was written. Text
 * is built by functions that touch no files, and both files are replaced through writeWhole. The
 * first failing step ends the work with its Error, and what was written before it stays.
 */
#include "desktop_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text.h"

namespace qs::desktop {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Gives an empty string when neither the variable nor HOME helps; registerLinkIn refuses to work
// with that.
std::string baseFolder(const char* variable, const char* homeRelative) {
  std::string v = env(variable);
  if (!v.empty() && v[0] == '/') return v;  // relative values are invalid and ignored
  std::string home = env("HOME");
  if (home.empty()) return {};
  return home + "/" + homeRelative;
}

Error sysError(const std::string& what, const std::string& path, int err) {
  return Error::make(what + " " + path + ": " + std::strerror(err));
}

// mkdir -p, new folders owner-only.
Error makeFolders(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  // Each round creates one longer prefix: "/a/b" gives "" (skipped), "/a", then "/a/b".
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return sysError("Couldn't create", partial, errno);
  }
  // EEXIST above is also reported when a plain file has the name, so the final path is checked to
  // be a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysError("Couldn't open", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error::make(path + " is not a folder.");
  return {};
}

// Replaces `path` with `content` through a temporary file in the same folder, so a
// reader sees the old file or the new one, never a part.
Error writeWhole(const std::string& path, const std::string& content, mode_t mode) {
  // The same folder means the same file system, which rename needs to replace the target in one
  // step.
  std::string tmpl = path + ".XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return sysError("Couldn't write", path, errno);
  std::string tmp(name.data());
  // The error number comes in as an argument because close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError("Couldn't write", path, err);
  };
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take fewer bytes than asked; the next round continues after them.
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file for the owner only, so the wanted mode is set explicitly. The sync
  // comes before the rename so that a crash does not leave the final name on content that never
  // reached the disk.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  // The descriptor must not be closed a second time after a failed close, so this path does not go
  // through fail.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("Couldn't write", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("Couldn't write", path, err);
  }
  return {};
}

// The file's bytes and mode; a missing file reads as empty.
Error readIfPresent(const std::string& path, std::string& content, mode_t& mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Leaves content and mode as the caller set them, so a new list gets the caller's default
    // mode.
    if (errno == ENOENT) return {};
    return sysError("Couldn't read", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return sysError("Couldn't read", path, err);
  }
  mode = st.st_mode & 07777;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("Couldn't read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// One argument of an Exec line: quoted, with the quoting rule's escapes, "%" doubled.
std::string execArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // These four are special inside double quotes: a$b becomes "a\$b". A single '%' would start a
    // field code such as %u.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A string value of a desktop entry: backslash, newline, tab and return escaped.
std::string escapeValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string dataHome() { return baseFolder("XDG_DATA_HOME", ".local/share"); }
std::string configHome() { return baseFolder("XDG_CONFIG_HOME", ".config"); }

// Two layers of escaping apply, the argument's quoting first and the value's escapes around it,
// since a reader undoes them in the opposite order. A path /opt/a$b therefore appears as
// "/opt/a\\$b" in the file. %u stays outside the quotes, as the field code that the desktop
// replaces with the link.
std::string desktopEntry(const std::string& programPath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quarro Studio\n"
         "Exec=" +
         escapeValue(execArgument(programPath)) +
         " %u\n"
         "MimeType=" +
         std::string(kSchemeMimeType) +
         ";\n"
         "NoDisplay=true\n";
}

// Copies the list line by line and changes only the scheme's entry under [Default Applications];
// other groups, comments and unknown lines pass through byte for byte. The entry is replaced where
// it stands, else added below the first such header, else appended with a new group.
std::string withDefaultHandler(std::string_view mimeapps) {
  const std::string entry = std::string(kSchemeMimeType) + "=" + kDesktopFileName;
  std::string out;
  out.reserve(mimeapps.size() + entry.size() + 32);
  bool inDefaults = false, replaced = false;
  size_t insertAt = std::string::npos;  // just after the first group header
  bool headerEnded = true;

  size_t pos = 0;
  while (pos < mimeapps.size()) {
    size_t nl = mimeapps.find('\n', pos);
    size_t end = nl == std::string_view::npos ? mimeapps.size() : nl + 1;
    std::string_view line = mimeapps.substr(pos, end - pos);
    pos = end;
    std::string_view body = line;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    // The carriage return is set aside, so that it does not disturb the comparisons and a replaced
    // line keeps its ending.
    std::string_view cr = (!body.empty() && body.back() == '\r') ? "\r" : "";
    body.remove_suffix(cr.size());
    std::string_view text = text::trimLeft(body);

    if (!text.empty() && text.front() == '[') {
      // Every header switches the state, so the same key in another group, such as added
      // associations, is left alone.
      inDefaults = text::trimRight(text) == "[Default Applications]";
      out.append(line);
      if (inDefaults && insertAt == std::string::npos) {
        insertAt = out.size();
        // False only when the header is the file's last line and has no line break; the insertion
        // then has to supply one.
        headerEnded = line.back() == '\n';
      }
      continue;
    }
    if (inDefaults && !text.empty() && text.front() != '#') {
      size_t eq = text.find('=');
      if (eq != std::string_view::npos && text::trimRight(text.substr(0, eq)) == kSchemeMimeType) {
        out.append(entry);
        out.append(cr);
        if (line.back() == '\n') out.push_back('\n');
        replaced = true;
        continue;
      }
    }
    out.append(line);
  }

  if (replaced) return out;
  if (insertAt != std::string::npos) {
    out.insert(insertAt, (headerEnded ? "" : "\n") + entry + "\n");
    return out;
  }
  // Without this, the new header would be glued to an unterminated last line.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += "[Default Applications]\n" + entry + "\n";
  return out;
}

Error registerLinkIn(const std::string& dataHome, const std::string& configHome, const std::string& programPath) {
  if (dataHome.empty() || configHome.empty())
    return Error::make("The desktop's data or configuration folder is unknown.");
  const std::string applications = dataHome + "/applications";
  if (Error e = makeFolders(applications)) return e;
  if (Error e = writeWhole(applications + "/" + kDesktopFileName, desktopEntry(programPath), 0644)) return e;

  if (Error e = makeFolders(configHome)) return e;
  std::string list = configHome + "/mimeapps.list";
  // A list that is a link (kept by a dotfile manager) is edited where it lives; the link
  // stays a link.
  if (char* real = ::realpath(list.c_str(), nullptr)) {
    // writeWhole ends in a rename, which would replace the link itself if given the link's path.
    // When realpath fails, as for a list that does not exist yet, the plain path is kept.
    list = real;
    std::free(real);
  }
  std::string content;
  mode_t mode = 0644;
  if (Error e = readIfPresent(list, content, mode)) return e;
  std::string updated = withDefaultHandler(content);
  // Registering again with the entry in place leaves the list untouched, though the desktop entry
  // is rewritten each time.
  if (updated == content) return {};
  return writeWhole(list, updated, mode);
}

}  // namespace qs::desktop

namespace qs {

Error registerLink() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::make(std::string("Couldn't find the program file: ") + std::strerror(errno));
    // readlink neither terminates the text nor reports a cut. A result that fills the buffer may
    // be incomplete, so it is read again with 8192 bytes, then 16384, until there is room to
    // spare.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return desktop::registerLinkIn(desktop::dataHome(), desktop::configHome(), std::string(buf.begin(), buf.end()));
}

}  // namespace qs
