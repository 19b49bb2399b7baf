#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file.h"

namespace qs::prefsdb {
namespace {

Error sysError(const char* what) { return Error::make(std::string(what) + ": " + std::strerror(errno)); }

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(); }

  // flock locks belong to the open file description, so a second open of the same file
  // in this process is refused like one in another process.
  Result<bool> tryLock(bool exclusive) override {
    for (;;) {
      if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return sysError("lock");
    }
  }

  Result<std::uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return sysError("stat");
    return std::uint64_t(st.st_size);
  }

  Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return sysError("read");
      }
      if (r == 0) break;
      done += std::size_t(r);
    }
    return done;
  }

  Error writeAt(const void* buf, std::size_t n, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return sysError("write");
      }
      done += std::size_t(r);
    }
    return {};
  }

  Error truncate(std::uint64_t size) override {
    while (::ftruncate(fd_, off_t(size)) != 0)
      if (errno != EINTR) return sysError("truncate");
    return {};
  }

  // fdatasync also writes the file length when it changed, which is all the store needs.
  Error sync() override {
    while (::fdatasync(fd_) != 0)
      if (errno != EINTR) return sysError("sync");
    return {};
  }

  Error close() override {
    if (fd_ < 0) return {};
    Error err;
    if (::flock(fd_, LOCK_UN) != 0) err = sysError("unlock");
    if (::close(fd_) != 0 && !err) err = sysError("close");
    fd_ = -1;
    return err;
  }

 private:
  int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, bool readOnly, std::uint32_t mode) override {
    // A symbolic link in the file's place is never followed (its target may lie outside
    // the data folder, and a dangling one would be created), and anything but a regular
    // file is refused; both count as a damaged file. O_NONBLOCK keeps a FIFO from
    // blocking the open; it changes nothing for a regular file.
    int flags = (readOnly ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd;
    do fd = ::open(path.c_str(), flags, mode_t(mode));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
        return Error::make(ErrorKind::damaged, std::string("open: not a regular file: ") + std::strerror(errno));
      return sysError("open");
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error::make(ErrorKind::damaged, "open: not a regular file");
    }
    return std::unique_ptr<File>(new PosixFile(fd));
  }

  std::uint32_t pageSize() override {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? std::uint32_t(p) : 4096;
  }
};

}  // namespace

FileSystem& osFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace qs::prefsdb
