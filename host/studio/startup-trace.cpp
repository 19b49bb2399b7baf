/*
 * Writes startup progress to stderr as single lines, but only when an environment variable
 * switches it on. Stages of the native side are stamped with the system clock, while stages
 * reported by the page arrive as text messages, are checked, and are printed in the same format. A
 * wrapper around the web view adds a line for each navigation and forwards every call to the view
 * it owns. With tracing off, no wrapper is made and no stage callback is handed out.
 */
#include "startup-trace.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace qs {

bool tracing() {
  // Read once, on the first call, so a later change to the environment has no effect; only the
  // exact value "1" counts.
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
    // The callback may be empty, and it gets the address before the page starts to load.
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

std::string stageTraceLine(std::string_view name, double epochMs) {
  // to_chars: GTK sets the user's locale, which may write a decimal comma.
  char ms[400];  // the largest double in fixed notation: 309 digits and ".000"
  auto done = std::to_chars(ms, ms + sizeof ms, epochMs, std::chars_format::fixed, 3);
  return "stage " + std::string(name) + " at " + std::string(ms, done.ec == std::errc() ? done.ptr : ms);
}

void traceStage(const char* name) {
  if (!tracing()) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  trace(stageTraceLine(name, std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 1000.0));
}

std::function<void(const char*)> stageTracer() {
  // An empty function when tracing is off: calling it would throw, so test it first.
  if (!tracing()) return nullptr;
  return traceStage;
}

// window.external.invoke is the window's own channel, defined by the script the window adds
// before this one; it is taken now so that the page cannot redirect the trace.
const char* const kPageTraceScript =
    "(()=>{const post=window.external.invoke;"
    "Object.defineProperty(window,\"quarroStudioTrace\",{value:Object.freeze(stage=>"
    "post(\"stage \"+stage+\" \"+(performance.timeOrigin+performance.now()).toFixed(3)))})})()";

// True means the message was a stage report and is used up, even if malformed and dropped; false
// leaves it for other handling.
bool takePageStage(const std::string& message) {
  constexpr std::string_view kLead = "stage ";
  std::string_view m = message;
  if (m.substr(0, kLead.size()) != kLead) return false;
  m.remove_prefix(kLead.size());
  const std::size_t space = m.find(' ');
  if (space == std::string_view::npos) return true;
  const std::string_view name = m.substr(0, space), time = m.substr(space + 1);
  if (name != kStageModulesLoaded && name != kStageFirstFrame) return true;
  double ms = 0;
  auto parsed = std::from_chars(time.data(), time.data() + time.size(), ms, std::chars_format::fixed);
  // The number must fill the whole text: "12.5x" and "1e3" stop early and are dropped. from_chars
  // also accepts "inf" and "nan", hence the isfinite test.
  if (time.empty() || parsed.ec != std::errc() || parsed.ptr != time.data() + time.size() || !std::isfinite(ms) ||
      ms <= 0)
    return true;
  trace(stageTraceLine(name, ms));
  return true;
}

std::unique_ptr<WebView> traced(std::unique_ptr<WebView> w, std::function<void(const std::string&)> address) {
  if (!w || !tracing()) return w;
  return std::make_unique<TracedWebView>(std::move(w), std::move(address));
}

}  // namespace qs
