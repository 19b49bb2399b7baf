// Runs quarro-studio.exe under test: a folder of its own with the fake WebView2 runtime
// beside it (or none), a private LocalAppData, the fake's switches, standard error
// captured, and every error box read and dismissed so that no run can hang.
#pragma once

#include <windows.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qs::test {

struct StudioRun {
  bool timedOut = false;
  DWORD exitCode = 0;
  std::string log;  // the fake runtime's call log
  std::string stderrText;
  std::vector<std::string> boxes;  // texts of the error boxes, in order
  std::wstring localAppData;
};

inline std::wstring testDir() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

inline std::string readFile(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// QS_STUDIO_EXE names another copy of the program (the packaged one) to run instead;
// QS_STUDIO_LOADER=built-in says that copy carries the fake runtime as its loader, so no
// file is put beside it.
inline bool loaderBuiltIn() {
  wchar_t v[16];
  DWORD n = GetEnvironmentVariableW(L"QS_STUDIO_LOADER", v, 16);
  return n > 0 && n < 16 && std::wstring(v, n) == L"built-in";
}
inline std::wstring studioExe() {
  wchar_t other[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"QS_STUDIO_EXE", other, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return std::wstring(other, n);
  return testDir() + L"..\\quarro-studio.exe";
}
inline std::wstring fakeRuntime() { return testDir() + L"fake-runtime\\WebView2Loader.dll"; }

struct BoxSearch {
  DWORD pid;
  std::set<HWND>* seen;
  std::vector<std::string>* boxes;
};

inline BOOL CALLBACK closeBoxes(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<BoxSearch*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  wchar_t cls[32] = L"";
  GetClassNameW(w, cls, 32);
  if (pid != s->pid || std::wstring(cls) != L"#32770" || !IsWindowVisible(w)) return TRUE;
  if (s->seen->insert(w).second) {
    wchar_t text[1024] = L"";
    GetDlgItemTextW(w, 0xFFFF, text, 1024);  // the message box's text control
    s->boxes->push_back(utf8(text));
  }
  PostMessageW(w, WM_COMMAND, IDOK, 0);
  return TRUE;
}

// In a fresh Wine prefix the first window of any process waits for the desktop process
// to come up, and a window made meanwhile can fail. Make one here first.
inline bool desktopReady() {
  static const bool ready = [] {
    for (int i = 0; i < 240; ++i) {
      HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      if (w) {
        DestroyWindow(w);
        return true;
      }
      Sleep(500);
    }
    return false;
  }();
  return ready;
}

// `withOutput` false: the program gets no standard handles and no console, as when started
// from Explorer.
inline StudioRun runStudio(const std::vector<std::wstring>& args, const std::wstring& switches, bool withRuntime = true,
                           bool withOutput = true) {
  static int counter = 0;
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::wstring root = std::wstring(tmp) + L"qs-window-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++counter) + L"\\";
  std::wstring app = root + L"app\\", local = root + L"local";
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW(app.c_str(), nullptr);
  CreateDirectoryW(local.c_str(), nullptr);
  CopyFileW(studioExe().c_str(), (app + L"quarro-studio.exe").c_str(), FALSE);
  if (withRuntime && !loaderBuiltIn()) CopyFileW(fakeRuntime().c_str(), (app + L"WebView2Loader.dll").c_str(), FALSE);

  StudioRun run;
  run.localAppData = local;
  if (!desktopReady()) {
    run.timedOut = true;
    run.stderrText = "no desktop to make windows on";
    return run;
  }
  std::wstring logPath = root + L"calls.log", errPath = root + L"stderr.txt";
  SetEnvironmentVariableW(L"LocalAppData", local.c_str());
  SetEnvironmentVariableW(L"QS_FAKE_WV2_LOG", logPath.c_str());
  SetEnvironmentVariableW(L"QS_FAKE_WV2", switches.c_str());
  SetEnvironmentVariableW(L"QUARRO_STUDIO_TRACE", L"1");

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE err =
      CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (withOutput) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = err;
    si.hStdError = err;
  }
  std::wstring cmd = L"\"" + app + L"quarro-studio.exe\"";
  for (const auto& a : args) cmd += L" \"" + a + L"\"";
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, withOutput, withOutput ? 0 : DETACHED_PROCESS, nullptr,
                      app.c_str(), &si, &pi)) {
    run.timedOut = true;
    run.stderrText = "CreateProcess failed " + std::to_string(GetLastError());
    CloseHandle(err);
    CloseHandle(in);
    return run;
  }
  std::set<HWND> seen;
  BoxSearch search{pi.dwProcessId, &seen, &run.boxes};
  const DWORD start = GetTickCount();
  for (;;) {
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
    EnumWindows(closeBoxes, reinterpret_cast<LPARAM>(&search));
    if (GetTickCount() - start > 90000) {
      run.timedOut = true;
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 10000);
      break;
    }
  }
  GetExitCodeProcess(pi.hProcess, &run.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(err);
  CloseHandle(in);
  run.log = readFile(logPath);
  run.stderrText = readFile(errPath);
  return run;
}

}  // namespace qs::test
