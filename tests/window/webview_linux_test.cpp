// The real GTK window with its WebKitGTK view, on the display in DISPLAY or on an Xvfb
// display started for these tests.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <thread>

#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include "webview.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder under TMPDIR (else /tmp) made from `name` + "XXXXXX".
std::string madeTempDir(const std::string& name) {
  std::string tmpl = (fs::temp_directory_path() / (name + "XXXXXX")).string();
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Removes `dir`, retrying for a while: the web processes may still be writing into it.
void removeWhenDone(const fs::path& dir) {
  for (int i = 0; i < 50; ++i) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec && !fs::exists(dir)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// WebKitGTK, GTK and Mesa keep caches and data under the home and XDG folders: those are
// a temporary folder for this program, removed at its end. Mesa's shader cache follows
// XDG_CACHE_HOME, else the password file's home folder, never HOME.
class TemporaryHome : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = madeTempDir("qs-window-home-");
    ASSERT_FALSE(root_.empty());
    setenv("HOME", root_.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);
    setenv("XDG_CACHE_HOME", (root_ + "/.cache").c_str(), 1);
  }
  void TearDown() override { removeWhenDone(root_); }

 private:
  std::string root_;
};

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    if (d && *d) return;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

// Standard error goes to a file that the test reads while the main loop turns.
class StderrFile {
 public:
  StderrFile() {
    std::fflush(stderr);
    std::string tmpl = (fs::temp_directory_path() / "qs-window-stderr-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::ifstream in(path_);
    std::cerr << in.rdbuf();  // keep it visible in the test log
    unlink(path_.c_str());
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Turns the GTK main loop until `done` holds; false after a generous limit (a hang guard,
// not a timing assertion).
template <class Pred>
bool pumpUntil(Pred done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dir = madeTempDir("qs-window-");
  }
  void TearDown() override { removeWhenDone(dir); }

  std::unique_ptr<qs::WebView> open(bool autofocus = true, bool debug = false) {
    qs::EditorWindowOptions o;
    o.dataPath = (dir / "WebView").string();
    o.autofocus = autofocus;
    o.debug = debug;
    o.title = "Window test";
    o.width = 500;
    o.height = 400;
    o.centered = true;
    return qs::NewWithOptions(o);
  }

  // A page in a file (a secure context) whose script reports through invalid calls,
  // which the window logs with their "id".
  std::string page(const std::string& script) {
    fs::path p = dir / "page.html";
    std::ofstream(p) << "<!doctype html><title>t</title><script>\n"
                        "function report(t) { window.external.invoke(JSON.stringify({id: t})); }\n"
                     << script << "\n</script>";
    return "file://" + p.string();
  }

  static std::string reported(const std::string& what) {
    return "invalid RPC message: \"id\" is not an integer: \"" + what + "\"";
  }

  fs::path dir;
};

TEST_F(Window, PageCallIsAnsweredWithNull) {
  StderrFile err;
  auto w = open();
  ASSERT_TRUE(w);
  w->Navigate(
      page("window._rpc = {7: {resolve: v => setTimeout(() =>\n"
           "  report('resolved ' + JSON.stringify(v) + ' ' + typeof window._rpc[7]))}};\n"
           "window.external.invoke(JSON.stringify({id: 7, method: 'anything', params: [1]}));"));
  EXPECT_TRUE(pumpUntil([&] { return err.text().find(reported("resolved null undefined")) != std::string::npos; }))
      << err.text();
  w->Destroy();
}

TEST_F(Window, DispatchRunsQueuedFunctionsInOrderOnTheMainThread) {
  auto w = open();
  ASSERT_TRUE(w);
  const auto mainThread = std::this_thread::get_id();
  std::vector<int> order;
  bool allOnMain = true;
  std::thread other([&] {
    for (int i = 0; i < 200; i++)
      w->Dispatch([&, i] {
        order.push_back(i);
        allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
      });
    w->Dispatch([&] { w->Destroy(); });  // closing the window ends Run
  });
  w->Run();
  other.join();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);
  w->Destroy();  // after the close: harmless
  w->Run();      // returns at once: the window is gone
}

// The visible top-level window of this process.
GtkWindow* shownWindow() {
  GtkWindow* found = nullptr;
  GList* top = gtk_window_list_toplevels();
  for (GList* l = top; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  g_list_free(top);
  return found;
}

TEST_F(Window, ActivationFocusesThePageOnlyWithAutofocus) {
  for (bool autofocus : {true, false}) {
    auto w = open(autofocus);
    ASSERT_TRUE(w);
    GtkWindow* win = shownWindow();
    ASSERT_TRUE(win);
    gtk_window_set_focus(win, nullptr);
    gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(win)), GDK_CURRENT_TIME);
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(win); }));
    // Let pending events settle, then look at the focus.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    GtkWidget* focus = gtk_window_get_focus(win);
    EXPECT_EQ(focus && WEBKIT_IS_WEB_VIEW(focus), autofocus) << "autofocus " << autofocus;
    w->Destroy();
  }
}

