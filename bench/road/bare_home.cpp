// The peer of the shell's idle memory: a bare WebKitGTK window showing the
// front end's build from its folder, served on the shell's own scheme
// (vornw://localhost/, secure and CORS-enabled, the page's document for a path
// without an extension) and opened at the given route.
//
//   bench_road_bare_home DIST_FOLDER ROUTE [DOCUMENT [WIDTH HEIGHT]]
//
// DOCUMENT stands in for index.html: the bench passes the shell's rendered
// home view there (its scripts taken out, as they need the shell), so that the
// window shows the same page with the same styles, images and home frame. The
// window is WIDTH x HEIGHT (default 900 x 500, the main window's first size).
//
// The engine runs as the shell runs it: its web processes in the engine's
// sandbox, the page cache off.
//
// With WEBKIT_INSPECTOR_SERVER set it allows automation, as the shell's test
// build does, so that the same WebDriver client can watch its page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

std::string g_dist;
std::string g_document;

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path.back() == '/') path += "index.html";
  const auto slash = path.rfind('/');
  if (path.find("..") != std::string::npos) return finish_not_found(request);
  const bool document = path.find('.', slash) == std::string::npos || path == "/index.html";
  const std::string file = document && !g_document.empty() ? g_document : g_dist + (document ? "/index.html" : path);
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) return finish_not_found(request);
  gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(type);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, mime ? mime : "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), view);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gtk_init(&argc, &argv);
  g_dist = argv[1];
  if (argc > 3) g_document = argv[3];
  const int width = argc > 5 ? std::atoi(argv[4]) : 900;
  const int height = argc > 5 ? std::atoi(argv[5]) : 500;
  const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "vornw", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vornw");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vornw");
  webkit_web_context_set_sandbox_enabled(context, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Ardent英雄");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), view);
  }
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string uri = std::string("vornw://localhost") + argv[2];
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
