// quarro-studio.exe under Wine with a fake WebView2 runtime beside it: the window, the
// browser control host, the settings, the page's traffic and the failure paths.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <string>
#include <vector>

#include "../windows-window/run-studio.h"

namespace {

using qs::test::runStudio;
using qs::test::StudioRun;

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Each entry is the start of a line of the log, found in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& starts) {
  std::vector<std::string> all = lines(log);
  std::size_t at = 0;
  for (const std::string& s : starts) {
    std::size_t i = at;
    while (i < all.size() && all[i].rfind(s, 0) != 0) ++i;
    if (i == all.size()) {
      ADD_FAILURE() << "no line starting \"" << s << "\" after line " << at << " in:\n" << log;
      return;
    }
    at = i + 1;
  }
}

std::string lineStarting(const std::string& log, const std::string& start) {
  for (const std::string& l : lines(log))
    if (l.rfind(start, 0) == 0) return l;
  return {};
}

// A diagnostic line: local date and time, then the text.
bool hasDiagnostic(const std::string& stderrText, const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const std::string& l : lines(stderrText))
    if (std::regex_search(l, stamp) && l.substr(20).rfind(text, 0) == 0) return true;
  return false;
}

int floorHalf(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

constexpr char kInitScript[] = "window.external={invoke:s=>window.chrome.webview.postMessage(s)}";
constexpr char kGame[] = "0123456789abcdef0123456789abcdef";

TEST(EditorWindow, OpensThePageAndShutsDownWhenClosed) {
  StudioRun r = runStudio({}, L"page");
  ASSERT_FALSE(r.timedOut) << r.stderrText << r.log;
  EXPECT_EQ(r.exitCode, 0u) << r.stderrText;
  EXPECT_TRUE(r.boxes.empty()) << r.boxes.front();

  const std::wstring data = r.localAppData + L"\\Quarro Studio";
  EXPECT_TRUE(exists(data));
  EXPECT_TRUE(exists(data + L"\\WebView"));
  EXPECT_NE(r.log.find("userDataFolder=" + qs::test::utf8(data) + "\\WebView options=null"), std::string::npos)
      << r.log;
  // The main thread is a single-threaded apartment when the runtime is called.
  EXPECT_NE(r.log.find("browserFolder=<null>"), std::string::npos);
  EXPECT_NE(r.log.find("apartment=sta"), std::string::npos) << r.log;

  // The window: class, caption, style, centred (even off screen) at 1230 x 800 or as much
  // of it as the system allows on this screen.
  std::smatch m;
  std::string created = lineStarting(r.log, "CreateCoreWebView2Controller ");
  ASSERT_TRUE(std::regex_search(
      created, m,
      std::regex(
          R"(class=webview title=Quarro Studio rect=(-?\d+),(-?\d+),(\d+)x(\d+) style=([0-9a-f]+) visible=1 screen=(\d+)x(\d+))")))
      << created;
  int screenW = std::stoi(m[6]), screenH = std::stoi(m[7]);
  EXPECT_EQ(std::stoi(m[1]), floorHalf(screenW - 1230));
  EXPECT_EQ(std::stoi(m[2]), floorHalf(screenH - 800));
  EXPECT_EQ(std::stoi(m[3]), std::min(1230, GetSystemMetrics(SM_CXMAXTRACK)));
  EXPECT_EQ(std::stoi(m[4]), std::min(800, GetSystemMetrics(SM_CYMAXTRACK)));
  EXPECT_EQ(std::stoul(m[5], nullptr, 16) & 0xCF0000u, 0xCF0000u);

  expectInOrder(r.log, {
                           "GetAvailableCoreWebView2BrowserVersionString folder=<null>",
                           "CreateCoreWebView2EnvironmentWithOptions ",
                           "handler env own=ok unknown=ok other=refused",
                           "CreateCoreWebView2Controller ",
                           "handler controller own=ok unknown=ok other=refused",
                           "get_CoreWebView2",
                           "add_WebMessageReceived",
                           "add_PermissionRequested",
                           "add_WebResourceRequested",
                           "add_NavigationCompleted",
                           "add_AcceleratorKeyPressed",
                           // The window was activated before the controller existed.
                           "MoveFocus 0",
                           "controller completed",
                           std::string("AddScriptToExecuteOnDocumentCreated ") + kInitScript,
                           "put_Bounds 0,0,",
                           "get_Settings",
                           "Settings.QueryInterface Settings3 ok",
                           "put_AreBrowserAcceleratorKeysEnabled 0",
                           "put_AreDefaultContextMenusEnabled 0",
                           "put_AreDevToolsEnabled 0",
                           "Navigate http://127.0.0.1:",
                           "fetch status=200 page=studio",
                           "minmax min=680x460",
                           "put_State kind=6 state=1",
                           // The same request from another origin is refused.
                           "put_State kind=6 state=2",
                           "put_State kind=2 state=0",
                           "get_Request",
                           "Request.Release",
                           "NotifyParentWindowPositionChanged",
                           "moved window=40,30,900x700",
                           "frame pressed focus=window",
                           "deactivated focus=window",
                           "MoveFocus 0",
                           "activated focus=control",
                           "PostWebMessageAsString not json",
                           R"(PostWebMessageAsString {"id":7,"method":"ping","params":[1]})",
                           "ExecuteScript window._rpc[7].resolve(null); window._rpc[7] = undefined",
                       });
  // Every handler answers COM's identity rules; no slot the program must not call was hit.
  EXPECT_NE(r.log.find("handler message own=ok unknown=ok other=refused"), std::string::npos);
  EXPECT_EQ(r.log.find("unexpected"), std::string::npos) << r.log;
  // The settings object was given back once per reference taken.
  std::size_t releases = 0;
  for (const std::string& l : lines(r.log)) releases += l == "Settings.Release";
  EXPECT_EQ(releases, 2u);
  // The client area follows the window: 900 x 700 less the frame.
  RECT frame{0, 0, 0, 0};
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  EXPECT_NE(r.log.find("put_Bounds 0,0," + std::to_string(900 - (frame.right - frame.left)) + "x" +
                       std::to_string(700 - (frame.bottom - frame.top))),
            std::string::npos)
      << r.log;
  // Studio address: the server's random prefix.
  std::string nav = lineStarting(r.log, "Navigate ");
  EXPECT_TRUE(std::regex_match(nav, std::regex(R"(Navigate http://127\.0\.0\.1:\d+/[0-9a-f]{48}/)"))) << nav;
  EXPECT_TRUE(hasDiagnostic(r.stderrText, "invalid RPC message: ")) << r.stderrText;
}

// QUARRO_STUDIO_TRACE=1 (which every run here sets): the start-up stages on standard
// error in the order they pass, the page's through the trace script added after the
// window's own; a stage message never reaches the page's message handling.
TEST(EditorWindow, TracesTheStartUpStagesInOrder) {
  StudioRun r = runStudio({}, L"page");
  ASSERT_FALSE(r.timedOut) << r.stderrText << r.log;
  EXPECT_EQ(r.exitCode, 0u) << r.stderrText;
  std::vector<std::string> stages;
  static const std::regex line(R"(^quarro-studio: stage ([a-z-]+) at \d+\.\d{3}$)");
  for (const std::string& l : lines(r.stderrText)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) stages.push_back(m[1]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"data-folder-ready", "server-listening", "window-mapped",
                                              "page-requested", "modules-loaded", "first-frame"}))
      << r.stderrText;
  expectInOrder(r.log, {
                           std::string("AddScriptToExecuteOnDocumentCreated ") + kInitScript,
                           "AddScriptToExecuteOnDocumentCreated (()=>{const post=window.external.invoke;",
                           "Navigate http://127.0.0.1:",
                           R"(PostWebMessageAsString {"id":7,"method":"ping","params":[1]})",
                       });
  EXPECT_EQ(r.log.find("PostWebMessageAsString stage"), std::string::npos) << r.log;
  // Only the fake's own "not json" is refused as a call.
  std::size_t refused = 0;
  for (const std::string& l : lines(r.stderrText)) refused += l.find("invalid RPC message: ") != std::string::npos;
  EXPECT_EQ(refused, 1u) << r.stderrText;
  EXPECT_FALSE(std::regex_search(r.stderrText, std::regex("[0-9a-f]{48}"))) << r.stderrText;
}

