// The first page's baseline: the least a WebKitGTK program does to show the windowed program's
// page (the same embedded files, served on the same scheme, in one window), then it prints the
// seconds from its process's start to the page's first finished load ("first-page S s") and ends.
// bench/startup/first_page.sh runs it against the windowed program.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

extern "C" GResource* zarni_page_get_resource(void);
extern "C" void zarni_page_register_resource(void);

namespace {

// As the windowed program's smoke hook measures it: the kernel's start time of the process
// against the boot clock, so the dynamic loader's work is counted.
double seconds_since_process_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return -1;
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9 - double(start_ticks) / double(sysconf(_SC_CLK_TCK));
}

std::string type_of(const std::string& path) {
  auto ends = [&](const char* e) {
    const std::string s(e);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  GBytes* bytes = g_resource_lookup_data(zarni_page_get_resource(), ("/app/zarni/page" + path).c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(req, in, gint64(g_bytes_get_size(bytes)), type_of(path).c_str());
  g_object_unref(in);
  g_bytes_unref(bytes);
}

void on_load(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  std::printf("first-page %.3f s\n", seconds_since_process_start());
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  zarni_page_register_resource();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zarni");
  webkit_web_context_register_uri_scheme(context, "zarni", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  gtk_window_maximize(GTK_WINDOW(window));  // as the main window starts
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "zarni://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
