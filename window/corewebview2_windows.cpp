// COM start-up of the main thread, the WebView2 interface ids and the handler tables.
#include <objbase.h>

#include <cstdio>

#include "chromium_windows.h"
#include "webview.h"

namespace qs {
namespace wv2 {

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} spelt out as IID fields.
#define QS_IID(name, l, w1, w2, b0, b1, b2, b3, b4, b5, b6, b7) \
  const IID name = {l, w1, w2, {b0, b1, b2, b3, b4, b5, b6, b7}}

QS_IID(IID_ICoreWebView2Environment, 0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f,
       0x46, 0xa1, 0xfc);
QS_IID(IID_ICoreWebView2Controller, 0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5,
       0x60, 0x33, 0x4f);
QS_IID(IID_ICoreWebView2, 0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77,
       0x5e);
QS_IID(IID_ICoreWebView2Settings, 0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51, 0x50,
       0x49, 0x9f, 0x00);
QS_IID(IID_ICoreWebView2Settings2, 0xee9a0f68, 0xf46c, 0x4e32, 0xac, 0x23, 0xef, 0x8c, 0xac,
       0x22, 0x4d, 0x2a);
QS_IID(IID_ICoreWebView2Settings3, 0xfdb5ab74, 0xaf33, 0x4854, 0x84, 0xf0, 0x0a, 0x63, 0x1d,
       0xeb, 0x5e, 0xba);
QS_IID(IID_ICoreWebView2WebMessageReceivedEventArgs, 0x0f99a40c, 0xe962, 0x4207, 0x9e, 0x92,
       0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49);
QS_IID(IID_ICoreWebView2PermissionRequestedEventArgs, 0x973ae2ef, 0xff18, 0x4894, 0x8f, 0xb2,
       0x3c, 0x75, 0x8f, 0x04, 0x68, 0x10);
QS_IID(IID_ICoreWebView2WebResourceRequestedEventArgs, 0x453e667f, 0x12c7, 0x49d4, 0xbe, 0x6d,
       0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a);
QS_IID(IID_ICoreWebView2AcceleratorKeyPressedEventArgs, 0x9f760f8a, 0xfb79, 0x42be, 0x99, 0x90,
       0x7b, 0x56, 0x90, 0x0f, 0xa9, 0xc7);
QS_IID(IID_ICoreWebView2NavigationCompletedEventArgs, 0x30d68b7d, 0x20d9, 0x4752, 0xa9, 0xca,
       0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1);
QS_IID(IID_ICoreWebView2WebResourceRequest, 0x97055cd4, 0x512c, 0x4264, 0x8b, 0x5f, 0xe3, 0xf4,
       0x46, 0xce, 0xa6, 0xa5);
QS_IID(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4e8a3389, 0xc9d8,
       0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d);
QS_IID(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6c4819f3, 0xc9b7,
       0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c);
QS_IID(IID_ICoreWebView2WebMessageReceivedEventHandler, 0x57213f19, 0x00e6, 0x49fa, 0x8e, 0x07,
       0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2);
QS_IID(IID_ICoreWebView2PermissionRequestedEventHandler, 0x15e1c6a3, 0xc72a, 0x4df3, 0x91,
       0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd);
QS_IID(IID_ICoreWebView2WebResourceRequestedEventHandler, 0xab00b74c, 0x15f1, 0x4646, 0x80,
       0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71);
QS_IID(IID_ICoreWebView2AcceleratorKeyPressedEventHandler, 0xb29c7e28, 0xfa79, 0x41a8, 0x8e,
       0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2);
QS_IID(IID_ICoreWebView2NavigationCompletedEventHandler, 0xd33a35bf, 0x1c49, 0x4f98, 0x93, 0xab,
       0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c);

#undef QS_IID

}  // namespace wv2

