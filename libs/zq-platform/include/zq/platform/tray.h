// The tray icon with its menu, on ayatana-appindicator (the StatusNotifier protocol).
// Invariants: main thread only; the menu is replaced whole, its items keep their ids; the
// indicator delivers menu choices only — a left click opens the menu, so no click events arrive.
// The program's own icon is drawn by the program itself (no icon theme has it): created with
// OWN_TRAY_ICON, the tray writes it into the user's runtime folder and shows it from there.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zq::platform {

// The icon name that stands for the program's own icon.
inline constexpr std::string_view OWN_TRAY_ICON = "app.zarni.desktop";

struct TrayItem {
  std::string id;
  std::string label;
};

class Tray {
 public:
  // Creates the indicator showing `icon` (a theme's icon name, or OWN_TRAY_ICON); `on_menu` gets
  // the id of a chosen item.
  static std::expected<std::unique_ptr<Tray>, std::string> create(const std::string& id, const std::string& icon,
                                                                  std::function<void(const std::string&)> on_menu);
  ~Tray();
  std::expected<void, std::string> set_menu(const std::vector<TrayItem>& items);
  // The indicator's title, which StatusNotifier hosts show as the tooltip.
  std::expected<void, std::string> set_tooltip(const std::string& text);
  const std::vector<TrayItem>& items() const { return items_; }
  const std::string& tooltip() const { return tooltip_; }
  // The icon the indicator shows and the folder it is found in (empty for a theme's icon).
  std::string icon() const;
  std::string icon_folder() const;

  struct Impl;

 private:
  Tray() = default;
  std::unique_ptr<Impl> impl_;
  std::vector<TrayItem> items_;
  std::string tooltip_;
};

}  // namespace zq::platform
