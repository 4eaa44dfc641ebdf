// The GTK pickers called from a worker thread, as asynchronous commands call them: the dialog
// appears on the main loop, the worker waits for the answer, a cancel gives nothing.
#include "zq/platform/dialogs.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace zq::platform {
namespace {

namespace fs = std::filesystem;

TEST(Dialogs, AnsweredFromTheMainLoopWhileAWorkerWaits) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under tools/test-env)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const fs::path root = fs::path(testing::TempDir()) / ("dialogs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  std::optional<fs::path> cancelled = fs::path("unset"), saved;
  std::vector<fs::path> none = {"unset"};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    cancelled = pick_folder("Cancel me");
    saved = save_file("Save me", "book.pdf", {{"PDF", {"pdf"}}});
    none = pick_files("Cancel many", {{"Pictures", {"png", "jpg"}}});
    done = true;
    g_main_context_wakeup(nullptr);
  });

  std::set<GtkWidget*> answered;
  std::map<GtkWidget*, std::chrono::steady_clock::time_point> seen;  // answered a moment after showing
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(w) || answered.contains(w)) continue;
      auto [it, fresh] = seen.try_emplace(w, std::chrono::steady_clock::now());
      if (std::chrono::steady_clock::now() - it->second < std::chrono::milliseconds(300)) continue;
      const std::string title = gtk_window_get_title(GTK_WINDOW(w));
      answered.insert(w);
      if (title == "Save me") {
        // As the user does: the chooser checks the name before it answers.
        gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT)));
      } else {
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free(all);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done) {
    // Unblock the worker so the test can end and report.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    g_list_free(all);
    while (!done) g_main_context_iteration(nullptr, FALSE);
  }
  worker.join();
  EXPECT_EQ(answered.size(), 3u);
  EXPECT_EQ(cancelled, std::nullopt);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->filename(), "book.pdf");  // the suggested name, in the chooser's folder
  EXPECT_TRUE(none.empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace zq::platform
