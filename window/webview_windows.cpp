// The editor window on Windows: a Win32 top-level window whose client area is the
// WebView2 control, its window procedure and the thread's message loop.
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "chromium_windows.h"
#include "webview.h"

namespace qs {
namespace {

constexpr wchar_t kClassName[] = L"webview";

struct Size {
  LONG width = 0, height = 0;
};

// The window record. Records are never freed: the context table and late messages may
// reach them until the process ends.
struct webview {
  HWND hwnd = nullptr;
  DWORD mainthread = 0;
  Chromium browser;
  bool autofocus = false;
  std::function<void(const char*)> onStage;
  Size maxsz, minsz;
  std::mutex lock;  // guards dispatchq and bindings
  std::map<std::string, std::function<void(const std::string&)>> bindings;
  std::deque<std::function<void()>> dispatchq;

  bool CreateWithOptions(const std::wstring& title, unsigned width, unsigned height, unsigned iconResource,
                         bool centered);
  void Run();
  void SetSize(int width, int height, Hint hint);
  void Dispatch(std::function<void()> f);
};

// Window handle -> record, for the window procedure.
std::shared_mutex contextLock;
std::map<HWND, webview*> contextTable;

webview* lookup(HWND hwnd) {
  std::shared_lock<std::shared_mutex> read(contextLock);
  auto it = contextTable.find(hwnd);
  return it == contextTable.end() ? nullptr : it->second;
}

// Halves rounding towards minus infinity, so a window larger than the screen starts
// above and left of it.
int floorHalf(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

LRESULT CALLBACK wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  webview* w = lookup(hwnd);
  if (!w) return DefWindowProcW(hwnd, msg, wp, lp);  // still inside CreateWindowExW
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      w->browser.NotifyParentWindowPositionChanged();  // a failure changes nothing here
      return 0;
    case WM_SIZE:
      w->browser.Resize();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE && w->autofocus) w->browser.Focus();
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
      if (w->maxsz.width > 0 && w->maxsz.height > 0) {
        mmi->ptMaxSize = {w->maxsz.width, w->maxsz.height};
        mmi->ptMaxTrackSize = {w->maxsz.width, w->maxsz.height};
      }
      if (w->minsz.width > 0 && w->minsz.height > 0) mmi->ptMinTrackSize = {w->minsz.width, w->minsz.height};
      return 0;
    }
    case WM_NCLBUTTONDOWN:
      // A click on the frame takes focus from the control; the activation that follows
      // gives it back.
      SetFocus(hwnd);
      return DefWindowProcW(hwnd, msg, wp, lp);
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

bool webview::CreateWithOptions(const std::wstring& title, unsigned width, unsigned height, unsigned iconResource,
                                bool centered) {
  HINSTANCE module = nullptr;
  GetModuleHandleExW(0, nullptr, &module);
  auto icon = static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(iconResource), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = wndproc;
  wc.hInstance = module;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);  // a second window finds the class already there

  int cx = width ? static_cast<int>(width) : 640;
  int cy = height ? static_cast<int>(height) : 480;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (centered) {
    x = floorHalf(GetSystemMetrics(SM_CXSCREEN) - cx);
    y = floorHalf(GetSystemMetrics(SM_CYSCREEN) - cy);
  }
  hwnd = CreateWindowExW(0, kClassName, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, cx, cy, nullptr, nullptr, module,
                         nullptr);
  if (!hwnd) return false;
  {
    std::unique_lock<std::shared_mutex> write(contextLock);
    contextTable[hwnd] = this;
  }
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  if (onStage) onStage("window-mapped");
  SetFocus(hwnd);
  if (!browser.Embed(hwnd)) return false;
  browser.Resize();
  return true;
}

void webview::Run() {
  // The window may already be gone: closed while the control was still starting.
  if (!IsWindow(hwnd)) return;
  MSG msg;
  for (;;) {
    GetMessageW(&msg, nullptr, 0, 0);
    if (msg.message == WM_APP) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard<std::mutex> guard(lock);
        batch.swap(dispatchq);
      }
      for (auto& f : batch) f();
    }
    if (msg.message == WM_QUIT) return;
    HWND root = GetAncestor(msg.hwnd, GA_ROOT);
    if (IsDialogMessageW(root, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void webview::SetSize(int width, int height, Hint hint) {
  LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  if (hint == HintFixed)
    style &= ~static_cast<LONG_PTR>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  else
    style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  SetWindowLongPtrW(hwnd, GWL_STYLE, style);

  if (hint == HintMax) {
    maxsz = {width, height};
    return;
  }
  if (hint == HintMin) {
    minsz = {width, height};
    return;
  }
  RECT r{0, 0, width, height};
  AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
  SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  browser.Resize();
}

void webview::Dispatch(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> guard(lock);
    dispatchq.push_back(std::move(f));
  }
  PostThreadMessageW(mainthread, WM_APP, 0, 0);
}

// What main holds: a handle on a record that itself lives until the process ends.
class EditorWindow final : public WebView {
 public:
  explicit EditorWindow(webview* w) : w_(w) {}
  void Navigate(const std::string& url) override { w_->browser.Navigate(url); }
  void Run() override { w_->Run(); }
  void SetSize(int width, int height, Hint hint) override { w_->SetSize(width, height, hint); }
  void Destroy() override { PostMessageW(w_->hwnd, WM_CLOSE, 0, 0); }
  void Dispatch(std::function<void()> f) override { w_->Dispatch(std::move(f)); }
  void Eval(const std::string& script) override { w_->browser.Eval(script); }

 private:
  webview* w_;
};

// The settings step: failures end the process.
void applySettings(Chromium& browser, bool debug) {
  Result<wv2::ICoreWebView2Settings*> got = browser.GetSettings();
  if (got.err) fatal(got.err.message());
  wv2::ICoreWebView2Settings* settings = got.value;
  DisableBrowserAccelerators(settings);
  HRESULT hr = settings->put_AreDefaultContextMenusEnabled(debug ? TRUE : FALSE);
  if (FAILED(hr)) fatal(hresultError("put_AreDefaultContextMenusEnabled", hr).message());
  hr = settings->put_AreDevToolsEnabled(debug ? TRUE : FALSE);
  if (FAILED(hr)) fatal(hresultError("put_AreDevToolsEnabled", hr).message());
  settings->Release();
}

}  // namespace

std::unique_ptr<WebView> NewWithOptions(const EditorWindowOptions& options) {
  auto* w = new webview();  // lives until the process ends
  w->autofocus = options.autofocus;
  auto handle = std::make_unique<EditorWindow>(w);
  // The web-message handler gets a handle of its own, as long-lived as the record.
  auto* self = new EditorWindow(w);
  w->browser.MessageCallback = [self](const std::string& m) { msgcb(*self, m); };
  w->browser.TakeMessage = options.takeMessage;
  w->onStage = options.onStage;
  w->browser.DataPath = options.dataPath;
  w->browser.permissions[wv2::COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ] = wv2::COREWEBVIEW2_PERMISSION_STATE_ALLOW;
  w->mainthread = GetCurrentThreadId();
  if (!w->CreateWithOptions(widen(options.title), options.width, options.height, options.iconResource,
                            options.centered))
    return nullptr;
  if (w->browser.Ready()) {
    if (!options.traceScript.empty()) w->browser.Init(options.traceScript);
    applySettings(w->browser, options.debug);
  }
  return handle;
}

}  // namespace qs
