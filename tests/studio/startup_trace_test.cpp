// The start-up stage trace: the stage lines, and what the host accepts as a stage from the
// page (which only traces known page stages with a sound time, and never echoes the page's
// own text).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "startup-trace.h"

namespace {

// Tracing is read once from the environment: switch it on before any test asks.
const bool kTracing = [] {
#ifdef _WIN32
  _putenv_s("QUARRO_STUDIO_TRACE", "1");
#else
  setenv("QUARRO_STUDIO_TRACE", "1", 1);
#endif
  return true;
}();

std::string stderrOf(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(StartupStages, LineHasTheNameAndMillisecondsWithAPoint) {
  struct Case {
    const char* name;
    double ms;
    const char* line;
  } cases[] = {
      {"first-frame", 1765805123456.789, "stage first-frame at 1765805123456.789"},
      {"data-folder-ready", 1765805123456.0, "stage data-folder-ready at 1765805123456.000"},
      {"window-mapped", 0.5, "stage window-mapped at 0.500"},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::stageTraceLine(c.name, c.ms), c.line);
}

TEST(StartupStages, TracedWithTheTimeNow) {
  ASSERT_TRUE(kTracing && qs::tracing());
  ASSERT_NE(qs::stageTracer(), nullptr);
  // The same clock as the tracer's: time() may lag it by a clock tick, across a second's end.
  const auto msNow = [] {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double before = std::floor(msNow());
  std::string out = stderrOf([] { qs::stageTracer()(qs::kStageServerListening); });
  const double after = std::ceil(msNow());
  const std::string lead = "quarro-studio: stage server-listening at ";
  ASSERT_EQ(out.rfind(lead, 0), 0u) << out;
  ASSERT_EQ(out.back(), '\n');
  double at = std::stod(out.substr(lead.size()));
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
}

TEST(StartupStages, PageMessages) {
  struct Case {
    std::string message;
    bool taken;
    std::string traced;  // what reaches standard error
  } cases[] = {
      {"stage modules-loaded 1765805123456.789", true, "quarro-studio: stage modules-loaded at 1765805123456.789\n"},
      {"stage first-frame 1765805123457", true, "quarro-studio: stage first-frame at 1765805123457.000\n"},
      // Of the stage form but not sound: taken, and dropped without a word.
      {"stage window-mapped 1765805123456.789", true, ""},  // a host stage is not the page's to report
      {"stage first-frame", true, ""},
      {"stage first-frame ", true, ""},
      {"stage first-frame abc", true, ""},
      {"stage first-frame -5", true, ""},
      {"stage first-frame 0", true, ""},
      {"stage first-frame 1e400", true, ""},
      {"stage first-frame 12 quarro-studio: page on port 1", true, ""},
      {"stage first-frame 12\nquarro-studio: forged", true, ""},
      {"stage first-frame\n 12", true, ""},
      {"stage " + std::string(100000, 'x'), true, ""},
      // Everything else goes on to the window's message handler.
      {R"({"id":1,"method":"ping","params":[]})", false, ""},
      {"stagefirst-frame 12", false, ""},
      {"Stage first-frame 12", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    bool taken = false;
    std::string out = stderrOf([&] { taken = qs::takePageStage(c.message); });
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(out, c.traced);
  }
  // The largest times still make one whole line.
  std::string out = stderrOf([] { qs::takePageStage("stage first-frame 1" + std::string(308, '0')); });
  EXPECT_TRUE(std::regex_match(out, std::regex("quarro-studio: stage first-frame at 1[0-9]{308}\\.000\n"))) << out;
}

}  // namespace