// The page's process ends under the window: the stand-in page says the unsaved changes are
// kept, and its button loads the page's own address again (where the page offers them).
TEST(EditorWindow, EndedPageProcessShowsTheStandInPageAndReloadsThePage) {
  StudioRun r = runStudio({}, L"page,crash");
  ASSERT_FALSE(r.timedOut) << r.stderrText << r.log;
  EXPECT_EQ(r.exitCode, 0u) << r.stderrText;
  std::string first = lineStarting(r.log, "Navigate ");
  ASSERT_FALSE(first.empty()) << r.log;
  std::string page = lineStarting(r.log, "NavigateToString ");
  EXPECT_NE(page.find("<p>The editor stopped unexpectedly. Your unsaved changes are kept: reload the editor to "
                      "restore them.</p>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("postMessage('reload the editor')\">Reload the editor</button>"), std::string::npos) << page;
  expectInOrder(r.log, {"add_ProcessFailed", first, "NavigateToString ", first});
  std::size_t navigations = 0;
  for (const std::string& l : lines(r.log)) navigations += l.rfind("Navigate ", 0) == 0;
  EXPECT_EQ(navigations, 2u) << r.log;
  EXPECT_NE(r.stderrText.find("The page's process ended"), std::string::npos) << r.stderrText;
}

