// The start-up order and shutdown order with a fake platform, window and studio.
#include "startup.h"
#include "startup-trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;

// Both the studio link and the page's ?game= query are expected to carry these same 32 hex digits.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kUrl = "http://127.0.0.1:4000/" + std::string(48, 'b') + "/";

// Each text is different, so a "box" line in the log shows which message was chosen. The values
// are set by position and must follow the member order of StartupMessages.
const qs::StartupMessages kTexts{"runtime missing", "folder missing", "window failed", "link failed", "loader missing"};

// Everything the fakes are asked to do, in order.
using Log = std::vector<std::string>;

// Writes its calls to the log shared by all the fakes, so one list shows the order across window,
// studio and platform. The log is held by reference and must outlive the window.
class FakeWindow : public qs::WebView {
 public:
  explicit FakeWindow(Log& log) : log_(log) {}
  void Navigate(const std::string& url) override { log_.push_back("navigate " + url); }
  void Run() override { log_.push_back("run"); }
  void SetSize(int w, int h, qs::Hint hint) override {
    // The hint is logged as its enumerator's number, so the expected "hint 2" depends on the
    // values in qs::Hint.
    log_.push_back("size " + std::to_string(w) + "x" + std::to_string(h) + " hint " + std::to_string(hint));
  }
  void Destroy() override { log_.push_back("destroy"); }
  // Runs f before returning, so anything it logs lands at the point of the call.
  void Dispatch(std::function<void()> f) override { f(); }
  void Eval(const std::string&) override {}

 private:
  Log& log_;
};

// The destructor logs nothing, so a "close" line proves that close() was called and the studio was
// not merely destroyed.
class FakeStudio : public qs::Studio {
 public:
  explicit FakeStudio(Log& log) : log_(log) { url = kUrl; }
  void close() override { log_.push_back("close"); }

 private:
  Log& log_;
};

// What the fakes answer. The defaults describe a start-up that succeeds, so a case sets only the
// field it is about.
struct Fakes {
  qs::Result<std::string> version = std::string("2.50.6");
  std::string userFolder = "/home/u/.local/share";
  char separator = '/';
  bool studioFails = false;
  bool windowFails = false;
  bool linkFails = false;
};

class FakePlatform : public qs::Platform {
 public:
  FakePlatform(Fakes s, Log& log) : s_(std::move(s)), log_(log) {}
  char separator() const override { return s_.separator; }
  const qs::StartupMessages& messages() const override { return kTexts; }
  qs::Result<std::string> GetInstalledVersion() override {
    log_.push_back("version");
    return s_.version;
  }
  std::string userFolder() override {
    log_.push_back("user folder");
    return s_.userFolder;
  }
  void showError(const std::string& message) override { log_.push_back("box " + message); }
  // The options are stored and "window" is logged before the failure check, so a failed window
  // still leaves both behind. Failure is a null pointer.
  std::unique_ptr<qs::WebView> NewWithOptions(const qs::EditorWindowOptions& o) override {
    options = o;
    log_.push_back("window");
    if (s_.windowFails) return nullptr;
    return std::make_unique<FakeWindow>(log_);
  }
  qs::Error registerLink() override {
    log_.push_back("register");
    return s_.linkFails ? qs::Error::make("refused") : qs::Error{};
  }
  qs::EditorWindowOptions options;

 private:
  Fakes s_;
  Log& log_;
};

// Runs one whole start-up against the fakes and returns what they logged. The log is declared
// first because the platform, the window and the studio all hold references to it.
Log run(const Fakes& setup, const std::vector<std::string>& arguments, qs::EditorWindowOptions* options = nullptr) {
  Log log;
  FakePlatform platform(setup, log);
  int status = qs::runStudio(arguments, platform, [&](const std::string& folder) {
    log.push_back("open " + folder);
    // Unlike the other failures, this error's own text is expected in the box, after "Couldn't
    // start Quarro Studio."
    if (setup.studioFails)
      return qs::Result<std::unique_ptr<qs::Studio>>(qs::Error::make("mkdir /x: Permission denied"));
    return qs::Result<std::unique_ptr<qs::Studio>>(std::make_unique<FakeStudio>(log));
  });
  // The status is 0 for every setup, even when start-up stopped at an error box; failures show
  // only in the log.
  EXPECT_EQ(status, 0);
  // Still default values if start-up ended before a window was asked for.
  if (options) *options = platform.options;
  return log;
}

