// Start-up's state and the window, tray and instance handlers, over the shell hooks only: the
// GTK shell adapter and `run` are in window.cpp, which only the windowed program links.
#include "lib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>

#include "commands/capture.h"
#include "commands.h"
#include "commands/notes.h"
#include "zq/i18n.h"
#include "zq/base/files.h"
#include "zq/base/json.h"
#include "zq/vault/capture_text.h"

namespace zarni {
namespace {

using zq::i18n::translate;

// The process-wide once-flag of the main window's first finished page load.
std::atomic<bool> g_main_page_loaded{false};

}  // namespace

Settings setup_state(App& app) {
  // "settings.json" is replaced through a temp file beside it: those a killed write left go first.
  zq::remove_stale_temp_files_in(settings_path(app).parent_path());
  Settings s = load_settings(app);
  // Must follow the load, since the language comes from the settings; `setup` builds its
  // translated tray texts only after this.
  zq::i18n::set_language(s.english());
  load_vault_at_start(app);
  return s;
}

// Labels are translated at the time of the call, so a language change needs a fresh list, which
// `refresh_native_texts` fetches. The ids stay the same in every language, and `on_tray_menu`
// matches on them.
std::vector<TrayMenuItem> tray_menu() {
  return {{std::string(TRAY_SHOW), translate("native.tray.show")},
          {std::string(TRAY_CAPTURE), translate("native.tray.capture")},
          {std::string(TRAY_QUIT), translate("native.tray.quit")}};
}

// A missing tray or window is skipped and counts as success. A failure stops the sequence, and
// texts already set are not rolled back.
std::expected<void, std::string> refresh_native_texts(App& app) {
  ShellHooks& shell = app.shell;
  if (shell.has_tray()) {
    if (auto r = shell.set_tray_menu(tray_menu()); !r) return r;
    if (auto r = shell.set_tray_tooltip(translate("native.tray.tooltip")); !r) return r;
  }
  if (shell.has_window(MAIN_WINDOW)) {
    if (auto r = shell.set_window_title(MAIN_WINDOW, translate("native.window.title")); !r) return r;
  }
  if (shell.has_window(CAPTURE_WINDOW)) {
    if (auto r = shell.set_window_title(CAPTURE_WINDOW, translate("native.capture.title")); !r) return r;
  }
  return {};
}

// Turning always-on-top on lifts the window over the others; turning it off after the focus call
// keeps it from staying pinned there.
void raise_window(App& app, std::string_view label) {
  app.shell.set_always_on_top(label, true);
  app.shell.focus_window(label);
  app.shell.set_always_on_top(label, false);
}

void show_main_window(App& app) {
  if (!app.shell.has_window(MAIN_WINDOW)) return;
  app.shell.unminimize_window(MAIN_WINDOW);
  app.shell.show_window(MAIN_WINDOW);
  raise_window(app, MAIN_WINDOW);
}

void on_tray_menu(App& app, std::string_view id) {
  if (id == TRAY_CAPTURE) {
    open_capture(app, std::nullopt);
  } else if (id == TRAY_SHOW) {
    show_main_window(app);
  } else if (id == TRAY_QUIT) {
    commit_pending_edits(app);
    app.shell.quit(0);
  }
}

void on_tray_click(App& app, const TrayEvent& e) {
  // A press and its release arrive as separate events; acting on Up alone shows the window once
  // per click.
  if (e.kind == TrayEvent::Kind::Click && e.button == TrayEvent::Button::Left && e.state == TrayEvent::State::Up)
    show_main_window(app);
}

void on_page_load(App& app, std::string_view label, bool finished) {
  // This test comes before the flag is touched, so a capture page or an unfinished load does not
  // use up the one raise.
  if (label != MAIN_WINDOW || !finished) return;
  // `exchange` returns the old value: false on the first finished load, which goes on, and true on
  // a later reload, which stops here and leaves the focus alone.
  if (g_main_page_loaded.exchange(true)) return;
  if (app.shell.has_window(MAIN_WINDOW)) raise_window(app, MAIN_WINDOW);
}

void on_window_close(App& app, std::string_view label) {
  commit_pending_edits(app);
  app.shell.hide_window(label);
}

void on_capture_shortcut(App& app, bool pressed) {
  // Without this, the release would toggle again and undo what the press did.
  if (!pressed) return;
  if (capture_window_showing(app)) {
    close_capture(app);
  } else {
    open_capture(app, std::nullopt);
  }
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd) {
  // Starts at 1 because args[0] is the program's own name.
  for (size_t i = 1; i < args.size(); ++i) {
    if (zq::capture::web_address(args[i])) {
      open_capture(app, args[i]);  // as given, blanks included
      return;
    }
  }
  show_main_window(app);
  zq::Json payload = zq::Json::object();
  payload["args"] = args;
  payload["cwd"] = cwd;
  app.emit("second-instance", zq::compact(payload));
}

std::expected<void, std::string> setup(App& app) {
  setup_state(app);
  if (auto r = register_capture_shortcut(app); !r) return r;
  // The callback holds `app` by reference, so `app` must outlive the tray.
  if (auto r = app.shell.create_tray(tray_menu(), translate("native.tray.tooltip"),
                                     [&app](const std::string& id) { on_tray_menu(app, id); });
      !r)
    return r;
  // The tray already has these texts; this call adds the window titles.
  return refresh_native_texts(app);
}

}  // namespace zarni
