// Start-up and the window, tray and instance handlers, with the GTK shell adapter they run on.
// Order of `run`: shell configuration with its single-instance and dialog services, the nine
// state objects (created empty by App), the handlers and the command dispatcher, the windows and
// page, then the event loop; `setup` runs once the windows exist. Fatal failures print one line
// to standard error and end the process with status 101.
#include "lib.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <type_traits>

#include "commands/capture.h"
#include "commands.h"
#include "commands/notes.h"
#include "zq/i18n.h"
#include "zq/base/json.h"
#include "zq/platform/dialogs.h"
#include "zq/platform/global_shortcut.h"
#include "zq/platform/open_uri.h"
#include "zq/platform/tray.h"
#include "zq/platform/webview_shell.h"
#include "zq/vault/capture_text.h"

namespace zarni {
namespace {

using zq::i18n::translate;

constexpr const char* APP_ID = "app.zarni.desktop";
constexpr const char* TRAY_ICON = "accessories-text-editor";

// The process-wide once-flag of the main window's first finished page load.
std::atomic<bool> g_main_page_loaded{false};

// ---- The test hook ZARNI_SMOKE=<folder>: a log of what the shell saw, a probe of the page's
// channel and policy after the first load, a screenshot, and D-Bus actions for what a test
// cannot click (the tray menu, a window's close button, a state dump).
class Smoke {
 public:
  explicit Smoke(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    out_.open(dir_ / "smoke.log", std::ios::app);
  }
  void log(const std::string& line) {
    std::lock_guard l(lock_);
    out_ << line << std::endl;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::mutex lock_;
  std::ofstream out_;
};

constexpr const char* SMOKE_PROBE = R"JS(
const out = {};
const shell = window.__zarni;
out.window = shell.window;
try { out.version = await shell.invoke("app_version", {}); } catch (e) { out.version_error = e; }
try { await shell.invoke("Ask", {}); } catch (e) { out.unknown = e; }
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective + " " + (e.blockedURI || "")));
window.__zarni_inline_ran = false;
const inline = document.createElement("script");
inline.textContent = "window.__zarni_inline_ran = true;";
document.head.appendChild(inline);
await new Promise((done) => {
  const remote = document.createElement("script");
  remote.src = "https://example.org/remote.js";
  remote.onload = remote.onerror = done;
  document.head.appendChild(remote);
  setTimeout(done, 3000);
});
await new Promise((done) => setTimeout(done, 200));
out.inline_ran = window.__zarni_inline_ran;
out.violations = violations;
if (VAULT) {
  // The open vault's folder is in the asset scope; its parent is not.
  const load = (url) => new Promise((done) => {
    const i = new Image();
    i.onload = () => done("loaded");
    i.onerror = () => done("refused");
    i.src = url;
  });
  const raw = shell.asset_url(VAULT);
  out.asset_inside = await load(shell.asset_url(VAULT + "/attachments/pic.png"));
  out.asset_outside = await load(shell.asset_url(VAULT + "/../outside.png"));
  out.asset_encoded = await load(raw + "/%2e%2e/outside.png");
  out.asset_encoded_slash = await load(raw + "/attachments%2f%2e%2e%2f%2e%2e%2foutside.png");
}
return JSON.stringify(out);
)JS";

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

// Runs a window-system question on the main thread and waits for it from any other thread.
template <class F>
auto on_main(F&& f) -> decltype(f()) {
  if (zq::platform::is_main_thread()) return f();
  using R = decltype(f());
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  zq::platform::on_main_thread([p, f = std::forward<F>(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      p->set_value();
    } else {
      p->set_value(f());
    }
  });
  return fut.get();
}

// The ShellHooks of the windowed program, over the platform shell, tray and shortcuts.
class GtkShell : public ShellHooks {
 public:
  zq::platform::Shell* shell = nullptr;
  Smoke* smoke = nullptr;

  void emit(std::string_view event, const std::string& payload, std::string_view window) override {
    if (smoke)
      smoke->log("emit " + std::string(event) + "@" + (window.empty() ? "all" : std::string(window)) + " " + payload);
    shell->emit(event, payload, window);
  }
  Dialogs& dialogs() override { return dialogs_; }
  void allow_asset_folder(const std::filesystem::path& folder) override { shell->allow_asset_folder(folder); }

