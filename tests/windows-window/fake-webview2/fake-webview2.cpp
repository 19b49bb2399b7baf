// A fake WebView2 runtime: WebView2Loader.dll with environment, controller, web view and
// settings objects built on the program's own COM declarations.
//
// QS_FAKE_WV2_LOG names a file that receives one line per call. QS_FAKE_WV2 holds
// comma-separated switches:
//   version-missing   the version query answers "not installed"
//   version-fail      the version query fails with E_ACCESSDENIED
//   env-refuse        environment creation fails at once (E_FAIL)
//   env-fail          environment completion reports E_FAIL
//   controller-fail   controller completion reports E_FAIL
//   settings-fail     get_Settings fails
//   contextmenus-fail put_AreDefaultContextMenusEnabled fails
//   devtools-fail     put_AreDevToolsEnabled fails
//   no-settings3      the settings object has no ICoreWebView2Settings3
//   close-early       the window is closed before the controller is made (never completed)
//   crash             with page: after the page's part, its process ends; the stand-in
//                     page's button is pressed, and the next Navigate closes the window
//   page              after Navigate: fetch the address, then play the page's part
//                     (permissions, web messages, moves, focus) and close the window; with the
//                     program's trace script added, the page's stages come first
#include "corewebview2.h"

#include <objbase.h>
#include <winhttp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace qs::wv2;

// A slot the program isn't expected to call. The interfaces are abstract, so every method needs a
// body before the class can be created. A call here leaves its name in the log, as in "unexpected
// GoBack", and answers E_NOTIMPL.
#define QS_FAKE_SLOT(name) \
  HRESULT STDMETHODCALLTYPE name() override { return note("unexpected " #name), E_NOTIMPL; }

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[2048];
  // When the value fits, n is its length without the terminator; when it doesn't, n is the size
  // needed, which is more than the buffer. So an unset variable and one that is too long both read
  // as empty.
  DWORD n = GetEnvironmentVariableW(name, buf, 2048);
  return n && n < 2048 ? std::wstring(buf, n) : std::wstring();
}

// A null pointer is logged differently from an empty string. With length -1 the count includes the
// terminator: abc gives n = 4 and a string of 3, and the second call writes its null over the
// string's own.
std::string utf8(const wchar_t* w) {
  if (!w) return "<null>";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

bool has(const wchar_t* sw) {
  // Commas on both ends make the search match whole switches: ",crash,page," holds ",page,", while
  // settings-fail doesn't answer to settings. The variable is read again at each call.
  std::wstring all = L"," + env(L"QS_FAKE_WV2") + L",";
  return all.find(L"," + std::wstring(sw) + L",") != std::wstring::npos;
}

// Opens, appends and closes for each line, so the log reaches up to the last call even if the
// process ends abruptly, and a reader can have it open meanwhile. Without a log name, or when the
// file won't open, the line is dropped and the fake goes on.
void note(const std::string& line) {
  std::wstring path = env(L"QS_FAKE_WV2_LOG");
  if (path.empty()) return;
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD written;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
}

std::string hex(HRESULT hr) {
  char b[16];
  // Eight digits with leading zeros: S_OK reads 00000000, E_FAIL reads 80004005.
  std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(hr));
  return b;
}

// Strings handed out through COM are freed by the receiver with CoTaskMemFree, so they must come
// from CoTaskMemAlloc. The copy takes the terminator along; out of memory gives null.
LPWSTR taskString(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
  return p;
}

// ---- Plain IUnknown for objects that answer only to their own ids ----

template <class Base>
struct Unknown : Base {
  // The interfaces the object admits to besides IUnknown. The list can be shortened to make it
  // refuse one, as Settings does.
  std::vector<const IID*> ids;
  ULONG refs = 1;
  explicit Unknown(std::vector<const IID*> own) : ids(std::move(own)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // The comma expression sets the pointer, takes the reference the caller will own and returns
    // S_OK, in this order.
    if (IsEqualIID(riid, IID_IUnknown)) return *out = this, AddRef(), S_OK;
    for (const IID* id : ids)
      if (IsEqualIID(riid, *id)) return *out = this, AddRef(), S_OK;
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // The count is kept for its return value and deletes nothing, so members and objects on the
  // stack can be handed out as COM objects.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // objects live on
};

struct Settings : Unknown<ICoreWebView2Settings3> {
  Settings() : Unknown({&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3}) {
    // Takes off the last id, so Settings3 has to stay at the end of the list above.
    if (has(L"no-settings3")) ids.pop_back();
  }
  // Only the query for Settings3 is logged, with its outcome, since that is the one the
  // no-settings3 switch decides.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    HRESULT hr = Unknown::QueryInterface(riid, out);
    if (IsEqualIID(riid, IID_ICoreWebView2Settings3))
      note("Settings.QueryInterface Settings3 " + std::string(hr == S_OK ? "ok" : "refused"));
    return hr;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    note("Settings.Release");
    return Unknown::Release();
  }
  QS_FAKE_SLOT(get_IsScriptEnabled)
  QS_FAKE_SLOT(put_IsScriptEnabled)
  QS_FAKE_SLOT(get_IsWebMessageEnabled)
  QS_FAKE_SLOT(put_IsWebMessageEnabled)
  QS_FAKE_SLOT(get_AreDefaultScriptDialogsEnabled)
  QS_FAKE_SLOT(put_AreDefaultScriptDialogsEnabled)
  QS_FAKE_SLOT(get_IsStatusBarEnabled)
  QS_FAKE_SLOT(put_IsStatusBarEnabled)
  QS_FAKE_SLOT(get_AreDevToolsEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override {
    note("put_AreDevToolsEnabled " + std::to_string(v));
    return has(L"devtools-fail") ? E_FAIL : S_OK;
  }
  QS_FAKE_SLOT(get_AreDefaultContextMenusEnabled)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    note("put_AreDefaultContextMenusEnabled " + std::to_string(v));
    return has(L"contextmenus-fail") ? E_FAIL : S_OK;
  }
  QS_FAKE_SLOT(get_AreHostObjectsAllowed)
  QS_FAKE_SLOT(put_AreHostObjectsAllowed)
  QS_FAKE_SLOT(get_IsZoomControlEnabled)
  QS_FAKE_SLOT(put_IsZoomControlEnabled)
  QS_FAKE_SLOT(get_IsBuiltInErrorPageEnabled)
  QS_FAKE_SLOT(put_IsBuiltInErrorPageEnabled)
  QS_FAKE_SLOT(get_UserAgent)
  QS_FAKE_SLOT(put_UserAgent)
  QS_FAKE_SLOT(get_AreBrowserAcceleratorKeysEnabled)
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    note("put_AreBrowserAcceleratorKeysEnabled " + std::to_string(v));
    return S_OK;
  }
};

