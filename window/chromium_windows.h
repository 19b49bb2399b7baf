// The browser control host: a WebView2 control embedded in the editor window.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "corewebview2.h"
#include "error.h"
#include "windows-text.h"

namespace qs {

class Chromium;

// A COM handler object: its first word points at a table of QueryInterface, AddRef,
// Release and Invoke, each forwarding to the owning Chromium.
struct HandlerObject {
  const void* vtbl;
  Chromium* owner;
};

class Chromium {
 public:
  Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The browser operations the window uses.
  bool Embed(HWND window);
  void Eval(const std::string& script);
  void Focus();
  void Init(const std::string& script);
  void Navigate(const std::string& url);
  Error NotifyParentWindowPositionChanged();
  void Resize();

  // The web view's settings object (a reference the caller releases).
  Result<wv2::ICoreWebView2Settings*> GetSettings();
  // True when the web view exists (false after the wait of Embed was ended by the quit message).
  bool Ready() const { return webview != nullptr; }

  // Completion and event handlers, reached through the handler objects.
  HRESULT EnvironmentCompleted(HRESULT result, wv2::ICoreWebView2Environment* env);
  HRESULT CreateCoreWebView2ControllerCompleted(HRESULT result, wv2::ICoreWebView2Controller* c);
  HRESULT MessageReceived(wv2::ICoreWebView2* sender, wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT PermissionRequested(wv2::ICoreWebView2* sender, wv2::ICoreWebView2PermissionRequestedEventArgs* args);
  HRESULT WebResourceRequested(wv2::ICoreWebView2* sender, wv2::ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT AcceleratorKeyPressed(wv2::ICoreWebView2Controller* sender,
                                wv2::ICoreWebView2AcceleratorKeyPressedEventArgs* args);
  HRESULT NavigationCompleted(wv2::ICoreWebView2* sender, wv2::ICoreWebView2NavigationCompletedEventArgs* args);
  HRESULT ProcessFailed(wv2::ICoreWebView2* sender, wv2::ICoreWebView2ProcessFailedEventArgs* args);

  HWND hwnd = nullptr;
  bool focusOnInit = false;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* webview = nullptr;
  std::atomic<uintptr_t> inited{0};
  HandlerObject envCompleted, controllerCompleted, webMessageReceived, permissionRequested, webResourceRequested,
      acceleratorKeyPressed, navigationCompleted, processFailed;
  std::string pageAddress;  // the last address navigated to
  bool stopped = false;     // the stand-in page for an ended page process shows
  wv2::ICoreWebView2Environment* environment = nullptr;
  std::string DataPath;
  std::map<wv2::COREWEBVIEW2_PERMISSION_KIND, wv2::COREWEBVIEW2_PERMISSION_STATE> permissions;
  std::optional<wv2::COREWEBVIEW2_PERMISSION_STATE> globalPermission;
  // The origin of the first address navigated to: the studio page's, the only one given the clipboard.
  std::string studioOrigin;
  std::function<void(const std::string&)> MessageCallback;
  // Sees each text message first; true when it took the message (the start-up trace's).
  std::function<bool(const std::string&)> TakeMessage;
  std::function<void(wv2::ICoreWebView2WebResourceRequest*, wv2::ICoreWebView2WebResourceRequestedEventArgs*)>
      WebResourceRequestedCallback;
  std::function<void(wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs*)> NavigationCompletedCallback;
  std::function<void(wv2::ICoreWebView2AcceleratorKeyPressedEventArgs*)> AcceleratorKeyCallback;
};

// Switches off the browser's own accelerator keys when the runtime knows
// ICoreWebView2Settings3; silently keeps them otherwise.
void DisableBrowserAccelerators(wv2::ICoreWebView2Settings* settings);

// The text of a failed WebView2 call: the call's name, the system's text and the code.
Error hresultError(const char* call, HRESULT hr);

using win::narrow;
using win::widen;

// From the runtime loader (module_windows.cpp): the loader's HRESULT, or an error when no
// loader library could be had.
Result<HRESULT> CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, wv2::ICoreWebView2EnvironmentOptions* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace qs
