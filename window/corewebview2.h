// The WebView2 COM interfaces the editor window uses, declared by hand.
//
// Only the methods we call carry their real parameter lists. The slots before them are
// declared with no parameters (QS_WV2_SLOT) so that every used method sits at the same
// vtable index as in the published interface definitions; those slots are never called.
// Interfaces after the last used method are cut short.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <unknwn.h>

// Each use takes one vtable entry, so the order of lines in an interface is its layout: adding,
// dropping or moving one shifts every method after it. IUnknown fills entries 0 to 2; in
// ICoreWebView2Controller three slots take 3 to 5, which puts put_Bounds at 6.
#define QS_WV2_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

namespace qs::wv2 {

// Filled in by the add_ methods through their pointer. It serves to name a registration to the
// matching remove_ method, and those are all plain slots here, so a handler once added stays
// added.
struct EventRegistrationToken {
  __int64 value;
};

// The values cross the COM boundary as 32-bit integers, hence the fixed int type. They must keep
// these numbers.
enum COREWEBVIEW2_MOVE_FOCUS_REASON : int {
  COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
  COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
  COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

// The runtime writes one of these through get_PermissionKind, and newer runtimes know more kinds
// than are listed. The fixed int type lets the enum hold such a number, so code that branches on
// it needs a case for unlisted values.
enum COREWEBVIEW2_PERMISSION_KIND : int {
  COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION = 0,
  COREWEBVIEW2_PERMISSION_KIND_MICROPHONE = 1,
  COREWEBVIEW2_PERMISSION_KIND_CAMERA = 2,
  COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION = 3,
  COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS = 4,
  COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS = 5,
  COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ = 6,
};

// DEFAULT leaves the decision to the browser's usual handling, which may ask the user; ALLOW and
// DENY settle it without asking.
enum COREWEBVIEW2_PERMISSION_STATE : int {
  COREWEBVIEW2_PERMISSION_STATE_DEFAULT = 0,
  COREWEBVIEW2_PERMISSION_STATE_ALLOW = 1,
  COREWEBVIEW2_PERMISSION_STATE_DENY = 2,
};

// The interfaces refer to one another by pointer before their definitions, so the names must be
// known first.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2EnvironmentOptions;  // never passed; opaque
struct ICoreWebView2WebResourceRequest;  // only released; IUnknown is enough

// ---- Handlers we implement (each: IUnknown + Invoke) ----

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Invoke is entry 3, right after IUnknown. HandlerTable in corewebview2_windows.cpp repeats this
  // layout by hand, so a change of parameters here must be made there too. The result is usable
  // only when errorCode is a success, and a handler that keeps it beyond the call must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Follows the same rule as the environment's handler: check errorCode first, and AddRef the
  // controller to keep it.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;
};

// Handlers only need pointers to these. The accelerator and navigation arguments get no body in
// this header, so code using it can pass them on but call nothing on them.
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2PermissionRequestedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2AcceleratorKeyPressedEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

// Sender and arguments are lent for the length of the call, as in every event handler below.
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2PermissionRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2PermissionRequestedEventArgs* args) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// Key events are registered on the controller, so the sender here is the controller and not the
// web view as in the other events.
struct ICoreWebView2AcceleratorKeyPressedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender,
                                           ICoreWebView2AcceleratorKeyPressedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// ---- Runtime objects we call ----

struct ICoreWebView2Environment : IUnknown {
  // Returns before a controller exists. The outcome arrives later through the handler, on the
  // calling thread, so that thread has to keep dispatching messages until then.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  QS_WV2_SLOT(get_IsVisible);
  QS_WV2_SLOT(put_IsVisible);
  QS_WV2_SLOT(get_Bounds);
  // The rectangle is in client coordinates of the parent window and goes by value; the compiler
  // picks the right way to pass a 16-byte structure only if the declaration says so.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  QS_WV2_SLOT(get_ZoomFactor);
  QS_WV2_SLOT(put_ZoomFactor);
  QS_WV2_SLOT(add_ZoomFactorChanged);
  QS_WV2_SLOT(remove_ZoomFactorChanged);
  QS_WV2_SLOT(SetBoundsAndZoomFactor);
  // Hands keyboard focus to the page; PROGRAMMATIC is the reason for a move that does not come
  // from tabbing.
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
  QS_WV2_SLOT(add_MoveFocusRequested);
  QS_WV2_SLOT(remove_MoveFocusRequested);
  QS_WV2_SLOT(add_GotFocus);
  QS_WV2_SLOT(remove_GotFocus);
  QS_WV2_SLOT(add_LostFocus);
  QS_WV2_SLOT(remove_LostFocus);
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                              EventRegistrationToken* token) = 0;
  QS_WV2_SLOT(remove_AcceleratorKeyPressed);
  QS_WV2_SLOT(get_ParentWindow);
  QS_WV2_SLOT(put_ParentWindow);
  // To be called when the host window moves, since the browser does not notice by itself and would
  // misplace things it positions on the screen.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  QS_WV2_SLOT(Close);
  // Yields a counted reference that the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;
};