// A permission question of a chosen kind from a chosen address. The program's decision comes back
// through put_State, which puts kind and state in the log as numbers.
struct PermissionArgs : Unknown<ICoreWebView2PermissionRequestedEventArgs> {
  COREWEBVIEW2_PERMISSION_KIND kind;
  std::wstring uri;
  PermissionArgs(COREWEBVIEW2_PERMISSION_KIND k, std::wstring u)
      : Unknown({&IID_ICoreWebView2PermissionRequestedEventArgs}), kind(k), uri(std::move(u)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = taskString(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* k) override {
    *k = kind;
    return S_OK;
  }
  QS_FAKE_SLOT(get_IsUserInitiated)
  QS_FAKE_SLOT(get_State)
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE s) override {
    note("put_State kind=" + std::to_string(kind) + " state=" + std::to_string(s));
    return S_OK;
  }
};

struct MessageArgs : Unknown<ICoreWebView2WebMessageReceivedEventArgs> {
  std::wstring text;
  explicit MessageArgs(std::wstring t) : Unknown({&IID_ICoreWebView2WebMessageReceivedEventArgs}), text(std::move(t)) {}
  QS_FAKE_SLOT(get_Source)
  QS_FAKE_SLOT(get_WebMessageAsJson)
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    *out = taskString(text);
    return S_OK;
  }
};

// Has only the IUnknown methods, though it is handed out as a web resource request: the program
// may query, AddRef and Release it and nothing more. Release is logged to show that the reference
// from get_Request is given back.
struct Request : Unknown<IUnknown> {
  Request() : Unknown({&IID_ICoreWebView2WebResourceRequest}) {}
  ULONG STDMETHODCALLTYPE Release() override {
    note("Request.Release");
    return Unknown::Release();
  }
};

