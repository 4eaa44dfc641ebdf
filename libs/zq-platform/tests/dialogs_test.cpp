// The GTK pickers called from a worker thread, as asynchronous commands call them: the dialog
// appears on the main loop set up as asked, the worker waits for the answer, a cancel gives
// nothing. (Accepting needs the chooser's own checks, which a test cannot drive reliably.)
#include "zq/platform/dialogs.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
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

  // Marks live on the dialog objects themselves: a later dialog can be given the address of one
  // answered and destroyed before it.
  std::size_t answered = 0;
  std::string save_name, save_filter;
  bool save_action = false;
  std::vector<std::unique_ptr<std::chrono::steady_clock::time_point>> seen;  // answered a moment after showing
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    // The list holds no references: answering one dialog may destroy another still on it.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) g_object_ref(l->data);
    for (GList* l = all; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(w) || g_object_get_data(G_OBJECT(w), "answered"))
        continue;
      auto* shown = static_cast<std::chrono::steady_clock::time_point*>(g_object_get_data(G_OBJECT(w), "shown"));
      if (!shown) {
        seen.push_back(std::make_unique<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now()));
        shown = seen.back().get();
        g_object_set_data(G_OBJECT(w), "shown", shown);
      }
      if (std::chrono::steady_clock::now() - *shown < std::chrono::milliseconds(300)) continue;
      const std::string title = gtk_window_get_title(GTK_WINDOW(w));
      g_object_set_data(G_OBJECT(w), "answered", GINT_TO_POINTER(1));
      ++answered;
      if (title == "Save me") {
        // What the user would see: the suggested name and the one filter; then cancel.
        auto* fc = GTK_FILE_CHOOSER(w);
        char* name = gtk_file_chooser_get_current_name(fc);
        save_name = name ? name : "";
        g_free(name);
        GtkFileFilter* f = gtk_file_chooser_get_filter(fc);
        save_filter = f && gtk_file_filter_get_name(f) ? gtk_file_filter_get_name(f) : "";
        save_action = gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SAVE;
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      } else {
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free_full(all, g_object_unref);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done) {
    // Unblock the worker so the test can end and report.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) g_object_ref(l->data);
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    g_list_free_full(all, g_object_unref);
    while (!done) g_main_context_iteration(nullptr, FALSE);
  }
  worker.join();
  EXPECT_EQ(answered, 3u);
  EXPECT_EQ(cancelled, std::nullopt);
  EXPECT_EQ(saved, std::nullopt);
  EXPECT_EQ(save_name, "book.pdf");
  EXPECT_EQ(save_filter, "PDF");
  EXPECT_TRUE(save_action);
  EXPECT_TRUE(none.empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace zq::platform
