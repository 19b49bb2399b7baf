// Windows desktop facilities of the host: the per-user folder, the error box and the
// registration of the studio link scheme under the current user's classes.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "error.h"
#include "startup.h"

namespace qs::desktop {

inline constexpr const wchar_t* kSchemeKey = L"Software\\Classes\\quarro-studio";
inline constexpr const wchar_t* kCommandKey = L"Software\\Classes\\quarro-studio\\shell\\open\\command";
inline constexpr const wchar_t* kSchemeDescription = L"URL:Quarro Studio";

// The texts of the start-up messages on Windows.
const StartupMessages& windowsMessages();

// The folder named by the environment variable "LocalAppData"; empty when it is unset
// or empty.
std::string localAppData();

// The modal error box: MessageBoxW of the system directory's user32.dll, no owner, the
// product title as caption, the error icon and one OK button.
void showError(const std::string& message);

// The full path of the running program file.
Result<std::wstring> programPath();

// The command data of the scheme: the quoted program path, a space and "%1" quoted.
std::wstring openCommand(const std::wstring& programPath);

// Writes the scheme's registration under `root` (HKEY_CURRENT_USER for the program;
// tests pass a key of their own) for `programPath`.
Error registerLinkUnder(HKEY root, const std::wstring& programPath);

}  // namespace qs::desktop

namespace qs {

// Registers the studio link scheme for the current user, for the running program file.
Error registerLink();

}  // namespace qs