namespace {

// The main thread joins a single-threaded apartment before main runs: WebView2 calls
// its handlers on the thread that created it, while that thread dispatches messages.
struct ComStartup {
  ComStartup() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
      char code[16];
      std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
      logLine(std::string("Warning: CoInitializeEx call failed: E=") + code);
    }
  }
} comStartup;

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
  if (!out) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *own)) {
    *out = self;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// The handler objects live as long as their Chromium, which lives until the process ends.
ULONG STDMETHODCALLTYPE addRef(HandlerObject*) { return 1; }
ULONG STDMETHODCALLTYPE release(HandlerObject*) { return 1; }

HRESULT STDMETHODCALLTYPE invokeEnv(HandlerObject* self, HRESULT hr,
                                    wv2::ICoreWebView2Environment* env) {
  return self->owner->EnvironmentCompleted(hr, env);
}
HRESULT STDMETHODCALLTYPE invokeController(HandlerObject* self, HRESULT hr,
                                           wv2::ICoreWebView2Controller* c) {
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
HRESULT STDMETHODCALLTYPE invokeAccelerator(
    HandlerObject* self, wv2::ICoreWebView2Controller* sender,
    wv2::ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  return self->owner->AcceleratorKeyPressed(sender, args);
}
HRESULT STDMETHODCALLTYPE invokeNavigation(HandlerObject* self, wv2::ICoreWebView2* sender,
                                           wv2::ICoreWebView2NavigationCompletedEventArgs* args) {
  return self->owner->NavigationCompleted(sender, args);
}

// The seven tables, constant-initialised before any code runs.
constexpr HandlerTable<HRESULT, wv2::ICoreWebView2Environment*> envTable{
    queryInterface<&wv2::IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>, addRef,
    release, invokeEnv};
constexpr HandlerTable<HRESULT, wv2::ICoreWebView2Controller*> controllerTable{
    queryInterface<&wv2::IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>, addRef,
    release, invokeController};
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs*>
    messageTable{queryInterface<&wv2::IID_ICoreWebView2WebMessageReceivedEventHandler>, addRef,
                 release, invokeMessage};
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2PermissionRequestedEventArgs*>
    permissionTable{queryInterface<&wv2::IID_ICoreWebView2PermissionRequestedEventHandler>,
                    addRef, release, invokePermission};
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs*>
    resourceTable{queryInterface<&wv2::IID_ICoreWebView2WebResourceRequestedEventHandler>,
                  addRef, release, invokeResource};
constexpr HandlerTable<wv2::ICoreWebView2Controller*,
                       wv2::ICoreWebView2AcceleratorKeyPressedEventArgs*>
    acceleratorTable{queryInterface<&wv2::IID_ICoreWebView2AcceleratorKeyPressedEventHandler>,
                     addRef, release, invokeAccelerator};
constexpr HandlerTable<wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationCompletedEventArgs*>
    navigationTable{queryInterface<&wv2::IID_ICoreWebView2NavigationCompletedEventHandler>,
                    addRef, release, invokeNavigation};

}  // namespace

Chromium::Chromium()
    : envCompleted{&envTable, this},
      controllerCompleted{&controllerTable, this},
      webMessageReceived{&messageTable, this},
      permissionRequested{&permissionTable, this},
      webResourceRequested{&resourceTable, this},
      acceleratorKeyPressed{&acceleratorTable, this},
      navigationCompleted{&navigationTable, this} {}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

Error hresultError(const char* call, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(hr));
  std::string text;
  wchar_t* buf = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf),
                             0, nullptr);
  if (len && buf) {
    while (len > 0 && (buf[len - 1] == L'\r' || buf[len - 1] == L'\n' || buf[len - 1] == L' '))
      buf[--len] = 0;
    text = narrow(buf);
  }
  if (buf) LocalFree(buf);
  std::string message = std::string(call) + " failed";
  if (!text.empty()) message += ": " + text;
  return Error::make(message + " (" + code + ")");
}

}  // namespace qs