TEST(EditorWindow, StudioLinkOpensTheGame) {
  StudioRun r = runStudio({L"quarro-studio://game/" + std::wstring(kGame, kGame + 32)}, L"page");
  ASSERT_FALSE(r.timedOut) << r.stderrText << r.log;
  EXPECT_EQ(r.exitCode, 0u) << r.stderrText;
  std::string nav = lineStarting(r.log, "Navigate ");
  EXPECT_TRUE(std::regex_match(
      nav, std::regex(R"(Navigate http://127\.0\.0\.1:\d+/[0-9a-f]{48}/\?game=)" + std::string(kGame))))
      << nav;
  expectInOrder(r.log, {"Navigate ", "fetch status=200 page=studio", "ExecuteScript "});
}

TEST(EditorWindow, RuntimeWithoutSettings3StillOpens) {
  StudioRun r = runStudio({}, L"page,no-settings3");
  ASSERT_FALSE(r.timedOut) << r.stderrText << r.log;
  EXPECT_EQ(r.exitCode, 0u) << r.stderrText;
  EXPECT_EQ(r.log.find("put_AreBrowserAcceleratorKeysEnabled"), std::string::npos);
  expectInOrder(r.log, {"Settings.QueryInterface Settings3 refused", "put_AreDefaultContextMenusEnabled 0",
                        "put_AreDevToolsEnabled 0", "fetch status=200 page=studio", "ExecuteScript "});
}

TEST(EditorWindow, ClosedBeforeTheControlIsReady) {
  // The quit message ends the wait; the program ends without the missing web view.
  StudioRun r = runStudio({}, L"close-early");
  ASSERT_FALSE(r.timedOut) << r.stderrText << r.log;
  EXPECT_EQ(r.exitCode, 0u) << r.stderrText;
  EXPECT_TRUE(r.boxes.empty());
  EXPECT_NE(r.log.find("CreateCoreWebView2Controller "), std::string::npos) << r.stderrText << r.log;
  EXPECT_EQ(r.log.find("get_Settings"), std::string::npos);
  EXPECT_EQ(r.log.find("Navigate"), std::string::npos);
}

