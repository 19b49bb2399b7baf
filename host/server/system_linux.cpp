/*
 * Provides the Linux side of the platform functions: private folders, random bytes, close-on-exec
 * sockets, renames, process limits and a memory-backed source for sending fixed bytes.
 * makeSendSource copies its bytes once into an in-memory file; the MemfdSource it returns owns
 * that descriptor and hands ranges of it to sockets through sendfile. An empty Error means
 * success. The functions share no state, but the first send on a thread changes that thread's
 * signal mask.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "system.h"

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
    // An existing folder is accepted as it is; its permissions are not tightened to 0700.
    if (S_ISDIR(st.st_mode)) return {};
    return errnoError("mkdir", path, ENOTDIR);
  }
  // Parents first, then this folder (like a recursive mkdir -p -m 0700).
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // "/a/b/" was trimmed to "/a/b", so its parent is "/a". For "/a" the slash is at 0 and the
  // recursion stops before the root.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = p.substr(0, slash);
    if (!isDir(parent))
      if (Error e = makePrivateFolder(parent)) return e;
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    // Saved at once, because the stat inside isDir can overwrite errno.
    int err = errno;
    // Another process may have created the folder since the stat above; that counts as success.
    if (err == EEXIST && isDir(p)) return {};
    return errnoError("mkdir", path, err);
  }
  return {};
}

Error secureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked for, so the loop continues after the part
    // already filled.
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

void keepFromChildren(std::uintptr_t socket) {
  int fd = static_cast<int>(socket);
  int flags = ::fcntl(fd, F_GETFD);
  // F_SETFD replaces the whole flag set, so the flags just read are kept.
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace {

class MemfdSource final : public SendSource {
 public:
  explicit MemfdSource(int fd) : fd_(fd) {}
  ~MemfdSource() override { ::close(fd_); }

  // Returns head and file bytes as one count: a 200-byte head plus 1000 file bytes gives 1200.
  // With wouldBlock set, the count says how far the caller got before the socket stopped taking
  // data.
  Result<std::size_t> send(std::uintptr_t socket, std::string_view head, std::uint64_t offset, std::size_t n,
                           bool& wouldBlock) override {
    // sendfile has no MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE. Blocked in
    // this thread, the signal stays pending and harmless.
    static thread_local bool blocked = [] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      return true;
    }();
    (void)blocked;
    wouldBlock = false;
    int fd = static_cast<int>(socket);
    std::size_t taken = 0;
    if (!head.empty()) {
      // MSG_MORE lets the kernel join the head with the file bytes that follow.
      ssize_t w = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          wouldBlock = true;
          return std::size_t{0};
        }
        return Error::make(std::string("send: ") + std::strerror(errno));
      }
      taken = static_cast<std::size_t>(w);
      // File bytes must not overtake the rest of the head, so a short write ends the call here.
      if (taken < head.size()) {
        wouldBlock = true;
        return taken;
      }
    }
    while (n > 0) {
      off_t off = static_cast<off_t>(offset);
      // Given an explicit offset, sendfile leaves the descriptor's own position alone, so sends at
      // different offsets don't disturb each other.
      ssize_t w = ::sendfile(fd, fd_, &off, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wouldBlock = true;
          return taken;
        }
        return Error::make(std::string("sendfile: ") + std::strerror(errno));
      }
      // Zero means the offset has reached the end of the file; without this the loop would never
      // finish.
      if (w == 0) break;
      taken += static_cast<std::size_t>(w);
      offset += static_cast<std::uint64_t>(w);
      n -= static_cast<std::size_t>(w);
    }
    return taken;
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<SendSource> makeSendSource(std::string_view bytes) {
  int fd = ::memfd_create("quarro-studio-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(w);
  }
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return std::make_shared<MemfdSource>(fd);
}

Error renameNoReplace(const std::string& from, const std::string& to) {
  // The kernel checks for the target and renames in one step, so no file can appear in between and
  // be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EEXIST) return Error::make(ErrorKind::busy, "rename " + from + ": " + std::strerror(err));
  return errnoError("rename", from, err);
}

bool isPlainFile(const std::string& path) {
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link to a regular file gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uint64_t raiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    // A process may raise its soft limit up to the hard limit without privileges.
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(limit.rlim_cur);
}

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on: pinned to 2 of 8, it gives 2.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

}  // namespace qs::platform
