// COM start-up of the main thread and the handler tables.
#include <objbase.h>

#include <cstdio>

#include "chromium_windows.h"
#include "webview.h"

namespace qs {
namespace {

// The main thread joins a single-threaded apartment before main runs: WebView2 calls
// its handlers on the thread that created it, while that thread dispatches messages.
struct ComStartup {
  // Runs during static initialisation, on the thread that will enter main. No CoUninitialize
  // matches it, so the apartment lasts as long as the process.
  ComStartup() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE, meaning that the thread was already initialised the same way, passes as success. A
    // thread already in the other kind of apartment gives RPC_E_CHANGED_MODE; that is logged and
    // start-up goes on.
    if (FAILED(hr)) {
      char code[16];
      // Eight hex digits and the terminator fit well within 16 bytes, as in "80010106".
      std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
      logLine(std::string("Warning: CoInitializeEx call failed: E=") + code);
    }
  }
} comStartup;

// Stands in for a compiler-made vtable, so the order of the fields is the COM contract. A and B
// are the two parameters of Invoke; the object pointer that C++ passes invisibly as this is
// written out as the first one.
template <class A, class B>
struct HandlerTable {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(HandlerObject*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(HandlerObject*);
  ULONG(STDMETHODCALLTYPE* Release)(HandlerObject*);
  HRESULT(STDMETHODCALLTYPE* Invoke)(HandlerObject*, A, B);
};

// IUnknown and the handler's own interface answer with the object itself; every other
// interface is refused and the out pointer cleared.
template <const IID* own>
HRESULT STDMETHODCALLTYPE queryInterface(HandlerObject* self, REFIID riid, void** out) {
  // Without an out pointer there is nothing to clear, so this check comes first.
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *own)) {
    *out = self;
    // No AddRef is needed before handing out the pointer, because these objects keep no count.
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// The handler objects live as long as their Chromium, which lives until the process ends.
ULONG STDMETHODCALLTYPE addRef(HandlerObject*) { return 1; }
// Always reporting 1 means that no caller sees the count reach zero, and nothing is deleted here.
ULONG STDMETHODCALLTYPE release(HandlerObject*) { return 1; }

// The runtime passes back the handler pointer it was given, which is a HandlerObject; its owner
// field leads to the Chromium. The other invoke functions work the same way.
HRESULT STDMETHODCALLTYPE invokeEnv(HandlerObject* self, HRESULT hr, wv2::ICoreWebView2Environment* env) {
  return self->owner->EnvironmentCompleted(hr, env);
}
HRESULT STDMETHODCALLTYPE invokeController(HandlerObject* self, HRESULT hr, wv2::ICoreWebView2Controller* c) {
  return self->owner->CreateCoreWebView2ControllerCompleted(hr, c);
}
HRESULT STDMETHODCALLTYPE invokeMessage(HandlerObject* self, wv2::ICoreWebView2* sender,
                                        wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  return self->owner->MessageReceived(sender, args);
}
HRESULT STDMETHODCALLTYPE invokePermission(HandlerObject* self, wv2::ICoreWebView2* sender,
                                           wv2::ICoreWebView2PermissionRequestedEventArgs* args) {
  return self->owner->PermissionRequested(sender, args);
}
HRESULT STDMETHODCALLTYPE invokeResource(HandlerObject* self, wv2::ICoreWebView2* sender,
                                         wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
  return self->owner->WebResourceRequested(sender, args);
}
HRESULT STDMETHODCALLTYPE invokeAccelerator(HandlerObject* self, wv2::ICoreWebView2Controller* sender,
                                            wv2::ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  return self->owner->AcceleratorKeyPressed(sender, args);
}
HRESULT STDMETHODCALLTYPE invokeNavigation(HandlerObject* self, wv2::ICoreWebView2* sender,
                                           wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
  return self->owner->NavigationCompleted(sender, args);
}
HRESULT STDMETHODCALLTYPE invokeProcessFailed(HandlerObject* self, wv2::ICoreWebView2* sender,
                                              wv2::ICoreWebView2ProcessFailedEventArgs* args) {
  return self->owner->ProcessFailed(sender, args);
}

// The eight tables, constant-initialised before any code runs.
constexpr HandlerTable<HRESULT, wv2::ICoreWebView2Environment*> envTable{
    queryInterface<&wv2::IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>, addRef, release, invokeEnv};
constexpr HandlerTable<HRESULT, wv2::ICoreWebView2Controller*> controllerTable{
    queryInterface<&wv2::IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>, addRef, release,
    invokeController};
// The compiler checks that the invoke function fits A and B, but not that the interface id belongs
// to the same event. A mismatched id would compile and then refuse the runtime's query for the
// real interface.
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*> messageTable{
    queryInterface<&wv2::IID_ICoreWebView2WebMessageReceivedEventHandler>, addRef, release, invokeMessage};
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs*> permissionTable{
    queryInterface<&wv2::IID_ICoreWebView2PermissionRequestedEventHandler>, addRef, release, invokePermission};
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs*> resourceTable{
    queryInterface<&wv2::IID_ICoreWebView2WebResourceRequestedEventHandler>, addRef, release, invokeResource};
constexpr HandlerTable<wv2::ICoreWebView2Controller*, wv2::ICoreWebView2AcceleratorKeyPressedEventArgs*>
    acceleratorTable{queryInterface<&wv2::IID_ICoreWebView2AcceleratorKeyPressedEventHandler>, addRef, release,
                     invokeAccelerator};
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs*> navigationTable{
    queryInterface<&wv2::IID_ICoreWebView2NavigationCompletedEventHandler>, addRef, release, invokeNavigation};
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*> processFailedTable{
    queryInterface<&wv2::IID_ICoreWebView2ProcessFailedEventHandler>, addRef, release, invokeProcessFailed};

}  // namespace

// Every handler object stores this, so a Chromium must stay at its address; that is why copying is
// deleted. One object per event is needed since Invoke carries nothing that tells events apart.
Chromium::Chromium()
    : envCompleted{&envTable, this},
      controllerCompleted{&controllerTable, this},
      webMessageReceived{&messageTable, this},
      permissionRequested{&permissionTable, this},
      webResourceRequested{&resourceTable, this},
      acceleratorKeyPressed{&acceleratorTable, this},
      navigationCompleted{&navigationTable, this},
      processFailed{&processFailedTable, this} {}

Error hresultError(const char* call, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
  // A code the system has no text for gives an empty string, and the message then carries the
  // number alone: "Navigate failed (80070057)" instead of "Navigate failed: <text> (80070057)".
  std::string text = win::systemText(static_cast<DWORD>(hr)).value_or(std::string());
  std::string message = std::string(call) + " failed";
  if (!text.empty()) message += ": " + text;
  return Error::make(message + " (" + code + ")");
}

}  // namespace qs
