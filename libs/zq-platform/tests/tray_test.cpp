// The tray on the real ayatana indicator under the test display: it shows the program's own mark,
// written by the program into the user's runtime folder, and not an icon from a theme.
#include "zq/platform/tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zq::platform {
namespace {

TEST(Tray, ShowsTheProgramsOwnIcon) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto tray = Tray::create("app.zarni.desktop.tray-test", std::string(OWN_TRAY_ICON), {});
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->icon(), OWN_TRAY_ICON);
  const std::filesystem::path file = std::filesystem::path((*tray)->icon_folder()) / "app.zarni.desktop.svg";
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
  std::ifstream in(file);
  std::stringstream svg;
  svg << in.rdbuf();
  EXPECT_TRUE(svg.str().starts_with("<svg ")) << svg.str();
  EXPECT_NE(svg.str().find("</svg>"), std::string::npos);

  // A theme's icon name is passed on as it is, with no folder of ours.
  auto themed = Tray::create("app.zarni.desktop.tray-test-2", "dialog-information", {});
  ASSERT_TRUE(themed) << themed.error();
  EXPECT_EQ((*themed)->icon(), "dialog-information");
  EXPECT_EQ((*themed)->icon_folder(), "");
}

}  // namespace
}  // namespace zq::platform
