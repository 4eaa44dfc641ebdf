// ayatana-appindicator backend of the tray icon.
#include "zq/platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace zq::platform {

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
  // The GTK 3 indicator API is marked deprecated in favour of a GLib-only one that sid lacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  t->impl_->indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
#pragma GCC diagnostic pop
  if (!t->impl_->indicator) return std::unexpected("the tray icon could not be created");
  app_indicator_set_status(t->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return t;
}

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