struct ResourceArgs : Unknown<ICoreWebView2WebResourceRequestedEventArgs> {
  Request request;
  ResourceArgs() : Unknown({&IID_ICoreWebView2WebResourceRequestedEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    note("get_Request");
    // A COM getter hands its caller a reference of its own, which the caller releases.
    request.AddRef();
    *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(static_cast<IUnknown*>(&request));
    return S_OK;
  }
};

// Event arguments with just the IUnknown methods, passed under the interface whose id is given. A
// handler that called one of that interface's own methods would go past the end of the vtable.
struct PlainArgs : Unknown<IUnknown> {
  explicit PlainArgs(const IID* id) : Unknown({id}) {}
};

// Posted to the fake's own message window, so each step runs from the program's message loop after
// the call that caused it has returned, as with a runtime that completes asynchronously.
constexpr UINT kCompleteEnvironment = WM_USER + 1;
constexpr UINT kCompleteController = WM_USER + 2;
constexpr UINT kPlayPage = WM_USER + 3;
constexpr UINT kPressReload = WM_USER + 4;

struct FailedArgs : Unknown<ICoreWebView2ProcessFailedEventArgs> {
  FailedArgs() : Unknown({}) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    return S_OK;
  }
};

// Set when the environment is created; the parent and control windows follow when the controller
// is asked for.
HWND messageWindow = nullptr;
HWND parentWindow = nullptr;
// The address of the last Navigate: the page that asks for permissions.
std::wstring navigated;
HWND controlWindow = nullptr;  // the control's own child window, which takes the focus

std::string focusName() {
  HWND f = GetFocus();
  return f == controlWindow ? "control" : f == parentWindow ? "window" : "other";
}

// The program added its start-up trace script: the page reports its stages through it.
bool pageTraces = false;

// Wall-clock milliseconds since the Unix epoch, as the page's performance clock gives them.
std::wstring epochMs() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100-nanosecond steps from 1601; the constant is that count at 1970, and 10,000
  // steps make a millisecond. One second past the epoch gives 10,000,000 / 10,000 = 1000, written
  // 1000.000.
  const unsigned long long ms = (t.QuadPart - 116444736000000000ULL) / 10000;
  return std::to_wstring(ms) + L".000";
}
ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* envHandler = nullptr;
ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controllerHandler = nullptr;

// Filled by the add_ methods and null until the program registers. There is one slot per event, so
// a later registration takes the place of the earlier.
struct Handlers {
  ICoreWebView2WebMessageReceivedEventHandler* message = nullptr;
  ICoreWebView2PermissionRequestedEventHandler* permission = nullptr;
  ICoreWebView2WebResourceRequestedEventHandler* resource = nullptr;
  ICoreWebView2NavigationCompletedEventHandler* navigation = nullptr;
  ICoreWebView2AcceleratorKeyPressedEventHandler* accelerator = nullptr;
  ICoreWebView2ProcessFailedEventHandler* processFailed = nullptr;
} handlers;

int navigations = 0;

std::string rect(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  // Left, top, then width x height: edges 40, 30, 940, 730 give 40,30,900x700.
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right - r.left) + "x" +
         std::to_string(r.bottom - r.top);
}

// Fetches the navigated address the way the control would load the page.
void fetch(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256], path[2048];
  // With a buffer and its size set, WinHttpCrackUrl copies that part. The extra info has a length
  // but no buffer, so it comes back as a pointer into url. The query is split from the path this
  // way and has to be joined on again.
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  parts.dwExtraInfoLength = 1;
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return note("fetch bad-url");
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  HINTERNET session = WinHttpOpen(L"fake-webview2", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connect = session ? WinHttpConnect(session, host, parts.nPort, 0) : nullptr;
  HINTERNET req = connect ? WinHttpOpenRequest(connect, L"GET", target.c_str(), nullptr, nullptr, nullptr, 0) : nullptr;
  std::string body;
  DWORD status = 0, size = sizeof status;
  // The chain stops at the first failure, so a server that can't be reached leaves status 0 and an
  // empty body, logged as status=0 page=other. The session is synchronous, so this blocks the
  // program's thread until the answer is read.
  if (req && WinHttpSendRequest(req, nullptr, 0, nullptr, 0, 0, 0) && WinHttpReceiveResponse(req, nullptr) &&
      WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                          nullptr)) {
    char buf[8192];
    DWORD got = 0;
    while (WinHttpReadData(req, buf, sizeof buf, &got) && got) body.append(buf, got);
  }
  note("fetch status=" + std::to_string(status) +
       " page=" + (body.find("<title>Quarro Studio</title>") != std::string::npos ? "studio" : "other"));
  if (req) WinHttpCloseHandle(req);
  if (connect) WinHttpCloseHandle(connect);
  if (session) WinHttpCloseHandle(session);
}

