/*
 * Registers the studio link scheme in the registry and gives the start-up code its Windows user
 * folder, message texts and error box. Registration goes from the running program's own path,
 * through the quoted open command, into two keys under the given root. The first step that fails
 * ends it with the system's text for the returned status. Nothing is rolled back: values already
 * written stay, and a later run writes them again.
 */
#include "desktop_windows.h"

#include <vector>

#include "windows-text.h"

namespace qs::desktop {
namespace {

Error registryError(const std::string& what, LSTATUS code) {
  return Error::make(what + ": " + win::systemMessage(static_cast<DWORD>(code)));
}

// A null name sets the key's default value. The size is in bytes, so "ab" gives (2 + 1) * 2 = 6
// and an empty text still gives 2.
LSTATUS setText(HKEY key, const wchar_t* name, const std::wstring& value) {
  // REG_SZ data includes the terminating zero character.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// An existing key is opened and missing parents are created. The handle can only set values, and
// the caller must close it.
LSTATUS createKey(HKEY root, const wchar_t* path, HKEY* key) {
  return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key, nullptr);
}

}  // namespace

const StartupMessages& windowsMessages() {
  static const StartupMessages texts{
      "Install Microsoft Edge WebView2 Runtime to open Quarro Studio. You can download it at "
      "developer.microsoft.com/microsoft-edge/webview2/.",
      "The Windows user folder is unavailable.",
      "Couldn't open the editor window. Check your installation of Microsoft Edge WebView2 Runtime.",
      "Studio opened, but Windows couldn't register Edit in Studio.",
      "Quarro Studio needs WebView2Loader.dll beside quarro-studio.exe. See README.txt.",
  };
  return texts;
}

std::string localAppData() {
  DWORD n = GetEnvironmentVariableW(L"LocalAppData", nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(L"LocalAppData", value.data(), n);
  // The first call's count includes the terminating zero and the second's doesn't: a value of 5
  // characters gives n = 6, then got = 5. If got is n or more, the value grew between the calls.
  if (got == 0 || got >= n) return {};
  value.resize(got);
  return win::narrow(value);
}

void showError(const std::string& message) {
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  static HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!user32) return;  // nowhere to show it
  auto box = reinterpret_cast<MessageBoxFn>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  if (!box) return;
  std::wstring text = win::widen(message);
  std::wstring caption = win::widen(kProductTitle);
  box(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR | MB_OK);
}

Result<std::wstring> programPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error::make("Couldn't find the program file: " + win::systemMessage(GetLastError()));
    // A path that was cut off returns the full buffer size, so only a smaller n means a whole
    // path. The buffer doubles from 260 up to 33280; a path still cut off there is an error.
    if (n < buf.size()) return std::wstring(buf.data(), n);
    if (buf.size() >= 32768) return Error::make("Couldn't find the program file: the path is too long");
    buf.resize(buf.size() * 2);
  }
}

// The quotes keep a path or link with spaces one argument; Windows puts the link in place of %1.
std::wstring openCommand(const std::wstring& programPath) { return L"\"" + programPath + L"\" \"%1\""; }

Error registerLinkUnder(HKEY root, const std::wstring& programPath) {
  HKEY scheme = nullptr;
  if (LSTATUS rc = createKey(root, kSchemeKey, &scheme); rc != ERROR_SUCCESS)
    return registryError("Couldn't create the link scheme key", rc);
  auto fail = [&](const std::string& what, LSTATUS rc) {
    RegCloseKey(scheme);
    return registryError(what, rc);
  };
  if (LSTATUS rc = setText(scheme, nullptr, kSchemeDescription); rc != ERROR_SUCCESS)
    return fail("Couldn't set the link scheme's description", rc);
  if (LSTATUS rc = setText(scheme, L"URL Protocol", L""); rc != ERROR_SUCCESS)
    return fail("Couldn't mark the link scheme as a protocol", rc);
  HKEY command = nullptr;
  if (LSTATUS rc = createKey(root, kCommandKey, &command); rc != ERROR_SUCCESS)
    return fail("Couldn't create the link command key", rc);
  // The status is kept until both handles are closed, so success and failure release them alike.
  LSTATUS rc = setText(command, nullptr, openCommand(programPath));
  RegCloseKey(command);
  RegCloseKey(scheme);
  if (rc != ERROR_SUCCESS) return registryError("Couldn't set the link command", rc);
  return {};
}

}  // namespace qs::desktop

namespace qs {

Error registerLink() {
  auto path = desktop::programPath();
  if (path.err) return path.err;
  return desktop::registerLinkUnder(HKEY_CURRENT_USER, path.value);
}

}  // namespace qs
