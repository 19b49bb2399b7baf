/*
 * Backs the store's file interface with Win32 handles. Opening widens the path, gets a handle,
 * checks that it refers to a plain disk file, and only then passes it to a WinFile, which owns it
 * until close. Reads and writes carry their own offset in an OVERLAPPED, so they do not rely on a
 * shared file position. Failures become Error values holding the Windows code, while a lock held
 * elsewhere is an ordinary false.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <string>

#include "file.h"
#include "windows-text.h"

namespace qs::prefsdb {
namespace {

// The default argument is evaluated at the call, before the message is built, so the string
// allocations cannot replace the code.
Error winError(const char* what, DWORD code = GetLastError()) {
  return Error::make(std::string(what) + ": Windows error " + std::to_string(code));
}

// Splits the offset into two 32-bit halves: 0x100000002 gives Offset 2 and OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  return ov;
}

// The lock is one byte at the very last offset, so it never covers data.
OVERLAPPED lockRange() { return at(0xFFFFFFFFFFFFFFFFull); }

class WinFile final : public File {
 public:
  explicit WinFile(HANDLE h) : h_(h) {}
  ~WinFile() override { close(); }

  Result<bool> tryLock(bool exclusive) override {
    OVERLAPPED ov = lockRange();
    // Without LOCKFILE_FAIL_IMMEDIATELY the call would wait for the other holder instead of
    // returning false.
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(h_, flags, 0, 1, 0, &ov)) {
      locked_ = true;
      return true;
    }
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return false;
    return winError("lock", code);
  }

  Result<std::uint64_t> size() override {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(h_, &n)) return winError("size");
    return std::uint64_t(n.QuadPart);
  }

  Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      // ReadFile takes a 32-bit count, so larger requests go in pieces of at most 1 GiB.
      DWORD chunk = DWORD(std::min<std::size_t>(n - done, 1u << 30));
      OVERLAPPED ov = at(offset + done);
      DWORD got = 0;
      if (!ReadFile(h_, static_cast<char*>(buf) + done, chunk, &got, &ov)) {
        DWORD code = GetLastError();
        // A read starting at or past the end reports this code. It ends the loop with a short
        // count: 100 bytes asked at offset 50 of an 80-byte file return 30.
        if (code == ERROR_HANDLE_EOF) break;
        return winError("read", code);
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  Error writeAt(const void* buf, std::size_t n, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      DWORD chunk = DWORD(std::min<std::size_t>(n - done, 1u << 30));
      OVERLAPPED ov = at(offset + done);
      DWORD put = 0;
      if (!WriteFile(h_, static_cast<const char*>(buf) + done, chunk, &put, &ov)) return winError("write");
      // A successful write of zero bytes would otherwise repeat this loop forever.
      if (put == 0) return Error::make("write: no progress");
      done += put;
    }
    return {};
  }

  Error truncate(std::uint64_t size) override {
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = LONGLONG(size);
    if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info)) return winError("truncate");
    return {};
  }

  Error sync() override {
    if (!FlushFileBuffers(h_)) return winError("sync");
    return {};
  }

  // Reports the first error but closes the handle even when unlocking failed. The reset to
  // INVALID_HANDLE_VALUE makes a later call, such as the destructor's, do nothing.
  Error close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    Error err;
    if (locked_) {
      OVERLAPPED ov = lockRange();
      if (!UnlockFileEx(h_, 0, 1, 0, &ov)) err = winError("unlock");
      locked_ = false;
    }
    if (!CloseHandle(h_) && !err) err = winError("close");
    h_ = INVALID_HANDLE_VALUE;
    return err;
  }

 private:
  HANDLE h_;
  bool locked_ = false;
};

class WinFileSystem final : public FileSystem {
 public:
  // The creation mode has no Windows counterpart: the file inherits the data folder's
  // access rules, which are the user's own.
  Result<std::unique_ptr<File>> open(const std::string& path, bool readOnly, std::uint32_t) override {
    auto w = win::widenExact(path);
    if (!w || w->empty()) return Error::make("open: invalid path");
    DWORD access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Only a writable open creates a missing file; a read-only one fails.
    DWORD disposition = readOnly ? OPEN_EXISTING : OPEN_ALWAYS;
    // A link (any reparse point) in the file's place is opened as itself and refused, like
    // anything but a plain disk file: its target may lie outside the data folder.
    HANDLE h = CreateFileW(w->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open");
    BY_HANDLE_FILE_INFORMATION info;
    // The order matters: info is filled by the second test and read by the third.
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
      CloseHandle(h);
      return Error::make(ErrorKind::damaged, "open: not a regular file");
    }
    return std::unique_ptr<File>(new WinFile(h));
  }

  std::uint32_t pageSize() override {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize ? std::uint32_t(info.dwPageSize) : 4096;
  }
};

}  // namespace

FileSystem& osFileSystem() {
  static WinFileSystem fs;
  return fs;
}

}  // namespace qs::prefsdb