struct WebView;
WebView* theWebView = nullptr;

struct WebView : Unknown<ICoreWebView2> {
  Settings settings;
  WebView() : Unknown({&IID_ICoreWebView2}) {}
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    note("get_Settings");
    if (has(L"settings-fail")) return *out = nullptr, E_FAIL;
    settings.AddRef();
    *out = &settings;
    return S_OK;
  }
  QS_FAKE_SLOT(get_Source)
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    note("Navigate " + utf8(uri));
    navigated = uri;
    // The count goes up only under crash, as the && stops before it otherwise. The first Navigate
    // gives 1 and loads the page; the second, after the reload, closes the window in place of
    // loading.
    if (has(L"crash") && ++navigations > 1) {
      PostMessageW(parentWindow, WM_CLOSE, 0, 0);
      return S_OK;
    }
    if (has(L"page")) {
      // The fetch is done before Navigate returns, so the server must answer from another thread
      // or process. The page's part is posted and starts later.
      fetch(uri);
      PostMessageW(messageWindow, kPlayPage, 0, 0);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
    note("NavigateToString " + utf8(html));
    if (has(L"crash")) PostMessageW(messageWindow, kPressReload, 0, 0);
    return S_OK;
  }
  QS_FAKE_SLOT(add_NavigationStarting)
  QS_FAKE_SLOT(remove_NavigationStarting)
  QS_FAKE_SLOT(add_ContentLoading)
  QS_FAKE_SLOT(remove_ContentLoading)
  QS_FAKE_SLOT(add_SourceChanged)
  QS_FAKE_SLOT(remove_SourceChanged)
  QS_FAKE_SLOT(add_HistoryChanged)
  QS_FAKE_SLOT(remove_HistoryChanged)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    note("add_NavigationCompleted");
    handlers.navigation = h;
    t->value = 4;
    return S_OK;
  }
  QS_FAKE_SLOT(remove_NavigationCompleted)
  QS_FAKE_SLOT(add_FrameNavigationStarting)
  QS_FAKE_SLOT(remove_FrameNavigationStarting)
  QS_FAKE_SLOT(add_FrameNavigationCompleted)
  QS_FAKE_SLOT(remove_FrameNavigationCompleted)
  QS_FAKE_SLOT(add_ScriptDialogOpening)
  QS_FAKE_SLOT(remove_ScriptDialogOpening)
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken* t) override {
    note("add_PermissionRequested");
    handlers.permission = h;
    t->value = 2;
    return S_OK;
  }
  QS_FAKE_SLOT(remove_PermissionRequested)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    note("add_ProcessFailed");
    handlers.processFailed = h;
    t->value = 6;
    return S_OK;
  }
  QS_FAKE_SLOT(remove_ProcessFailed)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) override {
    note("AddScriptToExecuteOnDocumentCreated " + utf8(script) + (handler ? " with-handler" : ""));
    // The trace script is known by this name inside it; playPage then reports stages as well.
    if (utf8(script).find("quarroStudioTrace") != std::string::npos) pageTraces = true;
    return S_OK;
  }
  QS_FAKE_SLOT(RemoveScriptToExecuteOnDocumentCreated)
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) override {
    note("ExecuteScript " + utf8(script) + (handler ? " with-handler" : ""));
    // The answer to the page's call arrived: the page's part is over.
    if (has(L"page") && utf8(script).find("_rpc[7]") != std::string::npos) {
      // Without crash the window closes. With it, the failure is reported from inside this call;
      // the arguments are on the stack and last only until Invoke returns.
      if (!has(L"crash")) {
        PostMessageW(parentWindow, WM_CLOSE, 0, 0);
      } else if (handlers.processFailed) {
        FailedArgs failed;
        handlers.processFailed->Invoke(this, &failed);
      }
    }
    return S_OK;
  }
  QS_FAKE_SLOT(CapturePreview)
  QS_FAKE_SLOT(Reload)
  QS_FAKE_SLOT(PostWebMessageAsJson)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    note("PostWebMessageAsString " + utf8(text));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    note("add_WebMessageReceived");
    handlers.message = h;
    t->value = 1;
    return S_OK;
  }
  QS_FAKE_SLOT(remove_WebMessageReceived)
  QS_FAKE_SLOT(CallDevToolsProtocolMethod)
  QS_FAKE_SLOT(get_BrowserProcessId)
  QS_FAKE_SLOT(get_CanGoBack)
  QS_FAKE_SLOT(get_CanGoForward)
  QS_FAKE_SLOT(GoBack)
  QS_FAKE_SLOT(GoForward)
  QS_FAKE_SLOT(GetDevToolsProtocolEventReceiver)
  QS_FAKE_SLOT(Stop)
  QS_FAKE_SLOT(add_NewWindowRequested)
  QS_FAKE_SLOT(remove_NewWindowRequested)
  QS_FAKE_SLOT(add_DocumentTitleChanged)
  QS_FAKE_SLOT(remove_DocumentTitleChanged)
  QS_FAKE_SLOT(get_DocumentTitle)
  QS_FAKE_SLOT(AddHostObjectToScript)
  QS_FAKE_SLOT(RemoveHostObjectFromScript)
  QS_FAKE_SLOT(OpenDevToolsWindow)
  QS_FAKE_SLOT(add_ContainsFullScreenElementChanged)
  QS_FAKE_SLOT(remove_ContainsFullScreenElementChanged)
  QS_FAKE_SLOT(get_ContainsFullScreenElement)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    note("add_WebResourceRequested");
    handlers.resource = h;
    t->value = 3;
    return S_OK;
  }
};