const std::string kFolder = "/home/u/.local/share/Quarro Studio";

// Start-up ends at the first failed step, except for link registration, which shows a box and goes
// on. Once the studio is open, "close" is expected even when no window could be made, and after a
// normal run the window is destroyed before the studio closes.
TEST(Startup, EachStepInOrder) {
  Fakes versionError;
  versionError.version = qs::Error::make("GetAvailableCoreWebView2BrowserVersionString returned HRESULT 0x80004005");
  Fakes noLoader;
  // Also a failed version check, but the wrapped error is of kind missing, and the box is then
  // "loader missing" instead of "runtime missing".
  noLoader.version = qs::Error::wrap("Unable to load WebView2Loader.dll from disk: not found -- or from memory: ",
                                     qs::Error::make(qs::ErrorKind::missing, "no image"));
  Fakes versionEmpty;
  // A successful answer with an empty version counts as no runtime.
  versionEmpty.version = std::string();
  Fakes noFolder;
  noFolder.userFolder = "";
  Fakes studioFails;
  studioFails.studioFails = true;
  Fakes windowFails;
  windowFails.windowFails = true;
  Fakes linkFails;
  linkFails.linkFails = true;

  const std::string size = "size 680x460 hint 2";
  struct {
    const char* name;
    Fakes setup;
    // A studio link is used only as the sole argument: followed by "more", it is ignored and the
    // page opens without ?game=.
    std::vector<std::string> arguments;
    Log expected;
  } cases[] = {
      {"runtime check fails", versionError, {}, {"version", "box runtime missing"}},
      {"no loader library to ask", noLoader, {}, {"version", "box loader missing"}},
      {"runtime version empty", versionEmpty, {}, {"version", "box runtime missing"}},
      {"no user folder", noFolder, {}, {"version", "user folder", "box folder missing"}},
      {"studio fails",
       studioFails,
       {},
       {"version", "user folder", "open " + kFolder, "box Couldn't start Quarro Studio. mkdir /x: Permission denied"}},
      {"window fails",
       windowFails,
       {},
       {"version", "user folder", "open " + kFolder, "window", "box window failed", "close"}},
      {"link registration fails and start-up goes on",
       linkFails,
       {},
       {"version", "user folder", "open " + kFolder, "window", size, "register", "box link failed", "navigate " + kUrl,
        "run", "destroy", "close"}},
      {"no argument",
       Fakes{},
       {},
       {"version", "user folder", "open " + kFolder, "window", size, "register", "navigate " + kUrl, "run", "destroy",
        "close"}},
      {"studio link",
       Fakes{},
       {"quarro-studio://game/" + kId},
       {"version", "user folder", "open " + kFolder, "window", size, "register", "navigate " + kUrl + "?game=" + kId,
        "run", "destroy", "close"}},
      {"studio link and another argument",
       Fakes{},
       {"quarro-studio://game/" + kId, "more"},
       {"version", "user folder", "open " + kFolder, "window", size, "register", "navigate " + kUrl, "run", "destroy",
        "close"}},
  };
  // The match covers length as well as order, so an extra call fails a case just as a missing one
  // does.
  for (const auto& c : cases) EXPECT_THAT(run(c.setup, c.arguments), ElementsAreArray(c.expected)) << c.name;
}

