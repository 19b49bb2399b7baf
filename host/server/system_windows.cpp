#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "system.h"

namespace qs::platform {

namespace {
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, int len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (len && buf) {
    while (len > 0 && (buf[len - 1] == L'\r' || buf[len - 1] == L'\n' || buf[len - 1] == L' ' ||
                       buf[len - 1] == L'.'))
      --len;
    text = narrow(buf, static_cast<int>(len));
  } else {
    text = "error " + std::to_string(code);
  }
  if (buf) LocalFree(buf);
  return text;
}

bool isDir(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

// Windows folders have no permission bits: a folder under the user's profile is
// already private to the user.
Error makePrivateFolder(const std::string& path) {
  std::wstring w = widen(path);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  if (w.empty()) return Error::make("mkdir : The system cannot find the path specified");
  if (isDir(w)) return {};
  auto sep = w.find_last_of(L"\\/");
  if (sep != std::wstring::npos && sep > 0) {
    std::wstring parent = w.substr(0, sep);
    bool drive = parent.size() == 2 && parent[1] == L':';
    if (!drive && !isDir(parent))
      if (Error e = makePrivateFolder(narrow(parent.c_str(), static_cast<int>(parent.size())))) return e;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isDir(w)) return {};
    return Error::make("mkdir " + path + ": " + systemMessage(code));
  }
  return {};
}

Error secureRandom(void* buf, std::size_t n) {
  NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n),
                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return Error::make("BCryptGenRandom failed");
  return {};
}

void keepFromChildren(std::uintptr_t socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// TransmitFile wants a file handle; the compiled-in bytes are sent from memory instead.
std::shared_ptr<SendSource> makeSendSource(std::string_view) { return nullptr; }

}  // namespace qs::platform
