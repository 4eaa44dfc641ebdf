/*
 * Records a run of the windowed program as lines in smoke.log and PNG screenshots, all in the
 * folder that ZARNI_SMOKE names. configure wraps the shell's callbacks so that page loads, close
 * requests and page events are logged, and adds actions by which a page can drive the tray,
 * windows and screenshots. The first finished load of the main window starts a chain: the probe
 * script runs in the page, its JSON result is logged, then a screenshot is taken. Everything ends
 * in log, the one place that writes to the file.
 */
#include "testing/smoke.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/settings.h"
#include "zq/base/json.h"
#include "zq/platform/tray.h"
#include "zq/platform/webview_shell.h"

namespace zarni::testing {
namespace {

// Needs a VAULT constant declared in front of it, and a caller that runs it as an async function
// body, since it uses await and return. The violation listener is added before the two script
// elements, or their events would be missed. The 3000 ms timer bounds the wait when the remote
// script neither loads nor fails, and the further 200 ms lets late violation events arrive before
// the list is reported.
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

// Seconds since the process was started, the dynamic loader's work included: the kernel's start
// time of the process (field 22 of /proc/self/stat, in clock ticks since boot) against the boot
// clock. Negative when it cannot be read.
double seconds_since_process_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');  // the command name may hold blanks and brackets
  if (close == std::string::npos) return -1;
  // Skipping the bracket and the blank after it makes field 3 the first one read.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Reads and drops fields 3 to 21, nineteen in all, so the next extraction yields field 22.
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return -1;
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  // With 100 ticks a second, a start at tick 12345 is 123.45 s after boot; a clock of 125.00 s
  // then gives an age of 1.55 s.
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9 - double(start_ticks) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

// Returns null when the variable is unset or empty, so callers must test the pointer before using
// it.
std::unique_ptr<Smoke> Smoke::from_environment() {
  const char* dir = std::getenv("ZARNI_SMOKE");
  if (!dir || !*dir) return nullptr;
  return std::make_unique<Smoke>(dir);
}

Smoke::Smoke(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  // Append mode keeps the lines of earlier runs in the same folder.
  out_.open(dir_ / "smoke.log", std::ios::app);
}

void Smoke::log(const std::string& line) {
  // The lock keeps lines whole if callbacks arrive on different threads, and std::endl flushes
  // each one so that it survives an abrupt end.
  std::lock_guard l(lock_);
  out_ << line << std::endl;
}

void Smoke::snapshot(zq::platform::Shell& shell, const std::string& label) {
  const auto png = dir_ / (label + ".png");
  // The callback holds this, so the Smoke object must outlive any pending screenshot. A repeated
  // label reuses the same file path.
  shell.snapshot(label, png, [this, png](std::expected<void, std::string> s) {
    log(s ? "screenshot " + png.string() : "screenshot-failed " + s.error());
  });
}

void Smoke::after_first_load(App& app, zq::platform::Shell& shell) {
  const auto vault = load_settings(app).vault;
  // Quoting the path as JSON makes it a valid script literal whatever characters it holds; without
  // a vault the constant is null and the probe skips its asset checks.
  const std::string body =
      "const VAULT = " + (vault ? zq::quote(zq::path_text(*vault)) : std::string("null")) + ";\n" + SMOKE_PROBE;
  shell.run_script(MAIN_WINDOW, body, [this, &shell](std::expected<std::string, std::string> r) {
    log(r ? "probe " + *r : "probe-failed " + r.error());
    // Taken inside the callback, so the picture follows the probe, whether that succeeded or
    // failed.
    snapshot(shell, std::string(MAIN_WINDOW));
  });
}

// The shell is a reference to the caller's pointer, read only when a handler runs, so it may still
// be null during this call. That pointer variable and the app must outlive the handlers.
void Smoke::configure(App& app, zq::platform::ShellConfig& cfg, zq::platform::Shell* const& shell,
                      std::function<const zq::platform::Tray*()> tray) {
  // Each handler logs, then runs the program's own.
  cfg.on_page_load = [this, &app, &shell, next = std::move(cfg.on_page_load)](const std::string& label,
                                                                             bool finished) {
    // Later loads of the main window find main_loaded_ set, so the age and the probe are recorded
    // once per run.
    const bool first = label == MAIN_WINDOW && finished && !main_loaded_;
    if (first) {
      main_loaded_ = true;
      char age[32];
      std::snprintf(age, sizeof age, "%.3f", seconds_since_process_start());
      log(std::string("first-page ") + age + " s");
    }
    // The age above is taken before this call, so time spent in the program's own handler is not
    // counted in it.
    if (next) next(label, finished);
    if (finished) log("load " + label);
    if (first) after_first_load(app, *shell);
  };
  cfg.on_close_request = [this, next = std::move(cfg.on_close_request)](const std::string& label) {
    log("close-request " + label);
    if (next) next(label);
  };
  cfg.on_page_event = [this](const std::string& window, const std::string& name, const std::string& payload) {
    log("received " + window + " " + name + " " + payload);
  };
  // Here the action's argument is a tray menu id; the close and shot actions take a window label.
  cfg.actions["smoke-tray"] = [&app](const std::string& id) { on_tray_menu(app, id); };
  cfg.actions["smoke-close"] = [&shell](const std::string& label) { shell->request_close(label); };
  cfg.actions["smoke-shot"] = [this, &shell](const std::string& label) { snapshot(*shell, label); };
  cfg.actions["smoke-state"] = [this, &shell, tray = std::move(tray)](const std::string&) {
    std::string line = "state";
    for (auto label : {MAIN_WINDOW, CAPTURE_WINDOW})
      line += " " + std::string(label) + "=" + (shell->window_visible(label) ? "shown" : "hidden") +
              " title=" + zq::quote(shell->title(label));
    // The tray is asked for anew at each request; when there is none, the line ends after the
    // window states.
    if (const auto* t = tray()) {
      line += " tooltip=" + zq::quote(t->tooltip());
      for (const auto& i : t->items()) line += " tray." + i.id + "=" + zq::quote(i.label);
    }
    log(line);
  };
}

void Smoke::emitted(std::string_view event, const std::string& payload, std::string_view window) {
  // An empty window name is logged as a broadcast, for example "emit name@all payload".
  log("emit " + std::string(event) + "@" + (window.empty() ? "all" : std::string(window)) + " " + payload);
}

void Smoke::opened(const std::string& uri) { log("open " + uri); }

void Smoke::exited(int status) { log("exit " + std::to_string(status)); }

}  // namespace zarni::testing
