// Per-request stage timestamps, for finding where a request's time goes. Off unless the
// process turns them on once at start; while off, every call costs one relaxed load.
#pragma once

#include <array>
#include <chrono>
#include <string>

namespace qs::stages {

using Clock = std::chrono::steady_clock;

// In the order a proxied call passes them. A stage a request never reaches stays unset.
enum Stage : int {
  Read,           // the request's first bytes arrived
  Parsed,         // its head is parsed
  Gated,          // the router has decided
  HandlerStart,   // the handler runs on its own thread
  Send,           // the upstream exchange begins
  UpstreamReady,  // an upstream connection is ready (new or reused)
  FirstByte,      // the upstream answer's first byte arrived
  HeadIn,         // the upstream answer's head is parsed
  Relayed,        // its body is copied to the page
  Finished,       // the page's answer is written completely
  Done,           // the connection is ready for its next request
  kCount
};

struct Marks {
  std::array<Clock::time_point, kCount> at{};
  bool newUpstreamConnection = false;
  void clear() { *this = Marks{}; }
};

void enable();
bool enabled();

// The marks of the request the calling thread works on (null: none).
void setCurrent(Marks* marks);
Marks* current();

// Sets a stage of the current request, when enabled and there is one.
void mark(Stage s, Clock::time_point t = Clock::now());
void markNewUpstreamConnection();

// Adds a finished request to the totals.
void record(const Marks& marks);
// The totals as JSON: per stage, the median and 90th percentile in milliseconds of the
// step from the previous stage that was set.
std::string report();

}  // namespace qs::stages
