// The editor window: a native top-level window whose client area is the browser control.
// One implementation per platform (webview_linux.cpp, webview_windows.cpp); the start-up
// logic sees only this interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "error.h"

namespace qs {

struct EditorWindowOptions {
  bool debug = false;      // developer tools and the default context menu
  std::string dataPath;    // the browser control's own data folder
  bool autofocus = false;  // activating the window focuses the page
  std::string title;
  unsigned width = 0;  // initial outer size; 0 picks 640 × 480
  unsigned height = 0;
  unsigned iconResource = 0;  // icon resource id (Windows); the Linux window uses its own icon
  bool centered = false;      // centred on the primary screen
  // Linux: the icon artwork as PNG bytes, scaled to the icon sizes; empty for none.
  std::string iconPng;
  // Linux: a user style sheet added to each page (its !important rules beat the page's own).
  std::string userStyle;
  // Linux, window tests only: a script added to each page when its document has loaded,
  // and a receiver that sees every message the page posts before it is handled.
  std::string testScript;
  std::function<void(const std::string&)> onMessage;
  // With the start-up trace on (both platforms): a script added to each page before the
  // page's own scripts, a filter that sees each page message first and returns true for
  // one it took (it then goes no further), and the window's own stage ("window-mapped",
  // when the window is first shown on screen).
  std::string traceScript;
  std::function<bool(const std::string&)> takeMessage;
  std::function<void(const char*)> onStage;
};

// The size hint of SetSize.
enum Hint : int {
  HintNone = 0,   // set the size
  HintFixed = 1,  // set the size and forbid resizing
  HintMin = 2,    // minimum outer size
  HintMax = 3,    // maximum outer size
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual void Navigate(const std::string& url) = 0;
  // Returns when the window has closed.
  virtual void Run() = 0;
  virtual void SetSize(int width, int height, Hint hint) = 0;
  // Closes the window if it still exists; harmless after a normal close.
  virtual void Destroy() = 0;
  // Callable from any thread; `f` runs on the window's thread inside Run().
  virtual void Dispatch(std::function<void()> f) = 0;
  virtual void Eval(const std::string& script) = 0;
};

// The window, shown and with its browser control ready, or null when either was not made.
std::unique_ptr<WebView> NewWithOptions(const EditorWindowOptions& options);

// ---- Shared by the platform windows (webview.cpp) ----

// One diagnostic line on standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 ").
void logLine(const std::string& text);
// logLine, then the process ends with exit status 1.
[[noreturn]] void fatal(const std::string& text);

// The window's handler of web messages from the page. A call ({"id": integer,
// "method": text, "params": [...]}) is answered with null through `window.Dispatch` and
// `window.Eval` (no method is bound); any other text is dropped with a diagnostic line.
void msgcb(WebView& window, const std::string& message);

// The script that answers call `id` with null.
std::string rpcResolveNullScript(long long id);

}  // namespace qs