// Clipboard reads are allowed; other requests (here notifications) get WebKitGTK's own
// answer, which is a refusal.
TEST_F(Window, ClipboardReadIsAllowedOthersGetTheDefault) {
  StderrFile err;
  auto w = open();
  ASSERT_TRUE(w);
  w->Navigate(
      page("document.addEventListener('click', () => {\n"
           "  navigator.clipboard.readText().then(\n"
           "    t => report('read ok'), e => report('read ' + e.name));\n"
           "  Notification.requestPermission().then(p => report('notifications ' + p));\n"
           "});\n"
           "report('loaded');"));
  ASSERT_TRUE(pumpUntil([&] { return err.text().find("\"loaded\"") != std::string::npos; }));
  GtkWindow* win = shownWindow();
  int x, y;
  gtk_window_get_position(win, &x, &y);
  std::string click = "xdotool mousemove " + std::to_string(x + 50) + " " + std::to_string(y + 50) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  EXPECT_TRUE(pumpUntil([&] { return err.text().find("\"read ") != std::string::npos; }));
  EXPECT_NE(err.text().find(reported("read ok")), std::string::npos) << err.text();
  EXPECT_TRUE(pumpUntil([&] { return err.text().find("\"notifications ") != std::string::npos; }));
  EXPECT_NE(err.text().find(reported("notifications denied")), std::string::npos) << err.text();
  w->Destroy();
}

// The clipboard is granted to the studio page only, the first address the window loads: a
// page of another origin shown later in the same view is refused.
TEST_F(Window, ClipboardReadIsRefusedToAnotherOrigin) {
  StderrFile err;
  auto w = open();
  ASSERT_TRUE(w);
  w->Navigate("http://127.0.0.1:9/");
  w->Navigate(
      page("document.addEventListener('click', () => {\n"
           "  navigator.clipboard.readText().then(\n"
           "    t => report('read ok'), e => report('read ' + e.name));\n"
           "});\n"
           "report('loaded');"));
  ASSERT_TRUE(pumpUntil([&] { return err.text().find("\"loaded\"") != std::string::npos; }));
  GtkWindow* win = shownWindow();
  int x, y;
  gtk_window_get_position(win, &x, &y);
  std::string click = "xdotool mousemove " + std::to_string(x + 50) + " " + std::to_string(y + 50) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  EXPECT_TRUE(pumpUntil([&] { return err.text().find("\"read ") != std::string::npos; }));
  EXPECT_NE(err.text().find(reported("read NotAllowedError")), std::string::npos) << err.text();
  w->Destroy();
}

// The window's size hints as xprop shows them.
std::string sizeHints(GtkWindow* win) {
  gdk_display_sync(gdk_display_get_default());
  std::string cmd = "xprop -id " + std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(win)))) +
                    " WM_NORMAL_HINTS";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// GTK hands new size hints to the X server in its frame clock's layout phase, not at once:
// once a frame that began after the change has ended, xprop shows what the window asked
// for, so the check needs no retries.
::testing::AssertionResult hintsReach(GtkWindow* win, std::initializer_list<std::string> lines) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(win));
  int frames = 0;
  gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* n) { ++*n; }), &frames);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
  bool framed = pumpUntil([&] { return frames > 0; });
  g_signal_handler_disconnect(clock, handler);
  if (!framed) return ::testing::AssertionFailure() << "the window drew no frame";
  std::string hints = sizeHints(win);
  for (const auto& line : lines)
    if (hints.find(line) == std::string::npos)
      return ::testing::AssertionFailure() << "hints lack \"" << line << "\":\n" << hints;
  return ::testing::AssertionSuccess();
}

TEST_F(Window, SizeHints) {
  auto w = open();
  ASSERT_TRUE(w);
  GtkWindow* win = shownWindow();
  ASSERT_TRUE(win);

  w->SetSize(300, 200, qs::HintMin);
  w->SetSize(900, 700, qs::HintMax);
  EXPECT_TRUE(hintsReach(win, {"minimum size: 300 by 200", "maximum size: 900 by 700"}));
  EXPECT_TRUE(gtk_window_get_resizable(win));

  w->SetSize(640, 480, qs::HintFixed);
  EXPECT_TRUE(hintsReach(win, {"minimum size: 640 by 480", "maximum size: 640 by 480"}));
  EXPECT_FALSE(gtk_window_get_resizable(win));
  EXPECT_TRUE(pumpUntil([&] {
    int width, height;
    gtk_window_get_size(win, &width, &height);
    return width == 640 && height == 480;
  }));

  // Setting the size again makes the window resizable within the earlier limits.
  w->SetSize(800, 600, qs::HintNone);
  EXPECT_TRUE(hintsReach(win, {"minimum size: 300 by 200", "maximum size: 900 by 700"}));
  EXPECT_TRUE(gtk_window_get_resizable(win));
  EXPECT_TRUE(pumpUntil([&] {
    int width, height;
    gtk_window_get_size(win, &width, &height);
    return width == 800 && height == 600;
  }));

  // So does a minimum or maximum set after a fixed size.
  for (qs::Hint hint : {qs::HintMin, qs::HintMax}) {
    w->SetSize(640, 480, qs::HintFixed);
    w->SetSize(hint == qs::HintMin ? 350 : 1000, hint == qs::HintMin ? 250 : 750, hint);
    EXPECT_TRUE(hintsReach(win, {"minimum size: 350 by 250",
                                 hint == qs::HintMin ? "maximum size: 900 by 700" : "maximum size: 1000 by 750"}))
        << hint;
    EXPECT_TRUE(gtk_window_get_resizable(win)) << hint;
  }
  w->Destroy();
}

// The web view inside the window.
WebKitWebView* webViewOf(GtkWindow* win) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// Visible pop-up windows (menus) of this process.
int shownPopups() {
  int n = 0;
  GList* top = gtk_window_list_toplevels();
  for (GList* l = top; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP)
      n++;
  g_list_free(top);
  return n;
}

void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

// Activates `win` the way a window manager does and waits until GTK sees it.
void activate(GtkWindow* win) {
  gdk_window_focus(gtk_widget_get_window(GTK_WIDGET(win)), GDK_CURRENT_TIME);
  ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(win); }));
}