  bool has_window(std::string_view label) override {
    return on_main([&] { return shell->has_window(label); });
  }
  void show_window(std::string_view label) override {
    on_main([&] { shell->show_window(label); });
  }
  void hide_window(std::string_view label) override {
    on_main([&] { shell->hide_window(label); });
  }
  bool window_visible(std::string_view label) override {
    return on_main([&] { return shell->window_visible(label); });
  }
  void unminimize_window(std::string_view label) override {
    on_main([&] { shell->unminimize_window(label); });
  }
  void focus_window(std::string_view label) override {
    on_main([&] { shell->focus_window(label); });
  }
  void set_always_on_top(std::string_view label, bool on) override {
    on_main([&] { shell->set_always_on_top(label, on); });
  }
  ShellStatus set_window_title(std::string_view label, const std::string& title) override {
    return on_main([&] { return shell->set_title(label, title); });
  }

  ShellStatus create_tray(const std::vector<TrayMenuItem>& menu, const std::string& tooltip,
                          std::function<void(const std::string&)> on_menu) override {
    return on_main([&]() -> ShellStatus {
      auto t = zq::platform::Tray::create(APP_ID, TRAY_ICON, std::move(on_menu));
      if (!t) return std::unexpected(t.error());
      tray_ = std::move(*t);
      if (auto r = set_tray_menu(menu); !r) return r;
      return set_tray_tooltip(tooltip);
    });
  }
  bool has_tray() override { return tray_ != nullptr; }
  ShellStatus set_tray_menu(const std::vector<TrayMenuItem>& items) override {
    return on_main([&]() -> ShellStatus {
      if (!tray_) return std::unexpected(std::string("no tray icon"));
      std::vector<zq::platform::TrayItem> t;
      for (const auto& i : items) t.push_back({i.id, i.label});
      return tray_->set_menu(t);
    });
  }
  ShellStatus set_tray_tooltip(const std::string& text) override {
    return on_main([&]() -> ShellStatus {
      if (!tray_) return std::unexpected(std::string("no tray icon"));
      return tray_->set_tooltip(text);
    });
  }
  const zq::platform::Tray* tray() const { return tray_.get(); }

  ShellStatus install_global_shortcuts(ShortcutHandler handler) override {
    return on_main([&]() -> ShellStatus {
      auto s = zq::platform::make_global_shortcuts();
      if (!s) return std::unexpected(s.error());
      shortcuts_ = std::move(*s);
      shortcut_handler_ = std::move(handler);
      return {};
    });
  }
  ShellStatus register_global_shortcut(const std::string& shortcut) override {
    return on_main([&]() -> ShellStatus {
      if (!shortcuts_) return std::unexpected(std::string("the global-shortcut service is not installed"));
      return shortcuts_->add(shortcut, [this](const std::string& s, bool pressed) {
        if (shortcut_handler_) shortcut_handler_(s, pressed);
      });
    });
  }

  void quit(int status) override { shell->quit(status); }

  std::expected<void, std::string> open_uri(const std::string& uri) override {
    if (smoke) smoke->log("open " + uri);
    return on_main([&] { return zq::platform::open_with_default(uri); });
  }

 private:
  GtkDialogs dialogs_;
  std::unique_ptr<zq::platform::Tray> tray_;
  std::unique_ptr<zq::platform::GlobalShortcuts> shortcuts_;
  ShortcutHandler shortcut_handler_;
};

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

void smoke_after_first_load(App& app, zq::platform::Shell& shell, Smoke& smoke) {
  const auto vault = load_settings(app).vault;
  const std::string body =
      "const VAULT = " + (vault ? zq::quote(zq::path_text(*vault)) : std::string("null")) + ";\n" + SMOKE_PROBE;
  shell.run_script(MAIN_WINDOW, body, [&app, &shell, &smoke](std::expected<std::string, std::string> r) {
    smoke.log(r ? "probe " + *r : "probe-failed " + r.error());
    const auto png = smoke.dir() / "main.png";
    shell.snapshot(MAIN_WINDOW, png, [&smoke, png](std::expected<void, std::string> s) {
      smoke.log(s ? "screenshot " + png.string() : "screenshot-failed " + s.error());
    });
    (void)app;
  });
}

}  // namespace

Settings setup_state(App& app) {
  Settings s = load_settings(app);
  zq::i18n::set_language(s.locale == "en");
  load_vault_at_start(app);
  return s;
}

std::vector<TrayMenuItem> tray_menu() {
  return {{std::string(TRAY_SHOW), translate("native.tray.show")},
          {std::string(TRAY_CAPTURE), translate("native.tray.capture")},
          {std::string(TRAY_QUIT), translate("native.tray.quit")}};
}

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
  if (e.kind == TrayEvent::Kind::Click && e.button == TrayEvent::Button::Left && e.state == TrayEvent::State::Up)
    show_main_window(app);
}

