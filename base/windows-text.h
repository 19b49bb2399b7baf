// UTF-8 ⇄ UTF-16 and the system's text for Win32 error codes. Include only from
// *_windows.cpp files.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace qs::win {

// Invalid UTF-8 becomes U+FFFD.
inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Nullopt for invalid UTF-8 (a file name must not silently name another file).
inline std::optional<std::wstring> widenExact(std::string_view s) {
  if (s.empty()) return std::wstring{};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// A null-terminated string; null gives "".
inline std::string narrow(const wchar_t* w) { return w ? narrow(std::wstring_view(w)) : std::string(); }

// The system's text for a Win32 error code or HRESULT (from `module` for its own codes),
// without the trailing line break; nullopt when the system has none.
inline std::optional<std::string> systemText(DWORD code, HMODULE module = nullptr) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  DWORD len = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (len && buf) {
    while (len > 0 && (buf[len - 1] == L'\r' || buf[len - 1] == L'\n' || buf[len - 1] == L' ')) --len;
    text = narrow(std::wstring_view(buf, len));
  }
  if (buf) LocalFree(buf);
  if (text.empty()) return std::nullopt;
  return text;
}

// systemText, or "error N" when the system has none.
inline std::string systemMessage(DWORD code, HMODULE module = nullptr) {
  return systemText(code, module).value_or("error " + std::to_string(code));
}

}  // namespace qs::win