struct Controller : Unknown<ICoreWebView2Controller> {
  WebView webview;
  Controller() : Unknown({&IID_ICoreWebView2Controller}) {}
  QS_FAKE_SLOT(get_IsVisible)
  QS_FAKE_SLOT(put_IsVisible)
  QS_FAKE_SLOT(get_Bounds)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    note("put_Bounds " + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right - r.left) +
         "x" + std::to_string(r.bottom - r.top));
    return S_OK;
  }
  QS_FAKE_SLOT(get_ZoomFactor)
  QS_FAKE_SLOT(put_ZoomFactor)
  QS_FAKE_SLOT(add_ZoomFactorChanged)
  QS_FAKE_SLOT(remove_ZoomFactorChanged)
  QS_FAKE_SLOT(SetBoundsAndZoomFactor)
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    note("MoveFocus " + std::to_string(reason));
    SetFocus(controlWindow);
    return S_OK;
  }
  QS_FAKE_SLOT(add_MoveFocusRequested)
  QS_FAKE_SLOT(remove_MoveFocusRequested)
  QS_FAKE_SLOT(add_GotFocus)
  QS_FAKE_SLOT(remove_GotFocus)
  QS_FAKE_SLOT(add_LostFocus)
  QS_FAKE_SLOT(remove_LostFocus)
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* h,
                                                      EventRegistrationToken* t) override {
    note("add_AcceleratorKeyPressed");
    handlers.accelerator = h;
    t->value = 5;
    return S_OK;
  }
  QS_FAKE_SLOT(remove_AcceleratorKeyPressed)
  QS_FAKE_SLOT(get_ParentWindow)
  QS_FAKE_SLOT(put_ParentWindow)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    note("NotifyParentWindowPositionChanged");
    return S_OK;
  }
  QS_FAKE_SLOT(Close)
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    note("get_CoreWebView2");
    webview.AddRef();
    *out = &webview;
    return S_OK;
  }
};

Controller* theController = nullptr;

