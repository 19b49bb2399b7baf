/*
 * Folder creation climbs recursively to the nearest existing ancestor, then makes the missing
 * folders on the way back down. Random bytes are gathered from the kernel in a loop. A failed
 * system call becomes an Error with the errno text; an empty Error means success.
 */
#include <errno.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>

#include "platform-studio.h"

namespace qs::platform {

namespace {
Error errnoError(const std::string& op, const std::string& path, int err) {
  return Error::make(op + " " + path + ": " + std::strerror(err));
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

Error makePrivateFolder(const std::string& path) {
  if (path.empty()) return Error::make("mkdir : no such file or directory");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errnoError("mkdir", path, ENOTDIR);
  }
  // Parents first, then this folder (like a recursive mkdir -p -m 0700).
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // "a/b" recurses into "a"; "/a" and "a" stop here, their parent being the root or the current
  // folder.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = p.substr(0, slash);
    if (!isDir(parent))
      if (Error e = makePrivateFolder(parent)) return e;
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    // Saved first because the stat in isDir can overwrite errno. EEXIST with a folder there counts
    // as success: another process may have just made it.
    int err = errno;
    if (err == EEXIST && isDir(p)) return {};
    return errnoError("mkdir", path, err);
  }
  return {};
}

Error secureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::make(std::string("getrandom: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace qs::platform
