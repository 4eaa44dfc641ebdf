// GtkFileChooserDialog backend of the pickers.
#include "zq/platform/dialogs.h"

#include <gtk/gtk.h>

#include <future>

#include "zq/platform/webview_shell.h"

namespace zq::platform {
namespace {

// Shows GTK's file chooser and blocks the caller until the user answers. The public pickers pack
// their arguments into a request, and `run` either shows the dialog at once and turns the main
// loop itself, or queues it for the main thread and waits on a future. An empty list means
// cancelled, which the single-path pickers turn into nullopt. A worker's wait ends only if the
// main loop is running.
struct Request {
  GtkFileChooserAction action;
  std::string title;
  std::string file_name;
  std::vector<PickFilter> filters;
  bool multiple = false;
};

// Finds the window to put the dialog above. With no visible active window the result is null, and
// the dialog opens without a parent.
GtkWindow* active_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_is_active(w)) found = w;
  }
  // The list belongs to the caller but the windows in it do not, so just the list is freed.
  g_list_free(all);
  return found;
}

// Shows the dialog on the main loop and calls `done` with the chosen paths (empty: cancelled).
void show(const Request& r, std::function<void(std::vector<std::filesystem::path>)> done) {
  const bool save = r.action == GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* accept = r.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : save ? "_Save" : "_Open";
  GtkWidget* d = gtk_file_chooser_dialog_new(r.title.c_str(), active_window(), r.action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(fc, r.multiple);
  // Keeps the choice to local files, since the answer is read back as file names and not as URIs.
  gtk_file_chooser_set_local_only(fc, TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!r.file_name.empty()) gtk_file_chooser_set_current_name(fc, r.file_name.c_str());
  }
  for (const auto& f : r.filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Match the extension in any letter case: "*.[mM][pP]3".
      std::string pattern = "*.";
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      // A filter accepts a file that matches one of its patterns, so the extensions add up.
      gtk_file_filter_add_pattern(ff, pattern.c_str());
    }
    // The chooser takes over the filter's floating reference, so there is no unref here.
    gtk_file_chooser_add_filter(fc, ff);
  }
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  // The callback goes on the heap because this function returns while the dialog is still open;
  // the response handler frees it.
  auto* boxed = new std::function<void(std::vector<std::filesystem::path>)>(std::move(done));
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, int response, gpointer p) {
                     // Takes ownership, so the callback is freed when the handler ends. Closing
                     // the window also arrives here as a response, and anything but accept leaves
                     // the list empty.
                     std::unique_ptr<std::function<void(std::vector<std::filesystem::path>)>> cb(
                         static_cast<std::function<void(std::vector<std::filesystem::path>)>*>(p));
                     std::vector<std::filesystem::path> out;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                       for (GSList* l = names; l; l = l->next) {
                         // The path copies the name before the name is freed; the list nodes are
                         // freed separately below.
                         out.emplace_back(static_cast<char*>(l->data));
                         g_free(l->data);
                       }
                       g_slist_free(names);
                     }
                     // The dialog goes before the callback runs, so it is already gone when the
                     // waiting caller carries on.
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                     (*cb)(std::move(out));
                   }),
                   boxed);
  gtk_widget_show(d);
}

// Waiting on the future from the main thread would hang, because the dialog needs the very loop
// that thread runs; hence the two ways of waiting.
std::vector<std::filesystem::path> run(Request r) {
  if (is_main_thread()) {
    // A caller on the main thread waits in a nested loop; commands are meant to call from workers.
    std::vector<std::filesystem::path> out;
    bool finished = false;
    // Capturing locals by reference works here because this frame stays until `finished` is set.
    show(r, [&](std::vector<std::filesystem::path> p) {
      out = std::move(p);
      finished = true;
    });
    while (!finished) g_main_context_iteration(nullptr, TRUE);
    return out;
  }
  // Shared because std::function needs a callable that can be copied, and a promise can only be
  // moved.
  auto answer = std::make_shared<std::promise<std::vector<std::filesystem::path>>>();
  auto fut = answer->get_future();
  on_main_thread([r = std::move(r), answer] {
    show(r, [answer](std::vector<std::filesystem::path> p) { answer->set_value(std::move(p)); });
  });
  return fut.get();
}

std::optional<std::filesystem::path> first(std::vector<std::filesystem::path> v) {
  if (v.empty()) return std::nullopt;
  return v.front();
}

}  // namespace

std::optional<std::filesystem::path> pick_folder(const std::string& title) {
  return first(run({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, {}, false}));
}

std::optional<std::filesystem::path> pick_file(const std::string& title, const std::vector<PickFilter>& filters) {
  return first(run({GTK_FILE_CHOOSER_ACTION_OPEN, title, {}, filters, false}));
}

std::vector<std::filesystem::path> pick_files(const std::string& title, const std::vector<PickFilter>& filters) {
  return run({GTK_FILE_CHOOSER_ACTION_OPEN, title, {}, filters, true});
}

std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& file_name,
                                               const std::vector<PickFilter>& filters) {
  return first(run({GTK_FILE_CHOOSER_ACTION_SAVE, title, file_name, filters, false}));
}

}  // namespace zq::platform
