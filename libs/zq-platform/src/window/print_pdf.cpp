// One hidden WebKitWebView per print inside an offscreen window: load the HTML, wait for the
// load to finish (pictures included), then print it with a "Print to File" PDF setting into the
// base's temp file beside the destination (its short fixed-length name fits beside any name), and
// rename that over the destination. Each GTK object is owned by one unique_ptr; the print's state
// lives until its one answer is given.
#include "zq/platform/print_pdf.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <memory>
#include <system_error>

#include "zq/base/files.h"
#include "zq/platform/webview_shell.h"

namespace zq::platform {

namespace fs = std::filesystem;

namespace {

// Fallback message for failures that bring no text of their own, and the message when a print
// reports success but leaves no usable file.
constexpr const char* NOT_WRITTEN = "the file could not be written";

// A unique_ptr calls its deleter only for a non-null pointer, so g_object_unref never gets null
// here.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// State of one print, made with new in print_html_to_pdf. It frees itself: finish() queues the
// deletion, so nobody else may delete it, and a path that never reached finish() would leave the
// caller waiting.
struct Print {
  std::string html, base_uri;
  fs::path tmp;
  std::function<void(std::expected<void, std::string>)> done;
  GtkWidget* window = nullptr;  // owns the web view
  WebKitWebView* view = nullptr;
  // Also marks that printing has begun: the load-changed handler starts no second print once this
  // is set.
  std::unique_ptr<WebKitPrintOperation, GObjectUnref> op;
  bool answered = false;
  // Holds the first half of an error: the "failed" and "load-failed" handlers only store text
  // here, and the "finished" handler turns a non-empty text into the answer.
  std::string failure;

  // Gives the one answer; later calls return at once, for example when the web process ends after
  // the print has finished. A success counts only if the temp file is a regular file with at least
  // one byte, otherwise it becomes NOT_WRITTEN.
  void finish(std::expected<void, std::string> r) {
    if (answered) return;
    answered = true;
    std::error_code ec;
    if (r && (!fs::is_regular_file(tmp, ec) || fs::file_size(tmp, ec) == 0))
      r = std::unexpected(std::string(NOT_WRITTEN));
    if (!r) fs::remove(tmp, ec);
    // Moved out so that the callback no longer depends on this object, whose deletion is queued
    // next.
    auto cb = std::move(done);
    // The objects go once WebKit has left the signal that brought us here.
    g_idle_add(
        [](gpointer p) -> gboolean {
          std::unique_ptr<Print> self(static_cast<Print*>(p));
          self->op.reset();
          if (self->window) gtk_widget_destroy(self->window);
          return G_SOURCE_REMOVE;
        },
        this);
    cb(std::move(r));
  }

  // Sets up and starts an A4 portrait print to the temp file. The call returns before the result
  // is known; the "finished" signal brings it.
  void start_print() {
    op.reset(webkit_print_operation_new(view));
    std::unique_ptr<GtkPrintSettings, GObjectUnref> settings(gtk_print_settings_new());
    gtk_print_settings_set_printer(settings.get(), "Print to File");
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    GError* e = nullptr;
    // The conversion accepts absolute paths only, which the caller provides for by making the temp
    // file in the folder of an absolute destination.
    gchar* uri = g_filename_to_uri(tmp.c_str(), nullptr, &e);
    if (!uri) {
      std::string why = e ? e->message : NOT_WRITTEN;
      if (e) g_error_free(e);
      finish(std::unexpected(why));
      return;
    }
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    gtk_print_settings_set_orientation(settings.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
    std::unique_ptr<GtkPageSetup, GObjectUnref> page(gtk_page_setup_new());
    GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
    gtk_page_setup_set_paper_size(page.get(), a4);
    gtk_paper_size_free(a4);
    gtk_page_setup_set_orientation(page.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
    // With 20 mm on each side, the 210 by 297 mm sheet keeps a text area of 170 by 257 mm.
    for (auto set : {gtk_page_setup_set_top_margin, gtk_page_setup_set_bottom_margin, gtk_page_setup_set_left_margin,
                     gtk_page_setup_set_right_margin})
      set(page.get(), 20.0, GTK_UNIT_MM);
    webkit_print_operation_set_print_settings(op.get(), settings.get());
    webkit_print_operation_set_page_setup(op.get(), page.get());
    // WebKit emits "finished" after "failed" too, so this handler must not answer itself; it
    // leaves the reason for the next handler.
    g_signal_connect(op.get(), "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* err, gpointer p) {
                       static_cast<Print*>(p)->failure = err && err->message ? err->message : NOT_WRITTEN;
                     }),
                     this);
    g_signal_connect(op.get(), "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer p) {
                       auto* self = static_cast<Print*>(p);
                       if (!self->failure.empty()) self->finish(std::unexpected(self->failure));
                       else self->finish({});
                     }),
                     this);
    webkit_print_operation_print(op.get());
  }

