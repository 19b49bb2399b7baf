// Runtime detection and the WebView2 loader library: on disk first, else the copy built
// into the program, loaded from memory once per process.
#include <objbase.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "chromium_windows.h"
#include "memory-module.h"
#include "module.h"
#include "webview2loader-image.h"

namespace qs {
namespace {

constexpr char kCreateEnvironment[] = "CreateCoreWebView2EnvironmentWithOptions";
constexpr char kCompareVersions[] = "CompareBrowserVersions";
constexpr char kVersionString[] = "GetAvailableCoreWebView2BrowserVersionString";

// The one-time memory load.
struct MemoryLoader {
  std::once_flag once;
  memory::Module* module = nullptr;
  void* createEnvironment = nullptr;
  void* compareVersions = nullptr;
  void* versionString = nullptr;
  Error err;
} memoryLoader;

// The once_flag lets one caller load the image while any others wait, so the pointers are filled
// before anyone reads them. The outcome is kept: a later call returns the stored error, whose disk
// reason is the one passed by the call that did the load.
Error loadFromMemory(const Error& diskErr) {
  std::call_once(memoryLoader.once, [&] {
    std::string_view image = webview2LoaderImage();
    Result<memory::Module*> loaded =
        image.empty() ? Result<memory::Module*>(Error::make(
                            ErrorKind::missing, "this build of the program carries no WebView2Loader.dll image"))
                      : memory::MemoryLoadLibrary(image.data(), image.size());
    if (loaded.err) {
      memoryLoader.err = Error::wrap(
          "Unable to load WebView2Loader.dll from disk: " + diskErr.message() + " -- or from memory: ", loaded.err);
      return;
    }
    memory::Module* m = loaded.value;
    memoryLoader.module = m;
    // Only the value of each lookup is kept and its error is dropped; choose reports a null
    // pointer by name.
    memoryLoader.createEnvironment = memory::MemoryGetProcAddress(m, kCreateEnvironment).value;
    memoryLoader.compareVersions = memory::MemoryGetProcAddress(m, kCompareVersions).value;
    memoryLoader.versionString = memory::MemoryGetProcAddress(m, kVersionString).value;
  });
  return memoryLoader.err;
}

// The export `name` of the loader library on disk, else of the memory copy.
Result<void*> choose(const char* name) {
  Error diskErr;
  // The module is not freed, which keeps the returned address callable after choose returns.
  HMODULE lib = LoadLibraryW(L"WebView2Loader");
  if (!lib) {
    diskErr = Error::make(win::systemMessage(GetLastError()));
  } else if (FARPROC proc = GetProcAddress(lib, name)) {
    return reinterpret_cast<void*>(proc);
  } else {
    diskErr = Error::make(std::string(name) + " not found in WebView2Loader.dll");
  }
  // Reached both when no library was found on disk and when the one found lacks this export.
  if (Error e = loadFromMemory(diskErr)) return e;
  // Names are compared by content. Any name other than these two gets compareVersions, so a
  // further export needs its own field and branch.
  void* proc = std::string_view(name) == kCreateEnvironment ? memoryLoader.createEnvironment
               : std::string_view(name) == kVersionString   ? memoryLoader.versionString
                                                            : memoryLoader.compareVersions;
  if (!proc) return Error::make(std::string(name) + " not found in the memory copy of WebView2Loader.dll");
  return proc;
}

}  // namespace

Result<std::string> GetInstalledVersion() {
  Result<void*> proc = choose(kVersionString);
  if (proc.err) return proc.err;
  LPWSTR version = nullptr;
  // The 0 is a null browser folder, which asks about the installed runtime.
  auto hr = static_cast<HRESULT>(memory::MemoryCall(proc.value, 0, reinterpret_cast<std::uintptr_t>(&version)));
  std::string text = narrow(version);
  if (version) CoTaskMemFree(version);
  if (hr == 0) return text;
  // The low 16 bits of an HRESULT hold its error code: 0x80070002 gives 2, ERROR_FILE_NOT_FOUND.
  if ((hr & 0xffff) == ERROR_FILE_NOT_FOUND) return std::string();  // not installed
  char code[16];
  std::snprintf(code, sizeof code, "%lX", static_cast<unsigned long>(hr));
  return Error::make(std::string(kVersionString) + " returned HRESULT 0x" + code);
}

// The error of the Result only says that the export was not found. A failure of the call itself
// comes back as the HRESULT value, so a caller has to check both.
Result<HRESULT> CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, wv2::ICoreWebView2EnvironmentOptions* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Result<void*> proc = choose(kCreateEnvironment);
  if (proc.err) return proc.err;
  return static_cast<HRESULT>(memory::MemoryCall(
      proc.value, reinterpret_cast<std::uintptr_t>(browserFolder), reinterpret_cast<std::uintptr_t>(userDataFolder),
      reinterpret_cast<std::uintptr_t>(options), reinterpret_cast<std::uintptr_t>(handler)));
}

}  // namespace qs
