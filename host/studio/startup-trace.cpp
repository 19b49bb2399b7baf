#include "startup-trace.h"

#include <algorithm>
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
  TracedWebView(std::unique_ptr<WebView> w, std::function<void(const std::string&)> address)
      : w_(std::move(w)), address_(std::move(address)) {}
  void Navigate(const std::string& url) override {
    trace(pageTraceLine(url));
    if (address_) address_(url);
    w_->Navigate(url);
  }
  void Run() override { w_->Run(); }
  void SetSize(int width, int height, Hint hint) override { w_->SetSize(width, height, hint); }
  void Destroy() override { w_->Destroy(); }
  void Dispatch(std::function<void()> f) override { w_->Dispatch(std::move(f)); }
  void Eval(const std::string& script) override { w_->Eval(script); }

 private:
  std::unique_ptr<WebView> w_;
  std::function<void(const std::string&)> address_;
};

}  // namespace

std::string pageTraceLine(const std::string& url) {
  const std::size_t hostStart = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
  const std::size_t hostEnd = std::min(url.find('/', hostStart), url.size());
  const std::size_t colon = url.rfind(':', hostEnd);
  std::string port = colon != std::string::npos && colon >= hostStart ? url.substr(colon + 1, hostEnd - colon - 1) : "";
  std::string line = "page on port " + (port.empty() ? "?" : port);
  if (std::size_t q = url.find('?', hostEnd); q != std::string::npos) line += " and query " + url.substr(q);
  return line;
}

std::unique_ptr<WebView> traced(std::unique_ptr<WebView> w, std::function<void(const std::string&)> address) {
  if (!w || !tracing()) return w;
  return std::make_unique<TracedWebView>(std::move(w), std::move(address));
}

}  // namespace qs
