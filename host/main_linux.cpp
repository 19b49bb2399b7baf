// The process entry on Linux: quarro-studio, a GTK application.
#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app-tree.h"
#include "desktop_linux.h"
#include "module.h"
#include "painting_linux.h"
#include "startup-trace.h"
#include "startup.h"
#include "studio.h"
#include "webview.h"

namespace {

// The page asks for "Segoe UI" and "Consolas" first, fonts of Windows. WebKitGTK asks
// fontconfig for each family of a list in turn, and a family the machine lacks costs a full
// match for every face the page uses (about 20 ms of the first layout); Linux falls back to
// the generic families anyway, so the window names them at once.
constexpr const char* kLinuxFonts =
    ":root{font-family:system-ui,sans-serif!important}kbd{font-family:monospace!important}";

// QUARRO_STUDIO_TRACE_FD=N with tracing on: the test that started the program reads the
// page address from its descriptor N (a pipe), which nothing else sees. Taken only when
// N was open when the program started, so that it can never name a file of the studio's.
int addressDescriptor = -1;

void takeAddressDescriptor() {
  const char* v = std::getenv("QUARRO_STUDIO_TRACE_FD");
  if (!qs::tracing() || !v || !*v) return;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  if (*end != '\0' || fd <= 2 || fd > 1024) return;
  int flags = fcntl(static_cast<int>(fd), F_GETFD);
  if (flags < 0) return;
  fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  addressDescriptor = static_cast<int>(fd);
}

void writeAddress(const std::string& url) {
  if (addressDescriptor < 0) return;
  std::string line = url + "\n";
  for (std::size_t off = 0; off < line.size();) {
    ssize_t n = ::write(addressDescriptor, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(addressDescriptor);
  addressDescriptor = -1;
}

class LinuxPlatform final : public qs::Platform {
 public:
  char separator() const override { return '/'; }

  const qs::StartupMessages& messages() const override {
    static const qs::StartupMessages texts{
        "Install WebKitGTK 4.1 to open Quarro Studio. You can install it with your "
        "distribution's package manager.",
        "The user data folder is unavailable.",
        "Couldn't open the editor window. Check your installation of WebKitGTK.",
        "Studio opened, but the desktop couldn't register Edit in Studio.",
    };
    return texts;
  }

  qs::Result<std::string> GetInstalledVersion() override { return qs::GetInstalledVersion(); }

  std::string userFolder() override { return qs::desktop::dataHome(); }

  void showError(const std::string& message) override {
    qs::trace("error box " + message);
    std::string text = message;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
      text = valid;
      g_free(valid);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      // No desktop to show it on: the terminal is the only place left.
      std::fprintf(stderr, "Quarro Studio: %s\n", text.c_str());
      return;
    }
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), qs::kProductTitle);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  std::unique_ptr<qs::WebView> NewWithOptions(const qs::EditorWindowOptions& options) override {
    qs::EditorWindowOptions o = options;
    o.iconPng = favicon();
    o.userStyle = kLinuxFonts;
    // The window tests read the page's own layout: a script of theirs reports it, and its
    // messages are echoed on standard error. Only with tracing on.
    if (qs::tracing()) {
      if (const char* file = std::getenv("QUARRO_STUDIO_TRACE_SCRIPT")) o.testScript = readText(file);
      o.onMessage = [](const std::string& m) { qs::trace("message " + m); };
    }
    std::unique_ptr<qs::WebView> w = qs::NewWithOptions(o);
    if (!w) return w;
    w = qs::traced(std::move(w), writeAddress);
    // Ctrl+C in the terminal or a polite kill closes the window like its close button, so
    // the studio still shuts down in order (the server stops, the account signs out).
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, closeWindow, w.get());
    return w;
  }

  qs::Error registerLink() override { return qs::registerLink(); }

 private:
  static gboolean closeWindow(gpointer window) {
    static_cast<qs::WebView*>(window)->Destroy();
    return G_SOURCE_CONTINUE;
  }

  static std::string readText(const char* path) {
    gchar* text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path, &text, &size, nullptr)) return {};
    std::string s(text, size);
    g_free(text);
    return s;
  }

  static std::string favicon() {
    auto tree = qs::apptree::FileTree::open("app");
    if (tree.err) return {};
    const qs::apptree::Node* icon = tree.value->lookup("favicon.png");
    return icon && !icon->isDir ? std::string(icon->data) : std::string{};
  }
};

// The browser's helper processes are started from this process and would inherit every
// descriptor not marked close-on-exec, the studio's listening socket among them; the port
// would then stay open after the studio has closed.
void keepDescriptorsFromChildren() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd <= 2 || fd == own) continue;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  takeAddressDescriptor();
  g_set_prgname("quarro-studio");
  g_set_application_name(qs::kProductTitle);
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (qs::asksVersion(arguments) || qs::asksHelp(arguments)) {
    std::fputs((qs::asksVersion(arguments) ? qs::versionLine() : qs::usageLine("quarro-studio")).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  qs::choosePainting();
  // With no display there is no window and no box to show anything in: before any folder
  // or server exists, the terminal says why.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Quarro Studio can't open a window: no display is available.\n", stderr);
    return 0;
  }
  LinuxPlatform platform;
  return qs::runStudio(arguments, platform, [](const std::string& dataFolder) {
    qs::StudioOptions options;
    options.onStage = qs::stageTracer();
    auto studio = qs::openStudio(dataFolder, options);
    keepDescriptorsFromChildren();
    return studio;
  });
}
