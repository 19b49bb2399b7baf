#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <string>
#include <thread>

#include "system.h"
#include "text.h"
#include "windows-text.h"

namespace qs::platform {

namespace {
bool isDir(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

// Windows folders have no permission bits: a folder under the user's profile is
// already private to the user.
Error makePrivateFolder(const std::string& path) {
  std::wstring w = win::widen(path);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  if (w.empty()) return Error::make("mkdir : The system cannot find the path specified");
  if (isDir(w)) return {};
  auto sep = w.find_last_of(L"\\/");
  if (sep != std::wstring::npos && sep > 0) {
    std::wstring parent = w.substr(0, sep);
    bool drive = parent.size() == 2 && parent[1] == L':';
    if (!drive && !isDir(parent))
      if (Error e = makePrivateFolder(win::narrow(parent))) return e;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isDir(w)) return {};
    // Without the final full stop, like the other platform's texts.
    return Error::make("mkdir " + path + ": " + std::string(text::trimRight(win::systemMessage(code), " .")));
  }
  return {};
}

Error secureRandom(void* buf, std::size_t n) {
  NTSTATUS st =
      BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return Error::make("BCryptGenRandom failed");
  return {};
}

void keepFromChildren(std::uintptr_t socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// TransmitFile wants a file handle; the compiled-in bytes are sent from memory instead.
std::shared_ptr<SendSource> makeSendSource(std::string_view) { return nullptr; }

Error renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists; a link is moved as
  // itself.
  if (MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), 0)) return {};
  DWORD code = GetLastError();
  std::string text = "rename " + from + ": " + std::string(text::trimRight(win::systemMessage(code), " ."));
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Error::make(ErrorKind::busy, text);
  return Error::make(text);
}

bool isPlainFile(const std::string& path) {
  DWORD a = GetFileAttributesW(win::widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES &&
         !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

// Sockets are handles without a per-process limit of the kind POSIX has.
std::uint64_t raiseOpenFileLimit() { return 0; }

unsigned usableProcessors() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace qs::platform
