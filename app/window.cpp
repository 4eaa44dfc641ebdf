// The windowed program's shell adapter and its entry. Order of `run`: shell configuration with
// its single-instance and dialog services, the nine state objects (created empty by App), the
// handlers and the command dispatcher, the windows and page, then the event loop; `setup` runs
// once the windows exist. Fatal failures print one line to standard error and end the process
// with status 101.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "commands.h"
#include "lib.h"
#include "zq/base/json.h"
#include "zq/platform/dialogs.h"
#include "zq/platform/global_shortcut.h"
#include "zq/platform/open_uri.h"
#include "zq/export/pdf.h"
#include "zq/platform/tray.h"
#include "zq/platform/webview_shell.h"

namespace zarni {
namespace {

// Connects the program's core to the desktop: GtkShell turns the core's requests into platform
// calls, and callbacks in the shell configuration carry page calls and window events back. Most
// window, tray and shortcut requests hop to the main thread through `run_on_main`. The two sides
// need each other, so `run` builds the hooks with a null shell pointer, then App and the command
// table, then the callbacks, and fills in the pointer once the Shell exists; requests that use the
// shell must come after that.
constexpr const char* APP_ID = "app.zarni.desktop";
// The program's own mark, drawn by the tray itself, rather than a theme's stock icon.
constexpr std::string_view TRAY_ICON = zq::platform::OWN_TRAY_ICON;

class GtkDialogs : public Dialogs {
 public:
  static std::vector<zq::platform::PickFilter> filters(const std::vector<FileFilter>& in) {
    std::vector<zq::platform::PickFilter> out;
    for (const auto& f : in) out.push_back({f.name, f.extensions});
    return out;
  }
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    return zq::platform::pick_folder(title);
  }
  std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                 const std::vector<FileFilter>& f) override {
    return zq::platform::pick_file(title, filters(f));
  }
  std::vector<std::filesystem::path> pick_files(const std::string& title, const std::vector<FileFilter>& f) override {
    return zq::platform::pick_files(title, filters(f));
  }
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& name,
                                                 const std::vector<FileFilter>& f) override {
    return zq::platform::save_file(title, name, filters(f));
  }
};

using zq::platform::run_on_main;

// The ShellHooks of the windowed program, over the platform shell, tray and shortcuts.
class GtkShell : public ShellHooks {
 public:
  // Borrowed, and null until `run` has built the Shell. The methods below use it without a check,
  // so it must be set before a command or event reaches them.
  zq::platform::Shell* shell = nullptr;
  RunObserver* observer = nullptr;

  // The observer hears of the event first, on the caller's thread; this method does not go through
  // `run_on_main` itself.
  void emit(std::string_view event, const std::string& payload, std::string_view window) override {
    if (observer) observer->emitted(event, payload, window);
    shell->emit(event, payload, window);
  }
  Dialogs& dialogs() override { return dialogs_; }
  void allow_asset_folder(const std::filesystem::path& folder) override { shell->allow_asset_folder(folder); }

  // The lambda captures the label by reference and its result is returned, so this form relies on
  // `run_on_main` finishing the work before it returns. The window methods below follow the same
  // pattern.
  bool has_window(std::string_view label) override {
    return run_on_main([&] { return shell->has_window(label); });
  }
  void show_window(std::string_view label) override {
    run_on_main([&] { shell->show_window(label); });
  }
  void hide_window(std::string_view label) override {
    run_on_main([&] { shell->hide_window(label); });
  }
  bool window_visible(std::string_view label) override {
    return run_on_main([&] { return shell->window_visible(label); });
  }
  void unminimize_window(std::string_view label) override {
    run_on_main([&] { shell->unminimize_window(label); });
  }
  void focus_window(std::string_view label) override {
    run_on_main([&] { shell->focus_window(label); });
  }
  void set_always_on_top(std::string_view label, bool on) override {
    run_on_main([&] { shell->set_always_on_top(label, on); });
  }
  ShellStatus set_window_title(std::string_view label, const std::string& title) override {
    return run_on_main([&] { return shell->set_title(label, title); });
  }

  // `tray_` is replaced only after the new tray exists, so a failed creation leaves the former one
  // in place. The menu and tooltip calls enter `run_on_main` again from inside it, which needs
  // that function to work when already on the main thread. If one of them fails, its error is
  // returned with `tray_` already set.
  ShellStatus create_tray(const std::vector<TrayMenuItem>& menu, const std::string& tooltip,
                          std::function<void(const std::string&)> on_menu) override {
    return run_on_main([&]() -> ShellStatus {
      auto t = zq::platform::Tray::create(APP_ID, std::string(TRAY_ICON), std::move(on_menu));
      if (!t) return std::unexpected(t.error());
      tray_ = std::move(*t);
      if (auto r = set_tray_menu(menu); !r) return r;
      return set_tray_tooltip(tooltip);
    });
  }
  bool has_tray() override { return tray_ != nullptr; }
  // Takes the whole menu rather than a change to it. Without a tray it returns an error instead of
  // creating one, so `create_tray` has to come first.
  ShellStatus set_tray_menu(const std::vector<TrayMenuItem>& items) override {
    return run_on_main([&]() -> ShellStatus {
      if (!tray_) return std::unexpected(std::string("no tray icon"));
      std::vector<zq::platform::TrayItem> t;
      for (const auto& i : items) t.push_back({i.id, i.label});
      return tray_->set_menu(t);
    });
  }
  ShellStatus set_tray_tooltip(const std::string& text) override {
    return run_on_main([&]() -> ShellStatus {
      if (!tray_) return std::unexpected(std::string("no tray icon"));
      return tray_->set_tooltip(text);
    });
  }
  const zq::platform::Tray* tray() const { return tray_.get(); }