  // Must run on the main thread, since it builds GTK and WebKit objects. Signals are connected
  // before the load begins so that none is missed.
  void start() {
    window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 794, 1123);
    WebKitSettings* s = webkit_settings_new();
    // Scripts in the document do not run, so the printed page is the HTML as given.
    webkit_settings_set_enable_javascript(s, FALSE);
    webkit_settings_set_auto_load_images(s, TRUE);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_settings(s));
    g_object_unref(s);
    // The container takes over the view's floating reference, so destroying the window later
    // releases the view as well.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                       auto* self = static_cast<Print*>(p);
                       if (ev == WEBKIT_LOAD_FINISHED && !self->answered && !self->op) self->start_print();
                     }),
                     this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* err, gpointer p) -> gboolean {
                       auto* self = static_cast<Print*>(p);
                       self->failure = err && err->message ? err->message : NOT_WRITTEN;
                       // FALSE leaves the error to WebKit's default handling. The load still ends
                       // with a finished event, so the print runs and its "finished" handler
                       // reports the stored failure.
                       return FALSE;
                     }),
                     this);
    // A web process that dies would otherwise leave the caller waiting for ever.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                       static_cast<Print*>(p)->finish(std::unexpected(std::string("the web view ended while printing")));
                     }),
                     this);
    webkit_web_view_load_html(view, html.c_str(), base_uri.c_str());
  }
};

}  // namespace

std::expected<void, std::string> print_html_to_pdf(const std::string& html, const std::string& base_uri,
                                                   const fs::path& out) {
  // Without a display nothing could print, and a loop to wait on might never run.
  if (!gdk_display_get_default()) return std::unexpected(std::string("no display to print on"));
  std::error_code ec;
  // A bare name such as "out.pdf" has an empty parent path; made absolute, it yields the current
  // folder, which the temp file needs.
  const fs::path dest = fs::absolute(out, ec);
  if (ec || !fs::is_directory(dest.parent_path(), ec)) return std::unexpected(std::string(NOT_WRITTEN));
  auto tmp = make_temp_file(dest.parent_path());
  if (!tmp) return std::unexpected(tmp.error());
  // The initialisers follow the order of the fields in Print, so a field added or moved there must
  // be matched here.
  auto* p = new Print{html, base_uri, tmp->path, {}, nullptr, nullptr, nullptr, false, {}};

  std::expected<void, std::string> printed;
  // On the main thread a blocking wait would stop the very loop that delivers WebKit's signals, so
  // this branch runs the loop itself until the answer arrives. Other events are handled meanwhile,
  // so callers can be re-entered.
  if (is_main_thread()) {
    std::optional<std::expected<void, std::string>> result;
    p->done = [&result](std::expected<void, std::string> r) { result = std::move(r); };
    p->start();
    while (!result) g_main_context_iteration(nullptr, TRUE);
    printed = std::move(*result);
  } else {
    // Shared because std::function needs a copyable target and a promise can only be moved.
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = promise->get_future();
    p->done = [promise](std::expected<void, std::string> r) { promise->set_value(std::move(r)); };
    on_main_thread([p] { p->start(); });
    printed = answer.get();
  }
  if (!printed) {
    discard_temp_file(*tmp);
    return printed;
  }
  return commit_temp_file(*tmp, dest);
}

}  // namespace zq::platform
