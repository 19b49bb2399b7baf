// A stand-in for the WebView2Loader.dll image built into the program: the test program
// defines qs::webview2LoaderImage() itself, so the library's copy is never linked, and
// counts how often the loader asks for it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace qs::test {

inline int imageRequests = 0;

inline std::string fileBesideTest(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  std::string file = p.substr(0, p.find_last_of("\\/") + 1) + name;
  HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::string bytes;
  if (h == INVALID_HANDLE_VALUE) return bytes;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) bytes.append(buf, got);
  CloseHandle(h);
  return bytes;
}

}  // namespace qs::test