struct ICoreWebView2 : IUnknown {
  // Also yields a counted reference, as Chromium::GetSettings passes on to its caller.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  QS_WV2_SLOT(get_Source);
  // Only starts the navigation; success here does not mean that the page loaded. The end is
  // reported by the NavigationCompleted event.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  // Shows the given HTML itself instead of fetching an address.
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;
  QS_WV2_SLOT(add_NavigationStarting);
  QS_WV2_SLOT(remove_NavigationStarting);
  QS_WV2_SLOT(add_ContentLoading);
  QS_WV2_SLOT(remove_ContentLoading);
  QS_WV2_SLOT(add_SourceChanged);
  QS_WV2_SLOT(remove_SourceChanged);
  QS_WV2_SLOT(add_HistoryChanged);
  QS_WV2_SLOT(remove_HistoryChanged);
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  QS_WV2_SLOT(remove_NavigationCompleted);
  QS_WV2_SLOT(add_FrameNavigationStarting);
  QS_WV2_SLOT(remove_FrameNavigationStarting);
  QS_WV2_SLOT(add_FrameNavigationCompleted);
  QS_WV2_SLOT(remove_FrameNavigationCompleted);
  QS_WV2_SLOT(add_ScriptDialogOpening);
  QS_WV2_SLOT(remove_ScriptDialogOpening);
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  QS_WV2_SLOT(remove_PermissionRequested);
  // Reports the end or hang of a browser process, which otherwise shows up only as calls that fail
  // or a page that stays blank.
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  QS_WV2_SLOT(remove_ProcessFailed);
  // The second argument is a completion handler; we never pass one.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR javaScript, IUnknown* handler) = 0;
  QS_WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
  // Runs in the document now loaded, whereas AddScriptToExecuteOnDocumentCreated affects only
  // documents created later and runs before their own scripts. A null handler discards the
  // script's result.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR javaScript, IUnknown* handler) = 0;
  QS_WV2_SLOT(CapturePreview);
  QS_WV2_SLOT(Reload);
  QS_WV2_SLOT(PostWebMessageAsJson);
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) = 0;
  // Delivers what the page posts to its host; PostWebMessageAsString is the opposite direction.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  QS_WV2_SLOT(remove_WebMessageReceived);
  QS_WV2_SLOT(CallDevToolsProtocolMethod);
  QS_WV2_SLOT(get_BrowserProcessId);
  QS_WV2_SLOT(get_CanGoBack);
  QS_WV2_SLOT(get_CanGoForward);
  QS_WV2_SLOT(GoBack);
  QS_WV2_SLOT(GoForward);
  QS_WV2_SLOT(GetDevToolsProtocolEventReceiver);
  QS_WV2_SLOT(Stop);
  QS_WV2_SLOT(add_NewWindowRequested);
  QS_WV2_SLOT(remove_NewWindowRequested);
  QS_WV2_SLOT(add_DocumentTitleChanged);
  QS_WV2_SLOT(remove_DocumentTitleChanged);
  QS_WV2_SLOT(get_DocumentTitle);
  QS_WV2_SLOT(AddHostObjectToScript);
  QS_WV2_SLOT(RemoveHostObjectFromScript);
  QS_WV2_SLOT(OpenDevToolsWindow);
  QS_WV2_SLOT(add_ContainsFullScreenElementChanged);
  QS_WV2_SLOT(remove_ContainsFullScreenElementChanged);
  QS_WV2_SLOT(get_ContainsFullScreenElement);
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
};