  // On failure the previous service and handler stay as they were, since both are assigned only
  // after the new service has been made.
  ShellStatus install_global_shortcuts(ShortcutHandler handler) override {
    return run_on_main([&]() -> ShellStatus {
      auto s = zq::platform::make_global_shortcuts();
      if (!s) return std::unexpected(s.error());
      shortcuts_ = std::move(*s);
      shortcut_handler_ = std::move(handler);
      return {};
    });
  }
  ShellStatus register_global_shortcut(const std::string& shortcut) override {
    return run_on_main([&]() -> ShellStatus {
      if (!shortcuts_) return std::unexpected(std::string("the global-shortcut service is not installed"));
      // The callback reaches the handler through `this` at the moment of the key press, so it
      // holds no copy; an empty handler makes the press do nothing.
      return shortcuts_->add(shortcut, [this](const std::string& s, bool pressed) {
        if (shortcut_handler_) shortcut_handler_(s, pressed);
      });
    });
  }

  void quit(int status) override { shell->quit(status); }

  // The observer is told before the attempt, so it also learns of addresses that then fail to
  // open.
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    if (observer) observer->opened(uri);
    return run_on_main([&] { return zq::platform::open_with_default(uri); });
  }
  std::expected<void, std::string> print_pdf(const std::string& html, const std::string& base_uri,
                                             const std::filesystem::path& out) override {
    return zq::book::print_pdf(html, base_uri, out);
  }

 private:
  GtkDialogs dialogs_;
  std::unique_ptr<zq::platform::Tray> tray_;
  std::unique_ptr<zq::platform::GlobalShortcuts> shortcuts_;
  ShortcutHandler shortcut_handler_;
};

// Both windows load index.html; the query `?window=capture` marks the second one. Both are
// configured from the start, with the capture window hidden, so later it needs showing, not
// creating.
std::vector<zq::platform::WindowConfig> window_configs() {
  zq::platform::WindowConfig main;
  main.label = std::string(MAIN_WINDOW);
  main.page = "index.html";
  main.title = "জার্নি";
  main.width = 1100;
  main.height = 720;
  main.min_width = 800;
  main.min_height = 560;
  main.maximized = true;

  zq::platform::WindowConfig capture;
  capture.label = std::string(CAPTURE_WINDOW);
  capture.page = "index.html?window=capture";
  capture.title = "দ্রুত ধারণ";
  capture.width = 560;
  capture.height = 340;
  capture.centred = true;
  capture.visible = false;
  capture.decorations = false;
  capture.resizable = false;
  capture.always_on_top = true;
  capture.skip_taskbar = true;
  return {main, capture};
}

}  // namespace

// Returns only when the shell fails to run, with 101; a normal end leaves through `std::exit` with
// the shell's own status. The observer may be null.
int run(int argc, char** argv, RunObserver* observer) {
  GtkShell hooks;
  hooks.observer = observer;

  App app(hooks, user_folders());
  CommandTable table(app);
  register_all_commands(table);

  zq::platform::ShellConfig cfg;
  cfg.app_id = APP_ID;
  cfg.windows = window_configs();
  cfg.csp = zq::platform::page_csp();
  cfg.on_second_instance = [&app](std::vector<std::string> args, std::string cwd) {
    on_second_instance(app, args, cwd);
  };
  cfg.on_invoke = [&table](zq::platform::Invoke call) {
    Invocation inv;
    inv.name = std::move(call.name);
    inv.window = std::move(call.window);
    inv.bytes_payload = call.bytes;
    // Arguments that do not parse become an empty object, so the command is still looked up
    // instead of the call being dropped here.
    auto payload = zq::parse_strict(call.args_json);
    inv.payload = payload ? std::move(*payload) : zq::Json::object();
    inv.respond = std::move(call.reply);
    // The table takes the invocation by value; keep a responder for the unknown-name answer.
    Invocation unknown{inv.name, {}, false, inv.window, inv.respond, {}};
    // A false result means the name is unknown; `reject_unknown` then answers the page through the
    // kept responder, since `inv` has been moved away.
    if (!table.invoke_handler(std::move(inv))) reject_unknown(unknown);
  };
  // Captured by reference because the Shell takes its callbacks before it exists itself. The
  // pointer is filled in before `shell.run` is called.
  zq::platform::Shell* shell_ptr = nullptr;
  cfg.on_ready = [&app, &shell_ptr]() -> std::expected<void, std::string> {
    auto r = setup(app);
    if (!r) {
      std::cerr << "Failed to setup app: " << r.error() << std::endl;
      shell_ptr->quit(101);
    }
    return r;
  };
  cfg.on_page_load = [&app](const std::string& label, bool finished) { on_page_load(app, label, finished); };
  cfg.on_close_request = [&app](const std::string& label) { on_window_close(app, label); };
  // Must come before `cfg` is moved into the Shell, so that the observer can still change the
  // callbacks. It gets the pointer by reference and the tray through a function because neither
  // exists yet.
  if (observer) observer->configure(app, cfg, shell_ptr, [&hooks] { return hooks.tray(); });

  zq::platform::Shell shell(std::move(cfg));
  shell_ptr = &shell;
  hooks.shell = &shell;
  auto status = shell.run(argc, argv);
  if (!status) {
    std::cerr << "error while running Zarni: " << status.error() << std::endl;
    return 101;
  }
  if (observer) observer->exited(*status);
  // Running jobs are not waited for: the process ends here, without unwinding the state objects
  // that worker threads may still hold.
  std::fflush(nullptr);
  // `std::exit` destroys static objects but not the locals of this function, so `app`, `table`,
  // `hooks` and `shell` remain in memory while the process ends.
  std::exit(*status);
}

}  // namespace zarni