struct Environment : Unknown<ICoreWebView2Environment> {
  Environment() : Unknown({&IID_ICoreWebView2Environment}) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    wchar_t cls[64] = L"", title[128] = L"";
    GetClassNameW(parent, cls, 64);
    GetWindowTextW(parent, title, 128);
    char style[32];
    std::snprintf(style, sizeof style, "%08lx", static_cast<unsigned long>(GetWindowLongPtrW(parent, GWL_STYLE)));
    // Records the window as it is at this moment, so its place, style and visibility before the
    // control exists can be checked.
    note("CreateCoreWebView2Controller class=" + utf8(cls) + " title=" + utf8(title) + " rect=" + rect(parent) +
         " style=" + style + " visible=" + std::to_string(IsWindowVisible(parent) ? 1 : 0) + " screen=" +
         std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" + std::to_string(GetSystemMetrics(SM_CYSCREEN)));
    parentWindow = parent;
    // A plain child window takes the part of the control's own. It only has to be able to hold the
    // focus; its size isn't used.
    controlWindow = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, parent, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    // The handler is called after this method has returned, so the fake takes a reference to keep
    // it alive.
    handler->AddRef();
    controllerHandler = handler;
    if (has(L"close-early")) {
      PostMessageW(parent, WM_CLOSE, 0, 0);  // and the controller never comes
      return S_OK;
    }
    PostMessageW(messageWindow, kCompleteController, 0, 0);
    return S_OK;
  }
};

Environment* theEnvironment = nullptr;

// Tests the program's QueryInterface by COM's rules: its own id and IUnknown must give the very
// same pointer as h, and an interface it doesn't have must give E_NOINTERFACE and null. q starts
// as 1 so that a handler that leaves it untouched is logged as bad.
void checkHandler(IUnknown* h, const IID& own, const char* name) {
  void* p = nullptr;
  HRESULT a = h->QueryInterface(own, &p);
  void* q = reinterpret_cast<void*>(1);
  HRESULT b = h->QueryInterface(IID_ICoreWebView2Settings, &q);
  void* u = nullptr;
  HRESULT c = h->QueryInterface(IID_IUnknown, &u);
  note(std::string("handler ") + name + " own=" + (a == S_OK && p == h ? "ok" : "bad") + " unknown=" +
       (c == S_OK && u == h ? "ok" : "bad") + " other=" + (b == E_NOINTERFACE && q == nullptr ? "refused" : "bad"));
}

// Plays the page in one go, calling the handlers directly in a fixed order. The program must have
// registered its permission, resource, navigation, accelerator and message handlers before the
// first Navigate, as they are called without a check. The ping at the end draws the answer with
// which ExecuteScript ends the page's part.
void playPage() {
  ICoreWebView2* sender = &theController->webview;
  note("page window=" + rect(parentWindow));
  MINMAXINFO mmi{};
  SendMessageW(parentWindow, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  note("minmax min=" + std::to_string(mmi.ptMinTrackSize.x) + "x" + std::to_string(mmi.ptMinTrackSize.y));
  // The clipboard is asked for by the studio page, then by a page of another origin.
  PermissionArgs clipboard(COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, navigated);
  handlers.permission->Invoke(sender, &clipboard);
  PermissionArgs foreign(COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, L"http://127.0.0.2:9/page");
  handlers.permission->Invoke(sender, &foreign);
  PermissionArgs camera(COREWEBVIEW2_PERMISSION_KIND_CAMERA, navigated);
  handlers.permission->Invoke(sender, &camera);
  ResourceArgs resource;
  handlers.resource->Invoke(sender, &resource);
  PlainArgs navigation(&IID_ICoreWebView2NavigationCompletedEventArgs);
  handlers.navigation->Invoke(
      sender, reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(static_cast<IUnknown*>(&navigation)));
  PlainArgs key(&IID_ICoreWebView2AcceleratorKeyPressedEventArgs);
  handlers.accelerator->Invoke(
      theController, reinterpret_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(static_cast<IUnknown*>(&key)));
  // Moving and sizing the window reaches the control.
  SetWindowPos(parentWindow, nullptr, 40, 30, 900, 700, SWP_NOZORDER | SWP_NOACTIVATE);
  note("moved window=" + rect(parentWindow));
  // A press on the frame takes the focus to the window; deactivation leaves it there;
  // activation gives it to the control.
  SendMessageW(parentWindow, WM_NCLBUTTONDOWN, HTNOWHERE, 0);
  note("frame pressed focus=" + focusName());
  SendMessageW(parentWindow, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), 0);
  note("deactivated focus=" + focusName());
  SendMessageW(parentWindow, WM_ACTIVATE, MAKEWPARAM(WA_CLICKACTIVE, 0), 0);
  note("activated focus=" + focusName());
  if (pageTraces) {
    // What the page posts through the trace script: its two stages, and a host stage that
    // is not the page's to report.
    MessageArgs loaded(L"stage modules-loaded " + epochMs());
    handlers.message->Invoke(sender, &loaded);
    MessageArgs forged(L"stage window-mapped " + epochMs());
    handlers.message->Invoke(sender, &forged);
    MessageArgs drawn(L"stage first-frame " + epochMs());
    handlers.message->Invoke(sender, &drawn);
  }
  // Broken text comes before the real call: the ping is answered only if the program got over it.
  MessageArgs bad(L"not json");
  handlers.message->Invoke(sender, &bad);
  MessageArgs call(L"{\"id\":7,\"method\":\"ping\",\"params\":[1]}");
  handlers.message->Invoke(sender, &call);
}