struct ICoreWebView2Settings : IUnknown {
  QS_WV2_SLOT(get_IsScriptEnabled);
  QS_WV2_SLOT(put_IsScriptEnabled);
  QS_WV2_SLOT(get_IsWebMessageEnabled);
  QS_WV2_SLOT(put_IsWebMessageEnabled);
  QS_WV2_SLOT(get_AreDefaultScriptDialogsEnabled);
  QS_WV2_SLOT(put_AreDefaultScriptDialogsEnabled);
  QS_WV2_SLOT(get_IsStatusBarEnabled);
  QS_WV2_SLOT(put_IsStatusBarEnabled);
  QS_WV2_SLOT(get_AreDevToolsEnabled);
  // BOOL is a four-byte integer; the C++ bool would not match the parameter.
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL areDevToolsEnabled) = 0;
  QS_WV2_SLOT(get_AreDefaultContextMenusEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  // The slots from here on are not called but cannot be cut: ICoreWebView2Settings2 and 3 derive
  // from this interface, and their entries start where this one ends, at 21.
  QS_WV2_SLOT(get_AreHostObjectsAllowed);
  QS_WV2_SLOT(put_AreHostObjectsAllowed);
  QS_WV2_SLOT(get_IsZoomControlEnabled);
  QS_WV2_SLOT(put_IsZoomControlEnabled);
  QS_WV2_SLOT(get_IsBuiltInErrorPageEnabled);
  QS_WV2_SLOT(put_IsBuiltInErrorPageEnabled);
};

// Needed only for its two slots, which place the methods of ICoreWebView2Settings3 at entries 23
// and 24.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  QS_WV2_SLOT(get_UserAgent);
  QS_WV2_SLOT(put_UserAgent);
};

// Reach this through QueryInterface with its id, never by casting an ICoreWebView2Settings
// pointer: an older runtime's object has no such entries, and the call would jump through whatever
// follows its table.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  QS_WV2_SLOT(get_AreBrowserAcceleratorKeysEnabled);
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

// ---- Event arguments ----

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  QS_WV2_SLOT(get_Source);
  QS_WV2_SLOT(get_WebMessageAsJson);
  // Fails when the page posted something other than a string. On success the text belongs to the
  // caller, who frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* webMessageAsString) = 0;
};

struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  // The caller frees this text with CoTaskMemFree as well.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* permissionKind) = 0;
  QS_WV2_SLOT(get_IsUserInitiated);
  QS_WV2_SLOT(get_State);
  // Records the answer to the request. It has to be set before the handler returns, because no
  // deferral method is declared here.
  virtual HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) = 0;
};

// After BROWSER_PROCESS_EXITED the web view is dead and must be created anew; after
// RENDER_PROCESS_EXITED the same web view can still navigate.
enum COREWEBVIEW2_PROCESS_FAILED_KIND {
  COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  // The request comes as a counted reference to be released.
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
};

// The interface ids (corewebview2_windows.cpp).
extern const IID IID_ICoreWebView2Environment;
extern const IID IID_ICoreWebView2Controller;
extern const IID IID_ICoreWebView2;
extern const IID IID_ICoreWebView2Settings;
extern const IID IID_ICoreWebView2Settings2;
extern const IID IID_ICoreWebView2Settings3;
extern const IID IID_ICoreWebView2WebMessageReceivedEventArgs;
extern const IID IID_ICoreWebView2PermissionRequestedEventArgs;
extern const IID IID_ICoreWebView2WebResourceRequestedEventArgs;
extern const IID IID_ICoreWebView2AcceleratorKeyPressedEventArgs;
extern const IID IID_ICoreWebView2NavigationCompletedEventArgs;
extern const IID IID_ICoreWebView2WebResourceRequest;
// The handler ids are what queryInterface in corewebview2_windows.cpp compares against. They serve
// there as template arguments by address, which requires objects with linkage, so they cannot
// become local constants.
extern const IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
extern const IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler;
extern const IID IID_ICoreWebView2WebMessageReceivedEventHandler;
extern const IID IID_ICoreWebView2PermissionRequestedEventHandler;
extern const IID IID_ICoreWebView2WebResourceRequestedEventHandler;
extern const IID IID_ICoreWebView2AcceleratorKeyPressedEventHandler;
extern const IID IID_ICoreWebView2NavigationCompletedEventHandler;
extern const IID IID_ICoreWebView2ProcessFailedEventHandler;

// The loader library's exports.
using CreateCoreWebView2EnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);
using GetAvailableCoreWebView2BrowserVersionStringFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder,
                                                                                LPWSTR* versionInfo);
using CompareBrowserVersionsFn = HRESULT(STDAPICALLTYPE*)(PCWSTR version1, PCWSTR version2, int* result);

}  // namespace qs::wv2
