// The web-message handler of the window, with a window that records what it is asked.
#include "webview.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

class RecordingWindow : public qs::WebView {
 public:
  void Navigate(const std::string&) override {}
  void Run() override {}
  void SetSize(int, int, qs::Hint) override {}
  void Destroy() override {}
  void Dispatch(std::function<void()> f) override { queued.push_back(std::move(f)); }
  void Eval(const std::string& script) override { evaluated.push_back(script); }
  std::vector<std::function<void()>> queued;
  std::vector<std::string> evaluated;
};

// Standard error of `f`, through a temporary file.
template <class F>
std::string stderrOf(F f) {
  std::fflush(stderr);
  // TMPDIR (Windows: the user's temporary folder), not a fixed /tmp.
  std::string path = (std::filesystem::temp_directory_path() / "qs-stderr-XXXXXX").string();
  int fd = mkstemp(path.data());
  int saved = dup(2);
  dup2(fd, 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::stringstream text;
  {
    std::ifstream in(path);
    text << in.rdbuf();
  }  // closed first: Windows removes no open file
  unlink(path.c_str());
  return text.str();
}

TEST(WebMessage, CallIsAnsweredWithNullOnTheWindowThread) {
  RecordingWindow w;
  qs::msgcb(w, R"({"id": 42, "method": "anything", "params": [1, "x", null]})");
  ASSERT_EQ(w.queued.size(), 1u);
  EXPECT_TRUE(w.evaluated.empty());  // not before the queued function runs
  w.queued[0]();
  ASSERT_EQ(w.evaluated.size(), 1u);
  EXPECT_EQ(w.evaluated[0], "window._rpc[42].resolve(null); window._rpc[42] = undefined");
}

TEST(WebMessage, CallWithoutParamsOrWithNegativeId) {
  RecordingWindow w;
  qs::msgcb(w, R"({"id": -3, "method": "m"})");
  ASSERT_EQ(w.queued.size(), 1u);
  w.queued[0]();
  EXPECT_EQ(w.evaluated.at(0), "window._rpc[-3].resolve(null); window._rpc[-3] = undefined");
}

TEST(WebMessage, NonCallsAreDroppedWithADiagnosticLine) {
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      "null",
      R"({"method": "m"})",
      R"({"id": "7", "method": "m"})",
      R"({"id": 1.5, "method": "m"})",
      R"({"id": 1, "method": 3})",
      R"({"id": 1, "method": "m", "params": {}})",
      R"({"id": 18446744073709551615, "method": "m"})",
      "{\"id\": 1, \"method\": \"\xff\"}",
      R"({"id": 1, "method": "m")",
  };
  for (const char* message : bad) {
    RecordingWindow w;
    std::string err = stderrOf([&] { qs::msgcb(w, message); });
    EXPECT_TRUE(w.queued.empty()) << message;
    // "YYYY/MM/DD hh:mm:ss invalid RPC message: ..."
    EXPECT_NE(err.find(" invalid RPC message: "), std::string::npos) << message << " -> " << err;
    EXPECT_EQ(err.find('/'), 4u) << err;
    EXPECT_EQ(err.back(), '\n');
  }
}

}  // namespace
