// The browser control host: creates the WebView2 environment and controller for the
// editor window and drives the control through its COM interfaces.
#include <objbase.h>

#include <cstdio>

#include "chromium_windows.h"
#include "webview.h"

namespace qs {
namespace {

// Start-up is a chain of asynchronous steps: Embed requests the environment, EnvironmentCompleted
// requests the controller, and CreateCoreWebView2ControllerCompleted fetches the web view,
// registers the event handlers and sets inited, which ends the message loop Embed is running.
// After that the event methods pass what they receive to optional callbacks, and the command
// methods act on webview or controller once those are set. Navigate records pageAddress and
// studioOrigin, which crash recovery and the clipboard check rely on later.
constexpr const char* kInitScript = "window.external={invoke:s=>window.chrome.webview.postMessage(s)}";

// Shown in place of the page when its process has ended. Its button asks the window, by
// this message, to load the page's own address again.
constexpr const char* kReloadMessage = "reload the editor";
// The string posted by the button must stay identical to kReloadMessage: MessageReceived compares
// the two exactly, and a mismatch would send the click on as an ordinary message.
constexpr const char* kStoppedPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Quarro Studio</title>"
    "<style>html{color-scheme:dark}body{margin:0;height:100vh;display:grid;place-content:center;gap:14px;"
    "text-align:center;font:14px system-ui,sans-serif;background:#1d2327;color:#e9f0ee}"
    "button{font:inherit;padding:6px 16px}</style>"
    "<p>The editor stopped unexpectedly. Your unsaved changes are kept: reload the editor to restore them.</p>"
    "<p><button autofocus onclick=\"window.chrome.webview.postMessage('reload the editor')\">Reload "
    "the editor</button></p>";

// Zero-padded to eight lowercase digits, so E_POINTER reads "80004003".
std::string hex8(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
  return code;
}

}  // namespace

// False means creation could not be started. Failures reported later to the completion handlers go
// to fatal instead of coming back through this result.
bool Chromium::Embed(HWND window) {
  hwnd = window;
  std::wstring dataPath = widen(DataPath);
  // An empty DataPath is passed as null, which leaves the choice of user data folder to WebView2.
  Result<HRESULT> r = CreateCoreWebView2EnvironmentWithOptions(
      nullptr, dataPath.empty() ? nullptr : dataPath.c_str(), nullptr,
      reinterpret_cast<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(&envCompleted));
  // Two layers can fail: r.err says the loader could not be called, while r.value is the HRESULT
  // the call itself returned.
  if (r.err) {
    logLine("Error calling Webview2Loader: " + r.err.message());
    return false;
  }
  if (r.value != 0) {
    logLine("Result: " + hex8(r.value));
    return false;
  }
  // The completion handlers run in here, on this thread.
  MSG msg;
  while (inited.load() == 0) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, so the result cannot be tested as a
    // plain boolean. The WM_QUIT is used up here and a later loop will not see it again.
    if (got == 0 || got == -1) {
      // The window was closed before the control was ready: the caller finds no web view
      // (Ready() is false) and ends without using it.
      return true;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Registered before Embed returns, because the script runs only in documents created after its
  // registration.
  Init(kInitScript);
  return true;
}

HRESULT Chromium::EnvironmentCompleted(HRESULT result, wv2::ICoreWebView2Environment* env) {
  if (FAILED(result)) fatal("Creating environment failed with " + hex8(result));
  if (!env) fatal("Creating environment failed with " + hex8(E_POINTER));
  // The argument is only lent for the duration of the callback; this reference keeps the
  // environment alive in the member.
  env->AddRef();
  environment = env;
  env->CreateCoreWebView2Controller(
      hwnd, reinterpret_cast<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*>(&controllerCompleted));
  return S_OK;
}

HRESULT Chromium::CreateCoreWebView2ControllerCompleted(HRESULT result, wv2::ICoreWebView2Controller* c) {
  if (FAILED(result)) fatal("Creating controller failed with " + hex8(result));
  if (!c) fatal("Creating controller failed with " + hex8(E_POINTER));
  c->AddRef();
  controller = c;
  wv2::ICoreWebView2* view = nullptr;
  HRESULT hr = c->get_CoreWebView2(&view);
  if (FAILED(hr) || !view) fatal(hresultError("get_CoreWebView2", FAILED(hr) ? hr : E_POINTER).message());
  webview = view;  // get_CoreWebView2 handed us a reference of our own

  // One token is overwritten by each registration, as nothing here uses it to remove a handler.
  wv2::EventRegistrationToken token;
  webview->add_WebMessageReceived(
      reinterpret_cast<wv2::ICoreWebView2WebMessageReceivedEventHandler*>(&webMessageReceived), &token);
  webview->add_PermissionRequested(
      reinterpret_cast<wv2::ICoreWebView2PermissionRequestedEventHandler*>(&permissionRequested), &token);
  webview->add_WebResourceRequested(
      reinterpret_cast<wv2::ICoreWebView2WebResourceRequestedEventHandler*>(&webResourceRequested), &token);
  webview->add_NavigationCompleted(
      reinterpret_cast<wv2::ICoreWebView2NavigationCompletedEventHandler*>(&navigationCompleted), &token);
  webview->add_ProcessFailed(reinterpret_cast<wv2::ICoreWebView2ProcessFailedEventHandler*>(&processFailed), &token);
  controller->add_AcceleratorKeyPressed(
      reinterpret_cast<wv2::ICoreWebView2AcceleratorKeyPressedEventHandler*>(&acceleratorKeyPressed), &token);
  // Set only once webview and the handlers are in place, since Embed uses webview as soon as its
  // loop sees this.
  inited.store(1);
  // Carries out a Focus call that came before there was a controller.
  if (focusOnInit) Focus();
  return S_OK;
}

// A text is offered in turn to the reload check, to TakeMessage, which ends the matter by
// returning true, and to MessageCallback, after which it is echoed to the page. The string belongs
// to this method, so each path has to free it.
HRESULT Chromium::MessageReceived(wv2::ICoreWebView2* sender, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR message = nullptr;
  if (!args || FAILED(args->TryGetWebMessageAsString(&message))) {
    // Not a text message: nothing to hand on.
    if (message) CoTaskMemFree(message);
    return S_OK;
  }
  std::string text = narrow(message);
  // Outside the stopped state the same text is treated like any other message.
  if (stopped && text == kReloadMessage) {
    CoTaskMemFree(message);
    stopped = false;
    Navigate(pageAddress);
    return S_OK;
  }
  if (TakeMessage && TakeMessage(text)) {
    CoTaskMemFree(message);
    return S_OK;
  }
  if (MessageCallback) MessageCallback(text);
  if (sender) sender->PostWebMessageAsString(message ? message : L"");
  CoTaskMemFree(message);
  return S_OK;
}

namespace {

// "scheme://host:port" of an address: everything before the path; "" when it has no "://".
std::string originOf(const std::string& uri) {
  const auto scheme = uri.find("://");
  if (scheme == std::string::npos) return {};
  return uri.substr(0, uri.find_first_of("/?#", scheme + 3));
}

}  // namespace

HRESULT Chromium::PermissionRequested(wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs* args) {
  if (!args) return S_OK;
  wv2::COREWEBVIEW2_PERMISSION_KIND kind = wv2::COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  if (FAILED(args->get_PermissionKind(&kind))) return S_OK;
  if (kind == wv2::COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ) {
    LPWSTR uri = nullptr;
    const bool known = SUCCEEDED(args->get_Uri(&uri)) && uri;
    const std::string origin = known ? originOf(narrow(uri)) : std::string();
    if (uri) CoTaskMemFree(uri);
    // Denied before globalPermission and permissions are looked at, so neither can open clipboard
    // reading to another origin. An unreadable address gives "", which never equals a studioOrigin
    // that is set.
    if (studioOrigin.empty() || origin != studioOrigin) {
      args->put_State(wv2::COREWEBVIEW2_PERMISSION_STATE_DENY);
      return S_OK;
    }
  }
  wv2::COREWEBVIEW2_PERMISSION_STATE state = wv2::COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  // globalPermission outranks the entry for the kind; with neither, DEFAULT leaves the decision to
  // WebView2.
  if (globalPermission) {
    state = *globalPermission;
  } else if (auto it = permissions.find(kind); it != permissions.end()) {
    state = it->second;
  }
  args->put_State(state);
  return S_OK;
}

HRESULT Chromium::WebResourceRequested(wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (!args) return S_OK;
  wv2::ICoreWebView2WebResourceRequest* request = nullptr;
  if (FAILED(args->get_Request(&request))) return S_OK;
  if (WebResourceRequestedCallback) WebResourceRequestedCallback(request, args);
  // get_Request handed over a reference, released here; a callback that keeps the request longer
  // must add its own.
  if (request) reinterpret_cast<IUnknown*>(request)->Release();
  return S_OK;
}

HRESULT Chromium::AcceleratorKeyPressed(wv2::ICoreWebView2Controller*,
                                        wv2::ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  if (AcceleratorKeyCallback) AcceleratorKeyCallback(args);
  return S_OK;
}

HRESULT Chromium::NavigationCompleted(wv2::ICoreWebView2* sender,
                                      wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
  if (NavigationCompletedCallback) NavigationCompletedCallback(sender, args);
  return S_OK;
}

// The page's process ended under it (a crash, or the system's memory limit): the control
// would stay blank, so it says what happened and offers to load the editor again.
HRESULT Chromium::ProcessFailed(wv2::ICoreWebView2* sender, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
  wv2::COREWEBVIEW2_PROCESS_FAILED_KIND kind = wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (!args || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  if (kind != wv2::COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    logLine("A browser process failed (kind " + std::to_string(int(kind)) + ")");
    return S_OK;
  }
  logLine("The page's process ended");
  // Without a recorded address the reload button would have nothing to load.
  if (pageAddress.empty() || !sender) return S_OK;
  stopped = true;
  // Goes straight to the control, not through Navigate, so pageAddress still holds the editor's
  // address for the reload.
  sender->NavigateToString(widen(kStoppedPage).c_str());
  return S_OK;
}

void Chromium::Navigate(const std::string& url) {
  // The first address that has an origin fixes it, even before the web view exists; later
  // navigation elsewhere does not move the clipboard permission.
  if (studioOrigin.empty()) studioOrigin = originOf(url);
  if (!webview) return;
  pageAddress = url;
  webview->Navigate(widen(url).c_str());
}

void Chromium::Init(const std::string& script) {
  if (!webview) return;
  webview->AddScriptToExecuteOnDocumentCreated(widen(script).c_str(), nullptr);
}

void Chromium::Eval(const std::string& script) {
  if (!webview) return;
  // ExecuteScript takes a zero-terminated string, so an embedded zero would silently cut the
  // script short.
  if (script.find('\0') != std::string::npos) fatal("Eval: the script contains a zero character");
  webview->ExecuteScript(widen(script).c_str(), nullptr);
}

void Chromium::Focus() {
  if (controller)
    controller->MoveFocus(wv2::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  else
    focusOnInit = true;
}

void Chromium::Resize() {
  if (!controller) return;
  RECT bounds{};
  GetClientRect(hwnd, &bounds);
  // The client rectangle starts at 0,0, so an 800 by 600 client area gives bounds 0,0,800,600 and
  // the control fills the window.
  controller->put_Bounds(bounds);
}

Error Chromium::NotifyParentWindowPositionChanged() {
  // Having no controller yet counts as success, so window moves during start-up raise no error.
  if (!controller) return {};
  HRESULT hr = controller->NotifyParentWindowPositionChanged();
  if (FAILED(hr)) return hresultError("NotifyParentWindowPositionChanged", hr);
  return {};
}

// On success the caller receives the reference from get_Settings and has to release it. A null
// pointer despite a success code is reported as E_POINTER, so a value is never null.
Result<wv2::ICoreWebView2Settings*> Chromium::GetSettings() {
  if (!webview) return hresultError("get_Settings", E_POINTER);
  wv2::ICoreWebView2Settings* settings = nullptr;
  HRESULT hr = webview->get_Settings(&settings);
  if (FAILED(hr)) return hresultError("get_Settings", hr);
  if (!settings) return hresultError("get_Settings", E_POINTER);
  return settings;
}

void DisableBrowserAccelerators(wv2::ICoreWebView2Settings* settings) {
  void* found = nullptr;
  HRESULT hr = settings->QueryInterface(wv2::IID_ICoreWebView2Settings3, &found);
  if (hr != S_OK || !found) return;  // an older runtime keeps its accelerator keys
  auto* settings3 = static_cast<wv2::ICoreWebView2Settings3*>(found);
  settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  // Balances the reference QueryInterface added; the caller's own reference to settings is
  // untouched.
  settings3->Release();
}

}  // namespace qs
