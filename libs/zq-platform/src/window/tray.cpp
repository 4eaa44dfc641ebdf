// ayatana-appindicator backend of the tray icon. The program's own icon is an SVG kept here and
// written (atomically, once per start) as "<name>.svg" into a folder of the user's runtime folder,
// which the indicator is given as its icon path.
#include "zq/platform/tray.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "zq/base/files.h"

namespace zq::platform {

namespace {

// The program's mark: a light diamond with its inner diamond on the program's green, the same
// sign as the page's header.
constexpr std::string_view OWN_ICON_SVG =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
    R"(<rect x="2" y="2" width="60" height="60" rx="14" fill="#2b6a4f"/>)"
    R"(<path d="M32 9 L55 32 L32 55 L9 32 Z" fill="none" stroke="#ffffff" stroke-width="5" stroke-linejoin="round"/>)"
    R"(<path d="M32 22 L42 32 L32 42 L22 32 Z" fill="#ffffff"/>)"
    R"(</svg>)";

// Writes the own icon and answers its folder.
std::expected<std::string, std::string> install_own_icon() {
  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / "app.zarni.desktop" / "icons";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("the tray icon's folder could not be made: " + ec.message());
  auto file = folder / (std::string(OWN_TRAY_ICON) + ".svg");
  if (auto w = zq::write_file_atomic(file, OWN_ICON_SVG); !w) return std::unexpected(w.error());
  return folder.string();
}

}  // namespace

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_menu;
  std::vector<std::unique_ptr<std::string>> ids;  // kept alive for the menu's signal handlers
};

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(const std::string& id, const std::string& icon,
                                                               std::function<void(const std::string&)> on_menu) {
  std::unique_ptr<Tray> t(new Tray());
  t->impl_ = std::make_unique<Impl>();
  t->impl_->on_menu = std::move(on_menu);
  std::string folder;
  if (icon == OWN_TRAY_ICON) {
    auto installed = install_own_icon();
    if (!installed) return std::unexpected(installed.error());
    folder = *installed;
  }
  // The GTK 3 indicator API is marked deprecated in favour of a GLib-only one that sid lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  t->impl_->indicator =
      folder.empty() ? app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                     : app_indicator_new_with_path(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                   folder.c_str());
#pragma GCC diagnostic pop
  if (!t->impl_->indicator) return std::unexpected("the tray icon could not be created");
  app_indicator_set_status(t->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return t;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string Tray::icon() const {
  const gchar* name = impl_ && impl_->indicator ? app_indicator_get_icon(impl_->indicator) : nullptr;
  return name ? name : "";
}

std::string Tray::icon_folder() const {
  const gchar* path = impl_ && impl_->indicator ? app_indicator_get_icon_theme_path(impl_->indicator) : nullptr;
  return path ? path : "";
}
#pragma GCC diagnostic pop

Tray::~Tray() {
  if (!impl_) return;
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) g_object_unref(impl_->menu);
}

std::expected<void, std::string> Tray::set_menu(const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected("the tray menu could not be created");
  g_object_ref_sink(menu);
  std::vector<std::unique_ptr<std::string>> ids;
  for (const auto& it : items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(it.label.c_str());
    if (!mi) {
      g_object_unref(menu);
      return std::unexpected("the tray menu item " + it.id + " could not be created");
    }
    ids.push_back(std::make_unique<std::string>(it.id));
    g_object_set_data(G_OBJECT(mi), "zarni-tray", this);
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                       auto* self = static_cast<Tray*>(g_object_get_data(G_OBJECT(mi), "zarni-tray"));
                       if (self->impl_->on_menu) self->impl_->on_menu(*static_cast<std::string*>(d));
                     }),
                     ids.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    gtk_widget_show(mi);
  }
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  if (impl_->menu) g_object_unref(impl_->menu);
  impl_->menu = menu;
  impl_->ids = std::move(ids);
  items_ = items;
  return {};
}

std::expected<void, std::string> Tray::set_tooltip(const std::string& text) {
  app_indicator_set_title(impl_->indicator, text.c_str());
  tooltip_ = text;
  return {};
}

}  // namespace zq::platform
