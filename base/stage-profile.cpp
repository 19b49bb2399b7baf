/*
 * Collects stage timestamps through a thread-local pointer and folds finished requests into
 * process-wide totals. A thread installs its Marks with setCurrent, mark fills them without a
 * lock, and record turns them into step durations under the mutex that report also takes. Each
 * sample is kept, so the totals grow with the number of recorded requests.
 */
#include "stage-profile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace qs::stages {
namespace {

std::atomic<bool> on{false};
// Not owned: the Marks must stay alive until the thread sets another pointer or null.
thread_local Marks* here = nullptr;

// Indexed by Stage, so the order must follow the enum.
constexpr const char* kNames[kCount] = {"read",      "parsed", "gated",   "handlerStart", "send", "upstreamReady",
                                        "firstByte", "headIn", "relayed", "finished",     "done"};

struct Totals {
  std::mutex mu;
  std::array<std::vector<double>, kCount> steps;
  std::vector<double> total;
  std::size_t requests = 0;
  std::size_t newUpstreamConnections = 0;
};

Totals& totals() {
  static Totals t;
  return t;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts xs in place and picks one sample without interpolating: of 10 samples, 0.5 takes index 5
// and 0.9 index 9. The min keeps q = 1 inside the vector.
double quantile(std::vector<double>& xs, double q) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, static_cast<std::size_t>(q * static_cast<double>(xs.size())))];
}

}  // namespace

void enable() { on.store(true, std::memory_order_relaxed); }
bool enabled() { return on.load(std::memory_order_relaxed); }

void setCurrent(Marks* marks) { here = marks; }
Marks* current() { return enabled() ? here : nullptr; }

void mark(Stage s, Clock::time_point t) {
  if (Marks* m = current()) m->at[s] = t;
}

void markNewUpstreamConnection() {
  if (Marks* m = current()) m->newUpstreamConnection = true;
}

void record(const Marks& m) {
  if (!enabled() || m.at[Read] == Clock::time_point{}) return;
  Totals& t = totals();
  std::lock_guard lock(t.mu);
  ++t.requests;
  if (m.newUpstreamConnection) ++t.newUpstreamConnections;
  Clock::time_point prev = m.at[Read], last = prev;
  for (int s = Read + 1; s < kCount; ++s) {
    // An unset stage adds no sample and leaves prev alone, so the next step spans the gap: Read at
    // 0 ms, Parsed at 2, Gated unset and HandlerStart at 5 give HandlerStart a step of 3.
    if (m.at[s] == Clock::time_point{}) continue;
    t.steps[s].push_back(ms(m.at[s] - prev));
    prev = last = m.at[s];
  }
  t.total.push_back(ms(last - m.at[Read]));
}

std::string report() {
  Totals& t = totals();
  std::lock_guard lock(t.mu);
  std::string out = "{\"requests\":" + std::to_string(t.requests) +
                    ",\"newUpstreamConnections\":" + std::to_string(t.newUpstreamConnections) + ",\"stepsMs\":{";
  char buf[128];
  bool first = true;
  for (int s = Read + 1; s < kCount; ++s) {
    auto& xs = t.steps[s];
    if (xs.empty()) continue;
    std::snprintf(buf, sizeof buf, "%s\"%s\":{\"median\":%.4f,\"p90\":%.4f}", first ? "" : ",", kNames[s],
                  quantile(xs, 0.5), quantile(xs, 0.9));
    out += buf;
    first = false;
  }
  std::snprintf(buf, sizeof buf, "},\"totalMs\":{\"median\":%.4f,\"p90\":%.4f}}", quantile(t.total, 0.5),
                quantile(t.total, 0.9));
  return out + buf;
}

}  // namespace qs::stages
