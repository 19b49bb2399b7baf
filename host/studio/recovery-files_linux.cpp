/*
 * Replaces, removes and renames files so that the result is meant to survive a power loss. New
 * content goes to a ".new" file beside the target, is flushed, and is then renamed over it, so a
 * reader finds the old file or the complete new one. Each change of a name is followed by
 * syncFolder, because flushing a file does not flush its directory entry.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "recovery.h"

namespace qs::platform {
namespace {

Error sysError(const std::string& what) { return Error::make(what + ": " + std::strerror(errno)); }

Error syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + folder);
  Error err;
  if (::fsync(fd) != 0) err = sysError("flush " + folder);
  ::close(fd);
  return err;
}

// A write may take fewer bytes than asked, so the loop goes on from what was accepted.
Error writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write");
    }
    done += std::size_t(n);
  }
  return {};
}

}  // namespace

Error replaceFileDurably(const std::string& folder, const std::string& name, std::string_view bytes) {
  std::string target = folder + "/" + name, fresh = target + ".new";
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open " + fresh);
  Error err = writeAll(fd, bytes);
  // Must come before the rename, or a crash could leave the target's name on incomplete data.
  if (!err && ::fdatasync(fd) != 0) err = sysError("flush " + fresh);
  if (::close(fd) != 0 && !err) err = sysError("close " + fresh);
  if (!err && ::rename(fresh.c_str(), target.c_str()) != 0) err = sysError("rename " + fresh);
  if (err) {
    ::unlink(fresh.c_str());
    return err;
  }
  // A failure here is reported although the new file is already in place.
  return syncFolder(folder);
}

Error removeFileDurably(const std::string& folder, const std::string& name) {
  std::string target = folder + "/" + name;
  if (::unlink(target.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return sysError("remove " + target);
  }
  return syncFolder(folder);
}

Error renameDurably(const std::string& folder, const std::string& from, const std::string& to) {
  std::string a = folder + "/" + from, b = folder + "/" + to;
  if (::rename(a.c_str(), b.c_str()) != 0) return sysError("rename " + a);
  return syncFolder(folder);
}

}  // namespace qs::platform
