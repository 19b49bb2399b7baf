// The editor window on Linux: a GTK 3 top-level window filled by a WebKitGTK 4.1 web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "download-name.h"
#include "webview.h"

namespace qs {
namespace {

// Permission kinds and answers, numbered as the Windows browser control numbers them so
// that both windows share one table.
enum PermissionKind : int { PermissionUnknown = -1, PermissionClipboardRead = 6 };
enum PermissionState : int { PermissionDefault = 0, PermissionAllow = 1, PermissionDeny = 2 };

// Gives the page window.external.invoke; "external" is the message handler's name.
constexpr const char* kInitScript = "window.external={invoke:s=>window.webkit.messageHandlers.external.postMessage(s)}";

// Shown in place of the page when its process has ended. Its button asks the window, by
// this message, to load the page's own address again (a reload from this stand-in page
// itself would load an empty page).
constexpr const char* kReloadMessage = "reload the editor";
constexpr const char* kStoppedPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Quarro Studio</title>"
    "<style>html{color-scheme:dark}body{margin:0;height:100vh;display:grid;place-content:center;gap:14px;"
    "text-align:center;font:14px system-ui,sans-serif;background:#1d2327;color:#e9f0ee}"
    "button{font:inherit;padding:6px 16px}</style>"
    "<p>The editor stopped unexpectedly. Your unsaved changes are kept: reload the editor to restore them.</p>"
    "<p><button autofocus onclick=\"window.webkit.messageHandlers.external.postMessage('reload the editor')\">Reload "
    "the editor</button></p>";

constexpr const char* kDownloadFailedScript = "window.dispatchEvent(new Event('quarro-download-failed'))";

constexpr int kIconSizes[] = {16, 24, 32, 48, 64};

int floorHalf(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Functions queued by Dispatch. Shared with the idle sources, which may outlive the window.
struct DispatchQueue {
  std::mutex mu;
  std::deque<std::function<void()>> q;
};

class GtkEditorWindow final : public WebView {
 public:
  explicit GtkEditorWindow(const EditorWindowOptions& options) : autofocus_(options.autofocus), debug_(options.debug) {
    permissions_[PermissionClipboardRead] = PermissionAllow;
    messageCallback_ = [this](const std::string& m) { msgcb(*this, m); };
    onMessage_ = options.onMessage;
    testScript_ = options.testScript;
    userStyle_ = options.userStyle;
    traceScript_ = options.traceScript;
    takeMessage_ = options.takeMessage;
    onStage_ = options.onStage;
    dataPath_ = options.dataPath;
  }

  ~GtkEditorWindow() override {
    // The GTK objects outlive this record; none may call back into it.
    if (context_) {
      g_signal_handlers_disconnect_by_data(context_, this);
      g_object_unref(context_);
    }
    if (content_) {
      g_signal_handlers_disconnect_by_data(content_, this);
      g_object_unref(content_);
    }
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
  }

  bool create(const EditorWindowOptions& o) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window_) return false;
    g_object_ref_sink(window_);  // the record keeps its widget until the process ends
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, o.title.c_str());
    const int width = o.width ? static_cast<int>(o.width) : 640;
    const int height = o.height ? static_cast<int>(o.height) : 480;
    gtk_window_set_default_size(w, width, height);
    setIcon(o.iconPng);
    if (o.centered) {
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
      if (!monitor) monitor = gdk_display_get_monitor(display, 0);
      if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        gtk_window_move(w, area.x + floorHalf(area.width - width), area.y + floorHalf(area.height - height));
      }
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
    if (onStage_) g_signal_connect(window_, "map-event", G_CALLBACK(onMapped), this);
    gtk_widget_show(window_);
    return embed();
  }

  void Navigate(const std::string& url) override {
    if (studioOrigin_.empty()) studioOrigin_ = originOf(url.c_str());
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }

  void Run() override {
    if (closed_) return;
    running_ = true;
    gtk_main();
    running_ = false;
  }

  void SetSize(int width, int height, Hint hint) override {
    if (closed_) return;
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_resizable(w, hint != HintFixed);
    // Only the fixed hint forbids resizing; any other hint lifts it again.
    if (hint != HintFixed) fixedW_ = fixedH_ = 0;
    switch (hint) {
      case HintMax:
        maxW_ = width, maxH_ = height;
        applyGeometry();
        return;
      case HintMin:
        minW_ = width, minH_ = height;
        applyGeometry();
        return;
      case HintFixed:
        fixedW_ = width, fixedH_ = height;
        applyGeometry();
        gtk_window_resize(w, width, height);
        return;
      case HintNone:
        applyGeometry();
        gtk_window_resize(w, width, height);
        return;
    }
  }

  void Destroy() override {
    if (!closed_) gtk_widget_destroy(window_);
  }

  void Dispatch(std::function<void()> f) override {
    {
      std::lock_guard<std::mutex> lock(queue_->mu);
      queue_->q.push_back(std::move(f));
    }
    auto* ref = new std::shared_ptr<DispatchQueue>(queue_);
    g_idle_add_full(G_PRIORITY_DEFAULT, runQueued, ref,
                    [](gpointer p) { delete static_cast<std::shared_ptr<DispatchQueue>*>(p); });
  }

