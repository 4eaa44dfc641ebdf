// Reading shortcut texts into GTK accelerators, as the capture shortcut setting gives them.
#include "zq/platform/global_shortcut.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zq::platform {
namespace {

TEST(Accelerator, ReadsModifiersAndOneKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ctrl+Shift+Space", "<Control><Shift>space"},
      {"ctrl+shift+space", "<Control><Shift>space"},
      {"Alt+F4", "<Alt>F4"},
      {"CommandOrControl+K", "<Control>k"},
      {"Super + Enter", "<Super>Return"},
      {"Ctrl+Ctrl+1", "<Control>1"},
      {"F12", "F12"},
  };
  for (const auto& [in, out] : cases) {
    auto a = to_accelerator(in);
    ASSERT_TRUE(a) << in << ": " << a.error();
    EXPECT_EQ(*a, out);
  }
}

TEST(Accelerator, RefusesTextsWithoutAKeyOrWithUnknownParts) {
  for (const char* bad : {"Ctrl+", "", "+", "Hyper+K", "Ctrl+NoSuchKey", "Ctrl+Shift+"}) {
    auto a = to_accelerator(bad);
    EXPECT_FALSE(a) << bad;
    if (!a) {
      EXPECT_NE(a.error().find(bad), std::string::npos) << a.error();
    }
  }
}

// Real key grabs on the test display: xdotool presses the combinations as another client would.
// Shifted keys are the ones that key matching can get wrong (Shift+J read as "J").
TEST(KeybinderShortcuts, APressReachesTheHandlerOnTheMainLoop) {
  if (!std::getenv("DISPLAY") || std::system("command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "needs a display and xdotool (run under tools/test-env)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto service = make_global_shortcuts();
  ASSERT_TRUE(service) << service.error();
  const std::vector<std::pair<std::string, std::string>> cases = {{"Ctrl+Shift+J", "ctrl+shift+j"},
                                                                  {"Ctrl+Alt+Space", "ctrl+alt+space"}};
  auto pump = [](int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  for (const auto& [shortcut, keys] : cases) {
    std::vector<std::pair<std::string, bool>> presses;
    auto added = (*service)->add(shortcut, [&](const std::string& s, bool pressed) { presses.push_back({s, pressed}); });
    ASSERT_TRUE(added) << shortcut << ": " << added.error();
    EXPECT_FALSE((*service)->add(shortcut, [](const std::string&, bool) {}));  // one handler per combination

    const std::string press = "xdotool key " + keys;
    std::thread presser([&press] { (void)std::system(press.c_str()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (presses.empty() && std::chrono::steady_clock::now() < deadline) pump(10);
    presser.join();
    ASSERT_EQ(presses.size(), 1u) << shortcut;
    EXPECT_EQ(presses[0], std::make_pair(shortcut, true));

    (*service)->remove(shortcut);
    presses.clear();
    // A removed combination reaches nothing: press it, then a still-grabbed sentinel. The display
    // delivers one client's keys in order, so once the sentinel arrives the first press is done.
    bool sentinel = false;
    ASSERT_TRUE((*service)->add("Ctrl+Alt+Shift+K", [&](const std::string&, bool pressed) { sentinel |= pressed; }));
    const std::string both = press + " ctrl+alt+shift+k";
    std::thread again([&both] { (void)std::system(both.c_str()); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sentinel && std::chrono::steady_clock::now() < limit) pump(10);
    again.join();
    (*service)->remove("Ctrl+Alt+Shift+K");
    EXPECT_TRUE(sentinel) << shortcut;
    EXPECT_TRUE(presses.empty()) << shortcut;
  }
  EXPECT_FALSE((*service)->add("Ctrl+", [](const std::string&, bool) {}));
}

}  // namespace
}  // namespace zq::platform
