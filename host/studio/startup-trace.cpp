#include "startup-trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace qs {

bool tracing() {
  static const bool on = [] {
    const char* v = std::getenv("QUARRO_STUDIO_TRACE");
    return v && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void trace(const std::string& line) {
  if (!tracing()) return;
  std::fprintf(stderr, "quarro-studio: %s\n", line.c_str());
  std::fflush(stderr);
}

namespace {

class TracedWebView final : public WebView {
 public:
  explicit TracedWebView(std::unique_ptr<WebView> w) : w_(std::move(w)) {}
  void Navigate(const std::string& url) override {
    trace("page " + url);
    w_->Navigate(url);
  }
  void Run() override { w_->Run(); }
  void SetSize(int width, int height, Hint hint) override { w_->SetSize(width, height, hint); }
  void Destroy() override { w_->Destroy(); }
  void Dispatch(std::function<void()> f) override { w_->Dispatch(std::move(f)); }
  void Eval(const std::string& script) override { w_->Eval(script); }

 private:
  std::unique_ptr<WebView> w_;
};

}  // namespace

std::unique_ptr<WebView> traced(std::unique_ptr<WebView> w) {
  if (!w || !tracing()) return w;
  return std::make_unique<TracedWebView>(std::move(w));
}

}  // namespace qs
