/*
 * Does the same durable file changes through the Windows API. A replacement is written to a ".new"
 * file, flushed, closed and moved over the target, in that order; a failed step skips the later
 * ones and deletes the new file. Paths are widened first, and errors carry the Windows code.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <string>

#include "recovery.h"
#include "windows-text.h"

namespace qs::platform {
namespace {

// The default argument reads the last error at each call, so call this before another API call can
// change it.
Error winError(const std::string& what, DWORD code = GetLastError()) {
  return Error::make(what + ": Windows error " + std::to_string(code));
}

// An empty result means the path could not be converted.
std::wstring wide(const std::string& path) { return win::widenExact(path).value_or(std::wstring()); }

}  // namespace

// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk, which also
// stands for flushing the folder.
Error replaceFileDurably(const std::string& folder, const std::string& name, std::string_view bytes) {
  std::string target = folder + "/" + name, fresh = target + ".new";
  std::wstring wideFresh = wide(fresh), wideTarget = wide(target);
  if (wideFresh.empty() || wideTarget.empty()) return Error::make("invalid path " + target);
  HANDLE h = CreateFileW(wideFresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open " + fresh);
  Error err;
  std::size_t done = 0;
  while (!err && done < bytes.size()) {
    // WriteFile takes a 32-bit count, so data goes in pieces of at most 1 MiB: 2.5 MiB takes
    // pieces of 1, 1 and 0.5.
    DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1 << 20)), wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) err = winError("write " + fresh);
    done += wrote;
  }
  if (!err && !FlushFileBuffers(h)) err = winError("flush " + fresh);
  // The handle was opened without sharing, so the move below would fail while it is open.
  CloseHandle(h);
  if (!err && !MoveFileExW(wideFresh.c_str(), wideTarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = winError("rename " + fresh);
  if (err) DeleteFileW(wideFresh.c_str());
  return err;
}

Error removeFileDurably(const std::string& folder, const std::string& name) {
  std::string target = folder + "/" + name;
  if (!DeleteFileW(wide(target).c_str())) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return winError("remove " + target, code);
  }
  return {};
}

Error renameDurably(const std::string& folder, const std::string& from, const std::string& to) {
  std::string a = folder + "/" + from, b = folder + "/" + to;
  // A file already named `to` is replaced, which lets setAside keep just the newest damaged copy.
  if (!MoveFileExW(wide(a).c_str(), wide(b).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return winError("rename " + a);
  return {};
}

}  // namespace qs::platform