  void Eval(const std::string& script) override {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }

 private:
  // Makes the web view with its data folder, settings, handlers and start-up script.
  bool embed() {
    WebKitWebContext* context = nullptr;
    if (!dataPath_.empty()) {
      std::string cache = dataPath_ + "/cache";
      WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataPath_.c_str(),
                                                                       "base-cache-directory", cache.c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(data);
      g_object_unref(data);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    GtkWidget* view = context
                          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                    "user-content-manager", content, nullptr))
                          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    if (context) g_object_unref(context);
    content_ = content;  // keeps the reference
    if (!view) {
      logLine("Couldn't create the web view");
      return false;
    }

    g_signal_connect(content, "script-message-received::external", G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "external");
    g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), this);
    context_ = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view))));
    g_signal_connect(context_, "download-started", G_CALLBACK(onDownloadStarted), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, debug_);

    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show(view);
    view_ = WEBKIT_WEB_VIEW(view);
    Init(kInitScript);
    if (!userStyle_.empty()) {
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
          userStyle_.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(content, sheet);
      webkit_user_style_sheet_unref(sheet);
    }
    if (!traceScript_.empty()) Init(traceScript_.c_str());
    if (!testScript_.empty()) Init(testScript_.c_str(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
    if (focusOnInit_) Focus();
    return true;
  }

  void Init(const char* script, WebKitUserScriptInjectionTime when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START) {
    WebKitUserScript* s = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, when, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), s);
    webkit_user_script_unref(s);
  }

  void Focus() {
    if (!view_) {
      focusOnInit_ = true;
      return;
    }
    // A prompt of the page (confirm, alert) sits inside the view and keeps the focus, as a
    // browser's own dialog window would.
    GtkWidget* current = gtk_window_get_focus(GTK_WINDOW(window_));
    if (current && gtk_widget_is_ancestor(current, GTK_WIDGET(view_))) return;
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  void applyGeometry() {
    GdkGeometry g{};
    int mask = 0;
    int minW = fixedW_ ? fixedW_ : minW_, minH = fixedW_ ? fixedH_ : minH_;
    int maxW = fixedW_ ? fixedW_ : maxW_, maxH = fixedW_ ? fixedH_ : maxH_;
    if (minW > 0 && minH > 0) {
      g.min_width = minW, g.min_height = minH;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (maxW > 0 && maxH > 0) {
      g.max_width = maxW, g.max_height = maxH;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, static_cast<GdkWindowHints>(mask));
  }

  void setIcon(const std::string& png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* art = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
      art = gdk_pixbuf_loader_get_pixbuf(loader);
    else
      gdk_pixbuf_loader_close(loader, nullptr);
    if (art) {
      GList* icons = nullptr;
      for (int size : kIconSizes)
        icons = g_list_append(icons, gdk_pixbuf_scale_simple(art, size, size, GDK_INTERP_HYPER));
      gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
      g_list_free_full(icons, g_object_unref);
    }
    g_object_unref(loader);
  }

  static gboolean runQueued(gpointer p) {
    auto& queue = **static_cast<std::shared_ptr<DispatchQueue>*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(queue.mu);
      batch.swap(queue.q);
    }
    for (auto& f : batch) f();
    return G_SOURCE_REMOVE;
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<GtkEditorWindow*>(self);
    w->closed_ = true;
    if (w->view_) g_signal_handlers_disconnect_by_data(w->view_, w);
    w->view_ = nullptr;
    if (w->running_) gtk_main_quit();
  }

  static gboolean onMapped(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkEditorWindow*>(self);
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(onMapped), self);
    w->onStage_("window-mapped");
    return FALSE;
  }

  static void onActiveChanged(GObject* window, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkEditorWindow*>(self);
    if (w->autofocus_ && gtk_window_is_active(GTK_WINDOW(window))) w->Focus();
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<GtkEditorWindow*>(self);
    std::string text;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    if (!w->stoppedAt_.empty() && text == kReloadMessage) {
      std::string address = std::move(w->stoppedAt_);
      w->stoppedAt_.clear();
      webkit_web_view_load_uri(w->view_, address.c_str());
      return;
    }
    if (w->takeMessage_ && w->takeMessage_(text)) return;
    if (w->onMessage_) w->onMessage_(text);
    w->messageCallback_(text);
  }

  // "scheme://host:port" of an address, "" when it has none.
  static std::string originOf(const char* uri) {
    if (!uri || !*uri) return {};
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    if (!origin) return {};
    char* text = webkit_security_origin_to_string(origin);
    std::string result = text ? text : "";
    g_free(text);
    webkit_security_origin_unref(origin);
    return result;
  }

  static gboolean onPermissionRequest(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
    auto* w = static_cast<GtkEditorWindow*>(self);
    int kind = WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) ? PermissionClipboardRead : PermissionUnknown;
    // The clipboard is the studio page's only: a page of another origin in this view is refused.
    if (kind == PermissionClipboardRead &&
        (w->studioOrigin_.empty() || originOf(webkit_web_view_get_uri(view)) != w->studioOrigin_)) {
      webkit_permission_request_deny(request);
      return TRUE;
    }
    auto it = w->permissions_.find(kind);
    int state = it == w->permissions_.end() ? PermissionDefault : it->second;
    switch (state) {
      case PermissionAllow:
        webkit_permission_request_allow(request);
        return TRUE;
      case PermissionDeny:
        webkit_permission_request_deny(request);
        return TRUE;
      default:
        return FALSE;  // WebKitGTK's own handling
    }
  }

  // A download (an exported Game) goes to the user's download folder, or the home folder
  // when none is set, under a name that replaces no file there. The handlers use no window
  // state: a download may outlive the window.
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(markDownloadFailed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), nullptr);
  }

  static void markDownloadFailed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), "qs-failed", GINT_TO_POINTER(1));
  }

  // Tells the page the name the file was written under, which may differ from the one it
  // asked for ("Game (1).qrro").
  static void onDownloadFinished(WebKitDownload* download, gpointer) {
    if (g_object_get_data(G_OBJECT(download), "qs-failed")) return;
    WebKitWebView* view = webkit_download_get_web_view(download);
    // A path, as set in onDecideDestination (WebKitGTK before 2.40 answered a file URI).
    const char* where = webkit_download_get_destination(download);
    if (!view || !where) return;
    char* path = g_str_has_prefix(where, "file://") ? g_filename_from_uri(where, nullptr, nullptr) : g_strdup(where);
    if (!path) return;
    char* base = g_path_get_basename(path);
    g_free(path);
    std::string script = std::string("window.quarroStudioExported?.(") + scriptString(base) + ")";
    g_free(base);
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // A JavaScript string literal of a file name; a name that is no UTF-8 becomes "".
  static std::string scriptString(const char* text) {
    std::string out = "\"";
    if (text && g_utf8_validate(text, -1, nullptr)) {
      for (const char* c = text; *c; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
          out += '\\';
          out += *c;
        } else if (u < 0x20) {
          char hex[8];
          g_snprintf(hex, sizeof hex, "\\u%04x", u);
          out += hex;
        } else {
          out += *c;
        }
      }
    }
    return out + "\"";
  }

  static gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string folder = special ? special : g_get_home_dir();
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) folder = g_get_home_dir();
    std::string name = freeDownloadName(suggested ? suggested : "", [&](const std::string& n) {
      std::string path = folder + "/" + n;
      return g_file_test(path.c_str(), G_FILE_TEST_EXISTS) || g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK);
    });
    std::string path = folder + "/" + name;
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, path.c_str());
    return TRUE;
  }

  // The page has already said that its export went out: it is told, by an event on its
  // window, that no file came of it.
  static void onDownloadFailed(WebKitDownload* download, GError* error, gpointer) {
    const char* where = webkit_download_get_destination(download);
    logLine(std::string("Download failed: ") + (error ? error->message : "unknown error") +
            (where ? std::string(" (") + where + ")" : std::string()));
    if (WebKitWebView* view = webkit_download_get_web_view(download))
      webkit_web_view_evaluate_javascript(view, kDownloadFailedScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The page's process ended under it (a crash, or the system's memory limit): the view
  // would stay blank, so it says what happened and offers to load the editor again.
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    logLine(std::string("The page's process ended: ") + (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                             ? "it used too much memory"
                                                         : reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed"
                                                                                                : "it was ended"));
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !*uri) return;
    static_cast<GtkEditorWindow*>(self)->stoppedAt_ = uri;
    webkit_web_view_load_alternate_html(view, kStoppedPage, uri, nullptr);
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) {
    return static_cast<GtkEditorWindow*>(self)->debug_ ? FALSE : TRUE;
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;  // the view's, with a reference of our own
  std::string studioOrigin_;             // the origin of the first address loaded: the studio page's
  std::string stoppedAt_;                // the page's address while the stand-in for its ended process shows
  bool autofocus_;
  bool debug_;
  bool focusOnInit_ = false;
  bool closed_ = false;
  bool running_ = false;
  int minW_ = 0, minH_ = 0, maxW_ = 0, maxH_ = 0, fixedW_ = 0, fixedH_ = 0;
  std::string dataPath_;
  std::map<int, int> permissions_;
  std::function<void(const std::string&)> messageCallback_;
  std::function<void(const std::string&)> onMessage_;
  std::string testScript_;
  std::string userStyle_;
  std::string traceScript_;
  std::function<bool(const std::string&)> takeMessage_;
  std::function<void(const char*)> onStage_;
  std::shared_ptr<DispatchQueue> queue_ = std::make_shared<DispatchQueue>();
};

}  // namespace

std::unique_ptr<WebView> NewWithOptions(const EditorWindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto window = std::make_unique<GtkEditorWindow>(options);
  if (!window->create(options)) return nullptr;
  return window;
}

}  // namespace qs