void on_page_load(App& app, std::string_view label, bool finished) {
  if (label != MAIN_WINDOW || !finished) return;
  if (g_main_page_loaded.exchange(true)) return;
  if (app.shell.has_window(MAIN_WINDOW)) raise_window(app, MAIN_WINDOW);
}

void on_window_close(App& app, std::string_view label) {
  commit_pending_edits(app);
  app.shell.hide_window(label);
}

void on_capture_shortcut(App& app, bool pressed) {
  if (!pressed) return;
  if (capture_window_showing(app)) {
    close_capture(app);
  } else {
    open_capture(app, std::nullopt);
  }
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd) {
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
  if (auto r = app.shell.create_tray(tray_menu(), translate("native.tray.tooltip"),
                                     [&app](const std::string& id) { on_tray_menu(app, id); });
      !r)
    return r;
  return refresh_native_texts(app);
}

int run(int argc, char** argv) {
  GtkShell hooks;
  std::unique_ptr<Smoke> smoke;
  if (const char* dir = std::getenv("ZARNI_SMOKE"); dir && *dir) {
    smoke = std::make_unique<Smoke>(dir);
    hooks.smoke = smoke.get();
  }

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
    auto payload = zq::parse_strict(call.args_json);
    inv.payload = payload ? std::move(*payload) : zq::Json::object();
    inv.respond = std::move(call.reply);
    // The table takes the invocation by value; keep a responder for the unknown-name answer.
    Invocation unknown{inv.name, {}, false, inv.window, inv.respond, {}};
    if (!table.invoke_handler(std::move(inv))) reject_unknown(unknown);
  };
  zq::platform::Shell* shell_ptr = nullptr;
  cfg.on_ready = [&app, &shell_ptr]() -> std::expected<void, std::string> {
    auto r = setup(app);
    if (!r) {
      std::cerr << "Failed to setup app: " << r.error() << std::endl;
      shell_ptr->quit(101);
    }
    return r;
  };
  cfg.on_page_load = [&app, &shell_ptr, &smoke](const std::string& label, bool finished) {
    const bool first = label == MAIN_WINDOW && finished && !g_main_page_loaded.load();
    on_page_load(app, label, finished);
    if (smoke) {
      if (finished) smoke->log("load " + label);
      if (first) smoke_after_first_load(app, *shell_ptr, *smoke);
    }
  };
  cfg.on_close_request = [&app, &smoke](const std::string& label) {
    if (smoke) smoke->log("close-request " + label);
    on_window_close(app, label);
  };
  if (smoke) {
    cfg.on_page_event = [&smoke](const std::string& window, const std::string& name, const std::string& payload) {
      smoke->log("received " + window + " " + name + " " + payload);
    };
    cfg.actions["smoke-tray"] = [&app](const std::string& id) { on_tray_menu(app, id); };
    cfg.actions["smoke-close"] = [&shell_ptr](const std::string& label) { shell_ptr->request_close(label); };
    cfg.actions["smoke-shot"] = [&shell_ptr, &smoke](const std::string& label) {
      const auto png = smoke->dir() / (label + ".png");
      shell_ptr->snapshot(label, png, [&smoke, png](std::expected<void, std::string> s) {
        smoke->log(s ? "screenshot " + png.string() : "screenshot-failed " + s.error());
      });
    };
    cfg.actions["smoke-state"] = [&shell_ptr, &hooks, &smoke](const std::string&) {
      std::string line = "state";
      for (auto label : {MAIN_WINDOW, CAPTURE_WINDOW})
        line += " " + std::string(label) + "=" + (shell_ptr->window_visible(label) ? "shown" : "hidden") + " title=" +
                zq::quote(shell_ptr->title(label));
      if (auto* t = hooks.tray()) {
        line += " tooltip=" + zq::quote(t->tooltip());
        for (const auto& i : t->items()) line += " tray." + i.id + "=" + zq::quote(i.label);
      }
      smoke->log(line);
    };
  }

  zq::platform::Shell shell(std::move(cfg));
  shell_ptr = &shell;
  hooks.shell = &shell;
  auto status = shell.run(argc, argv);
  if (!status) {
    std::cerr << "error while running Zarni: " << status.error() << std::endl;
    return 101;
  }
  if (smoke) smoke->log("exit " + std::to_string(*status));
  // Running jobs are not waited for: the process ends here, without unwinding the state objects
  // that worker threads may still hold.
  std::fflush(nullptr);
  std::exit(*status);
}

}  // namespace zarni