TEST(Startup, WindowOptions) {
  qs::EditorWindowOptions o;
  run(Fakes{}, {}, &o);
  EXPECT_FALSE(o.debug);
  EXPECT_EQ(o.dataPath, kFolder + "/WebView");
  EXPECT_TRUE(o.autofocus);
  EXPECT_EQ(o.title, "Quarro Studio");
  EXPECT_EQ(o.width, 1230u);
  EXPECT_EQ(o.height, 800u);
  EXPECT_EQ(o.iconResource, 2u);
  EXPECT_TRUE(o.centered);
}

// The user folder here already ends in a backslash, and the joined path must not double it.
TEST(Startup, DataFolderUsesThePlatformSeparator) {
  Fakes windows;
  windows.separator = '\\';
  windows.userFolder = "C:\\Users\\u\\AppData\\Local\\";
  qs::EditorWindowOptions o;
  Log log = run(windows, {}, &o);
  // Entry 2 follows "version" and "user folder".
  EXPECT_EQ(log.at(2), "open C:\\Users\\u\\AppData\\Local\\Quarro Studio");
  EXPECT_EQ(o.dataPath, "C:\\Users\\u\\AppData\\Local\\Quarro Studio\\WebView");
}

// Joining also tidies the base: repeated separators shrink to one, "." goes and ".." removes the
// part before it, so "/a/./b/../c" with "d" gives "/a/c/d". A ".." at the root is dropped, but one
// leading a relative path stays. With a backslash separator, forward slashes are converted and the
// two leading backslashes of a share are kept, whereas "//data" becomes "/data".
TEST(Startup, JoinPath) {
  struct {
    std::string base, name;
    char sep;
    std::string joined;
  } cases[] = {
      {"/home/u/.local/share", "Quarro Studio", '/', "/home/u/.local/share/Quarro Studio"},
      {"/home/u/.local/share/", "Quarro Studio", '/', "/home/u/.local/share/Quarro Studio"},
      {"//data///x//", "Quarro Studio", '/', "/data/x/Quarro Studio"},
      {"/a/./b/../c", "d", '/', "/a/c/d"},
      {"/../x", "d", '/', "/x/d"},
      {"/", "d", '/', "/d"},
      {"rel/dir", "d", '/', "rel/dir/d"},
      {"../up", "d", '/', "../up/d"},
      {"a\\b", "d", '/', "a\\b/d"},  // '\' is an ordinary character on Linux
      {"C:\\Users\\u\\AppData\\Local", "Quarro Studio", '\\', "C:\\Users\\u\\AppData\\Local\\Quarro Studio"},
      {"C:\\Users\\u\\\\AppData\\Local\\\\", "Quarro Studio", '\\', "C:\\Users\\u\\AppData\\Local\\Quarro Studio"},
      {"C:/Users/u/AppData/Local/", "Quarro Studio", '\\', "C:\\Users\\u\\AppData\\Local\\Quarro Studio"},
      {"C:\\..\\x", "d", '\\', "C:\\x\\d"},
      {"\\\\server\\share\\home\\", "d", '\\', "\\\\server\\share\\home\\d"},
  };
  for (const auto& c : cases) EXPECT_EQ(qs::joinPath(c.base, c.name, c.sep), c.joined) << c.base << " + " << c.name;
}

}  // namespace

namespace {

// The traced page line names the port and a Game query, never the secret prefix.
TEST(StartupTrace, PageLineNamesThePortAndQueryOnly) {
  const std::string prefix = std::string(48, 'b');
  // A bare "?" still counts as a query, while a URL without a port, or an empty one, gives "?" in
  // the port's place.
  struct Case {
    std::string url, line;
  } cases[] = {
      {kUrl, "page on port 4000"},
      {kUrl + "?game=" + kId, "page on port 4000 and query ?game=" + kId},
      {"http://127.0.0.1:65535/" + prefix + "/?", "page on port 65535 and query ?"},
      {"http://127.0.0.1/" + prefix + "/", "page on port ?"},
      {"", "page on port ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(qs::pageTraceLine(c.url), c.line);
  }
}

}  // namespace
