/* The bare anchor of the start-up benchmark (bench/startup.bench.mjs): a GTK 3 window with a
 * WebKitGTK 4.1 web view that loads a page drawing the studio's default scene with the same
 * three.js, served by an in-process HTTP server (libsoup), and nothing else. It reports the
 * same stages as the studio's start-up trace, as "startup-anchor: stage NAME at MS" lines on
 * standard error, MS being wall-clock milliseconds since the Unix epoch.
 *
 *   startup-anchor PAGE_DIR VENDOR_DIR DATA_DIR
 *
 * PAGE_DIR holds index.html and scene.js; VENDOR_DIR the three.js build files, served under
 * "vendor/"; DATA_DIR is the web view's data folder (made if missing). */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char *pageDir, *vendorDir;
static gboolean pageRequested = FALSE;

static void stage(const char *name, double ms) {
  fprintf(stderr, "startup-anchor: stage %s at %.3f\n", name, ms);
  fflush(stderr);
}

static void stageNow(const char *name) { stage(name, g_get_real_time() / 1000.0); }

static const char *contentType(const char *path) {
  if (g_str_has_suffix(path, ".html")) return "text/html; charset=utf-8";
  if (g_str_has_suffix(path, ".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

static void serve(SoupServer *server, SoupServerMessage *msg, const char *path, GHashTable *query, gpointer data) {
  (void)server, (void)query, (void)data;
  char *file = NULL;
  if (strcmp(path, "/") == 0) {
    if (!pageRequested) stageNow("page-requested");
    pageRequested = TRUE;
    file = g_build_filename(pageDir, "index.html", NULL);
  } else if (strstr(path, "..")) {
    file = NULL;
  } else if (g_str_has_prefix(path, "/vendor/")) {
    file = g_build_filename(vendorDir, path + strlen("/vendor/"), NULL);
  } else {
    file = g_build_filename(pageDir, path + 1, NULL);
  }
  char *body = NULL;
  gsize size = 0;
  if (!file || !g_file_get_contents(file, &body, &size, NULL)) {
    soup_server_message_set_status(msg, 404, NULL);
    g_free(file);
    return;
  }
  soup_server_message_set_status(msg, 200, NULL);
  soup_server_message_set_response(msg, contentType(file), SOUP_MEMORY_TAKE, body, size);
  g_free(file);
}

static void onMessage(WebKitUserContentManager *m, WebKitJavascriptResult *result, gpointer data) {
  (void)m, (void)data;
  char *text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  char name[32];
  double ms = 0;
  if (text && sscanf(text, "stage %31s %lf", name, &ms) == 2) stage(name, ms);
  g_free(text);
}

static gboolean onMapped(GtkWidget *window, GdkEvent *event, gpointer data) {
  (void)event, (void)data;
  g_signal_handlers_disconnect_by_func(window, (gpointer)onMapped, NULL);
  stageNow("window-mapped");
  return FALSE;
}

/* The page's trace function, as the studio's host gives it when tracing. */
static const char *kTraceScript =
    "(()=>{const h=window.webkit.messageHandlers.external;"
    "Object.defineProperty(window,\"quarroStudioTrace\",{value:Object.freeze(stage=>"
    "h.postMessage(\"stage \"+stage+\" \"+(performance.timeOrigin+performance.now()).toFixed(3)))})})()";

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: startup-anchor PAGE_DIR VENDOR_DIR DATA_DIR\n");
    return 2;
  }
  /* Parsed by hand in the C locale: the page sends its times with a decimal point. */
  pageDir = argv[1], vendorDir = argv[2];
  const char *dataDir = argv[3];
  gtk_disable_setlocale();
  gtk_init(&argc, &argv);

  if (g_mkdir_with_parents(dataDir, 0700) != 0) {
    fprintf(stderr, "startup-anchor: cannot make %s\n", dataDir);
    return 1;
  }
  stageNow("data-folder-ready");

  SoupServer *server = soup_server_new(NULL, NULL);
  soup_server_add_handler(server, NULL, serve, NULL, NULL);
  GError *error = NULL;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    fprintf(stderr, "startup-anchor: %s\n", error->message);
    return 1;
  }
  GSList *uris = soup_server_get_uris(server);
  char url[64];
  snprintf(url, sizeof url, "http://127.0.0.1:%d/", g_uri_get_port(uris->data));
  g_slist_free_full(uris, (GDestroyNotify)g_uri_unref);
  stageNow("server-listening");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Startup Anchor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1230, 800);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(onMapped), NULL);
  gtk_widget_show(window);

  char *cache = g_build_filename(dataDir, "cache", NULL);
  WebKitWebsiteDataManager *manager =
      webkit_website_data_manager_new("base-data-directory", dataDir, "base-cache-directory", cache, NULL);
  WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(manager);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::external", G_CALLBACK(onMessage), NULL);
  webkit_user_content_manager_register_script_message_handler(content, "external");
  WebKitUserScript *script = webkit_user_script_new(kTraceScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  GtkWidget *view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_main();
  return 0;
}
