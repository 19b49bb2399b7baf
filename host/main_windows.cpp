// The process entry on Windows: quarro-studio.exe, a GUI program (wWinMain).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop_windows.h"
#include "module.h"
#include "startup-trace.h"
#include "startup.h"
#include "studio.h"
#include "webview.h"
#include "windows-text.h"

namespace {

class WindowsPlatform final : public qs::Platform {
 public:
  char separator() const override { return '\\'; }
  const qs::StartupMessages& messages() const override { return qs::desktop::windowsMessages(); }
  qs::Result<std::string> GetInstalledVersion() override { return qs::GetInstalledVersion(); }
  std::string userFolder() override { return qs::desktop::localAppData(); }
  void showError(const std::string& message) override {
    qs::trace("error box " + message);
    qs::desktop::showError(message);
  }
  std::unique_ptr<qs::WebView> NewWithOptions(const qs::EditorWindowOptions& options) override {
    std::unique_ptr<qs::WebView> w = qs::NewWithOptions(options);
    if (w) return qs::traced(std::move(w));
    return w;
  }
  qs::Error registerLink() override { return qs::registerLink(); }
};

// The arguments after the program path, split in the Windows manner.
std::vector<std::string> commandLineArguments() {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 1; i < argc; ++i) out.push_back(qs::win::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// A GUI program has no console of its own: the standard output the caller gave (a pipe or
// file), else the console of the command that started it; null when there is neither.
HANDLE callerOutput() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS))
    out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out == INVALID_HANDLE_VALUE ? nullptr : out;
}

bool writeAll(HANDLE out, const std::string& text) {
  DWORD written = 0;
  return WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

int printVersion() {
  HANDLE out = callerOutput();
  return out && writeAll(out, qs::versionLine()) ? 0 : 1;
}

// Started from Explorer or a shortcut there is no console: the usage goes in a box.
int printUsage() {
  const std::string usage = qs::usageLine("quarro-studio.exe");
  if (HANDLE out = callerOutput()) return writeAll(out, usage) ? 0 : 1;
  std::wstring text = qs::win::widen(usage.substr(0, usage.size() - 1));
  std::wstring caption = qs::win::widen(qs::kProductTitle);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONINFORMATION | MB_OK);
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::vector<std::string> arguments = commandLineArguments();
  if (qs::asksVersion(arguments)) return printVersion();
  if (qs::asksHelp(arguments)) return printUsage();
  // The main thread is the window's and the browser control's: single-threaded COM
  // before anything else.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    char line[64];
    std::snprintf(line, sizeof line, "Warning: CoInitializeEx call failed: E=%08x", static_cast<unsigned>(hr));
    qs::logLine(line);
  }
  WindowsPlatform platform;
  return qs::runStudio(arguments, platform, [](const std::string& dataFolder) {
    qs::StudioOptions options;
    options.onStage = qs::stageTracer();
    return qs::openStudio(dataFolder, options);
  });
}
