// Reading shortcut texts into GTK accelerators, as the capture shortcut setting gives them.
#include "zq/platform/global_shortcut.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zq::platform