TEST(CommandLine, HelpEndsAtOnce) {
  const std::string usage = "Usage: quarro-studio.exe [--version | --help | quarro-studio://game/<Game id>]\n";
  struct {
    const char* name;
    std::wstring argument;
    bool withOutput;
    std::string printed;  // on standard output
    std::string box;      // or in a box
  } cases[] = {
      {"--help with an output", L"--help", true, usage, ""},
      {"-h with an output", L"-h", true, usage, ""},
      {"--help started from Explorer", L"--help", false, "", usage.substr(0, usage.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StudioRun r = runStudio({c.argument}, L"", true, c.withOutput);
    ASSERT_FALSE(r.timedOut) << r.stderrText;
    EXPECT_EQ(r.exitCode, 0u);
    if (c.withOutput) EXPECT_EQ(r.stderrText, c.printed);
    if (c.box.empty()) {
      EXPECT_TRUE(r.boxes.empty()) << r.boxes.front();
    } else {
      ASSERT_EQ(r.boxes.size(), 1u);
      EXPECT_EQ(r.boxes[0], c.box);
    }
    // Neither starts the studio: no data folder, no call to the runtime.
    EXPECT_FALSE(exists(r.localAppData + L"\\Quarro Studio"));
    EXPECT_EQ(r.log, "");
  }
}

struct Failure {
  const char* name;
  const wchar_t* switches;
  bool withRuntime;
  DWORD exitCode;
  const char* diagnostic;  // a diagnostic line that starts so, or null
  const char* box;         // the start of the one error box, or null for none
};

constexpr char kRuntimeMissing[] =
    "Install Microsoft Edge WebView2 Runtime to open Quarro Studio. You can download it at ";
constexpr char kLoaderMissing[] = "Quarro Studio needs WebView2Loader.dll beside quarro-studio.exe. See README.txt.";
constexpr char kWindowFailed[] =
    "Couldn't open the editor window. Check your installation of Microsoft Edge WebView2 Runtime.";

TEST(EditorWindow, FailuresEndWithTheirMessage) {
  const Failure cases[] = {
      {"no loader library", L"", false, 0, nullptr, kLoaderMissing},
      {"runtime not installed", L"version-missing", true, 0, nullptr, kRuntimeMissing},
      {"version query fails", L"version-fail", true, 0, nullptr, kRuntimeMissing},
      {"environment refused at once", L"env-refuse", true, 0, "Result: 80004005", kWindowFailed},
      {"environment fails", L"env-fail", true, 1, "Creating environment failed with 80004005", nullptr},
      {"controller fails", L"controller-fail", true, 1, "Creating controller failed with 80004005", nullptr},
      {"settings object refused", L"settings-fail", true, 1, "get_Settings failed", nullptr},
      {"context menu setting fails", L"contextmenus-fail", true, 1, "put_AreDefaultContextMenusEnabled failed",
       nullptr},
      {"developer tools setting fails", L"devtools-fail", true, 1, "put_AreDevToolsEnabled failed", nullptr},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    StudioRun r = runStudio({}, c.switches, c.withRuntime);
    ASSERT_FALSE(r.timedOut) << r.stderrText << r.log;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.stderrText;
    if (c.diagnostic) EXPECT_TRUE(hasDiagnostic(r.stderrText, c.diagnostic)) << r.stderrText;
    if (c.box) {
      ASSERT_EQ(r.boxes.size(), 1u) << r.stderrText;
      EXPECT_EQ(r.boxes[0].rfind(c.box, 0), 0u) << r.boxes[0];
    } else {
      EXPECT_TRUE(r.boxes.empty()) << r.boxes.front();
    }
    EXPECT_EQ(r.log.find("Navigate"), std::string::npos);
    EXPECT_EQ(r.log.find("unexpected"), std::string::npos) << r.log;
  }
}

}  // namespace