// Right-click and the inspector, with the developer setting off (the studio's) and on
// (which proves that the test sees a menu and an inspector when there is one).
TEST_F(Window, NoContextMenuOrInspectorUnlessDebug) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "no debug");
    StderrFile err;
    auto w = open(true, debug);
    ASSERT_TRUE(w);
    GtkWindow* win = shownWindow();
    ASSERT_TRUE(win);
    WebKitWebView* view = webViewOf(win);
    ASSERT_TRUE(view);
    w->Navigate(
        page("let n = 0;\n"
             "document.addEventListener('contextmenu', () => setTimeout(() => report('menu ' + ++n)));\n"
             "report('loaded');"));
    ASSERT_TRUE(pumpUntil([&] { return err.text().find("\"loaded\"") != std::string::npos; }));
    activate(win);

    int x, y;
    gtk_window_get_position(win, &x, &y);
    xdotool("mousemove " + std::to_string(x + 60) + " " + std::to_string(y + 60) + " click 3");
    ASSERT_TRUE(pumpUntil([&] { return err.text().find(reported("menu 1")) != std::string::npos; })) << err.text();
    if (debug) {
      EXPECT_TRUE(pumpUntil([] { return shownPopups() > 0; }));
      xdotool("key Escape");
      ASSERT_TRUE(pumpUntil([] { return shownPopups() == 0; }));
    } else {
      // One more round trip through the page, then look.
      w->Eval("report('later')");
      ASSERT_TRUE(pumpUntil([&] { return err.text().find(reported("later")) != std::string::npos; }));
      EXPECT_EQ(shownPopups(), 0);
    }

    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    webkit_web_inspector_show(inspector);
    if (debug) {
      EXPECT_TRUE(pumpUntil([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
      webkit_web_inspector_close(inspector);
    } else {
      w->Eval("report('after inspector')");
      ASSERT_TRUE(pumpUntil([&] { return err.text().find(reported("after inspector")) != std::string::npos; }));
      EXPECT_EQ(webkit_web_inspector_get_web_view(inspector), nullptr);
    }
    w->Destroy();
  }
}

// Activation before the page (and its web process) exists still puts the keyboard into
// the page once it has loaded; without autofocus the keys go nowhere until a click.
TEST_F(Window, KeysReachThePageWhenActivatedBeforeItLoaded) {
  for (bool autofocus : {true, false}) {
    SCOPED_TRACE(autofocus ? "autofocus" : "no autofocus");
    StderrFile err;
    auto w = open(autofocus);
    ASSERT_TRUE(w);
    GtkWindow* win = shownWindow();
    ASSERT_TRUE(win);
    activate(win);
    w->Navigate(
        page("document.addEventListener('keydown', e => report('key ' + e.key));\n"
             "report('loaded');"));
    ASSERT_TRUE(pumpUntil([&] { return err.text().find("\"loaded\"") != std::string::npos; }));
    xdotool("key x");
    if (!autofocus) {
      int x, y;
      gtk_window_get_position(win, &x, &y);
      xdotool("mousemove " + std::to_string(x + 60) + " " + std::to_string(y + 60) + " click 1");
      xdotool("key y");
      ASSERT_TRUE(pumpUntil([&] { return err.text().find(reported("key y")) != std::string::npos; })) << err.text();
    } else {
      EXPECT_TRUE(pumpUntil([&] { return err.text().find(reported("key x")) != std::string::npos; })) << err.text();
    }
    EXPECT_EQ(err.text().find(reported("key x")) != std::string::npos, autofocus) << err.text();
    w->Destroy();
  }
}

// The camera drag holds the pointer in place: a lock asked for on a press is granted
// without a prompt.
TEST_F(Window, PointerLockIsGrantedOnAPress) {
  StderrFile err;
  auto w = open();
  ASSERT_TRUE(w);
  GtkWindow* win = shownWindow();
  ASSERT_TRUE(win);
  w->Navigate(
      page("document.addEventListener('pointerlockchange', () =>\n"
           "  report('lock ' + (document.pointerLockElement === document.documentElement)));\n"
           "document.addEventListener('pointerlockerror', () => report('lock error'));\n"
           "document.addEventListener('mousedown', () => {\n"
           "  const p = document.documentElement.requestPointerLock();\n"
           "  if (p && p.catch) p.catch(e => report('lock rejected ' + e.name));\n"
           "});\n"
           "report('loaded');"));
  ASSERT_TRUE(pumpUntil([&] { return err.text().find("\"loaded\"") != std::string::npos; }));
  activate(win);
  int x, y;
  gtk_window_get_position(win, &x, &y);
  xdotool("mousemove " + std::to_string(x + 60) + " " + std::to_string(y + 60) + " click 1");
  ASSERT_TRUE(pumpUntil([&] { return err.text().find("\"lock ") != std::string::npos; })) << err.text();
  EXPECT_NE(err.text().find(reported("lock true")), std::string::npos) << err.text();
  w->Destroy();
}

// The page asks before it drops unsaved edits: confirm() shows the browser's own prompt,
// answered from the keyboard (Return accepts, Escape refuses), also after the user has
// switched to another window and back while the prompt was up.
TEST_F(Window, ConfirmPromptIsAnsweredFromTheKeyboard) {
  StderrFile err;
  auto w = open();
  ASSERT_TRUE(w);
  GtkWindow* win = shownWindow();
  ASSERT_TRUE(win);
  // Another window of the desktop, gone again even when the test stops early.
  std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> other(gtk_window_new(GTK_WINDOW_TOPLEVEL), gtk_widget_destroy);
  gtk_window_move(GTK_WINDOW(other.get()), 0, 0);
  gtk_widget_show(other.get());
  w->Navigate(
      page("let n = 0;\n"
           "document.addEventListener('keydown', e => {\n"
           "  if (e.key === 'q') report('answer ' + ++n + ' ' + confirm('Drop the edits?'));\n"
           "});\n"
           "report('loaded');"));
  ASSERT_TRUE(pumpUntil([&] { return err.text().find("\"loaded\"") != std::string::npos; }));
  activate(win);
  const struct {
    const char* key;
    bool switchAway;
    const char* answer;
  } cases[] = {
      {"Return", false, "answer 1 true"},
      {"Escape", false, "answer 2 false"},
      {"Return", true, "answer 3 true"},
      {"Escape", true, "answer 4 false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.switchAway ? " after switching away" : ""));
    int asked = 0;
    gulong id = g_signal_connect(webViewOf(win), "script-dialog",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer n) -> gboolean {
                                   ++*static_cast<int*>(n);
                                   return FALSE;  // the browser's own prompt
                                 }),
                                 &asked);
    xdotool("key q");
    ASSERT_TRUE(pumpUntil([&] { return asked == 1; }));
    g_signal_handler_disconnect(webViewOf(win), id);
    if (c.switchAway) {
      activate(GTK_WINDOW(other.get()));
      ASSERT_TRUE(pumpUntil([&] { return !gtk_window_is_active(win); }));
      activate(win);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    xdotool(std::string("key ") + c.key);
    EXPECT_TRUE(pumpUntil([&] { return err.text().find(reported(c.answer)) != std::string::npos; })) << err.text();
  }
  w->Destroy();
}

// The page's process ends under it: the window says so instead of staying blank, and a
// key press on its button loads the page again.
TEST_F(Window, EndedPageProcessShowsWhatHappenedAndReloads) {
  StderrFile err;
  auto w = open();
  ASSERT_TRUE(w);
  GtkWindow* win = shownWindow();
  ASSERT_TRUE(win);
  WebKitWebView* view = webViewOf(win);
  ASSERT_TRUE(view);
  w->Navigate(page("report('loaded ' + performance.timeOrigin);"));
  // Each load of the page reports once.
  const auto loads = [&] {
    const std::string text = err.text(), mark = "is not an integer: \"loaded ";
    int n = 0;
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) n++;
    return n;
  };
  ASSERT_TRUE(pumpUntil([&] { return loads() == 1; }));
  activate(win);
  const std::string address = webkit_web_view_get_uri(view);

  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(pumpUntil([&] {
    const char* title = webkit_web_view_get_title(view);
    return title && std::string(title) == "Quarro Studio" && !webkit_web_view_is_loading(view);
  })) << err.text();
  EXPECT_NE(err.text().find("The page's process ended: it was ended"), std::string::npos) << err.text();
  EXPECT_EQ(webkit_web_view_get_uri(view), address);

  xdotool("key Return");
  EXPECT_TRUE(pumpUntil([&] {
    const char* title = webkit_web_view_get_title(view);
    return loads() == 2 && title && std::string(title) == "t";
  })) << err.text();
  EXPECT_EQ(webkit_web_view_get_uri(view), address);
  w->Destroy();
}

}  // namespace