// Runs the posted steps on the thread that created the environment. What is logged between
// "completing" and "completed" was done inside the program's handler, apart from the check of the
// controller handler.
LRESULT CALLBACK fakeProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kCompleteEnvironment: {
      HRESULT hr = has(L"env-fail") ? E_FAIL : S_OK;
      note("environment completing " + hex(hr));
      // On failure the handler gets the error with a null object, so it must look at the result
      // first.
      envHandler->Invoke(hr, hr == S_OK ? theEnvironment : nullptr);
      note("environment completed");
      return 0;
    }
    case kCompleteController: {
      HRESULT hr = has(L"controller-fail") ? E_FAIL : S_OK;
      note("controller completing " + hex(hr));
      checkHandler(controllerHandler, IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, "controller");
      controllerHandler->Invoke(hr, hr == S_OK ? theController : nullptr);
      note("controller completed");
      // Set only if the program got its controller and went on to register; after a failed
      // completion there may be nothing to check.
      if (handlers.message) checkHandler(handlers.message, IID_ICoreWebView2WebMessageReceivedEventHandler, "message");
      return 0;
    }
    case kPlayPage:
      playPage();
      return 0;
    case kPressReload: {
      MessageArgs press(L"reload the editor");
      handlers.message->Invoke(&theController->webview, &press);
      return 0;
    }
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

// The pointer is cleared first, so both failing switches return null. Otherwise the caller gets a
// string to free with CoTaskMemFree.
extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
  note("GetAvailableCoreWebView2BrowserVersionString folder=" + utf8(folder));
  *version = nullptr;
  if (has(L"version-missing")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (has(L"version-fail")) return E_ACCESSDENIED;
  *version = taskString(L"120.0.2210.91");
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
  note("CompareBrowserVersions");
  *result = lstrcmpW(a, b);
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Finds out which apartment the caller is in. S_FALSE means the thread was already
  // single-threaded, logged as sta; S_OK, logged as 00000000, means COM hadn't been started there;
  // a multithreaded one gives an error code. Both successes count as an initialization, so
  // CoUninitialize evens them out.
  HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(apartment)) CoUninitialize();
  note("CreateCoreWebView2EnvironmentWithOptions browserFolder=" + utf8(browserFolder) +
       " userDataFolder=" + utf8(userDataFolder) + " options=" + (options ? "set" : "null") +
       " apartment=" + (apartment == S_FALSE ? "sta" : hex(apartment)));
  // Leaves before the handler is touched: a refused creation has no completion.
  if (has(L"env-refuse")) return E_FAIL;
  checkHandler(handler, IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, "env");
  if (userDataFolder) CreateDirectoryW(userDataFolder, nullptr);  // as the runtime does
  WNDCLASSW wc{};
  wc.lpfnWndProc = fakeProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QsFakeWebView2";
  RegisterClassW(&wc);
  // A message-only window belongs to the calling thread, so the posted steps run only while that
  // thread pumps messages.
  messageWindow =
      CreateWindowExW(0, L"QsFakeWebView2", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  // Both objects are made here, before either is asked for, and stay for the life of the process;
  // the controller holds the web view, which holds the settings.
  theEnvironment = new Environment();
  theController = new Controller();
  handler->AddRef();
  envHandler = handler;
  PostMessageW(messageWindow, kCompleteEnvironment, 0, 0);
  return S_OK;
}
