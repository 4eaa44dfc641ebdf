// The web-view application shell: GTK 3 windows that show the page in WebKitGTK 4.1 web views,
// the command channel between the page and native code, events to the page, the page's own
// scheme and the asset scheme, the Content-Security-Policy, and single-instance hand-over
// through GApplication on the D-Bus session bus.
//
// The page's side of the channel, injected into every page before its own scripts run:
//
//   window.__zarni = {
//     window: "main" | "capture",                 // the label of the window showing the page
//     invoke(name, args) -> Promise,              // args: a JSON object (default {}) or an
//                                                 // ArrayBuffer/typed array (a bytes payload);
//                                                 // resolved with the answer's JSON value or
//                                                 // rejected with the rejection's JSON value
//                                                 // (a string or an error object), exactly once
//     listen(event, fn) -> unlisten,              // fn(payload) for every event of that name;
//                                                 // calling unlisten() removes it
//     asset_url(path) -> string,                  // the asset-scheme URL of an absolute file path
//   };
//   window.__event(name, payload)                 // how native code delivers an event
//
// Pages come from zarni://app/<file> (embedded at build time); vault files from
// zarni-asset://localhost/<percent-encoded absolute path>, served only inside the asset scope.
//
// Threads: construct, run and call the window operations on the main thread. `emit`,
// `allow_asset_folder`, `quit` and every reply may be used from any thread; they are carried
// over to the main thread.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/platform/main_thread.h"

namespace zq::platform {

struct WindowConfig {
  std::string label;
  std::string page;   // file and query under zarni://app/, such as "index.html?window=capture"
  std::string title;  // the initial title
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool maximized = false;
  bool centred = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// Resolves (ok) or rejects the page's pending call with a JSON text. Only the first use counts.
using Reply = std::function<void(bool ok, std::string json)>;

struct Invoke {
  std::string window;     // label of the calling window
  std::string name;
  std::string args_json;  // the JSON text of the arguments ("{}" when none were given)
  bool bytes = false;     // the page sent a raw byte payload
  Reply reply;
};

struct ShellConfig {
  std::string app_id;  // also the D-Bus name of the single instance
  bool single_instance = true;
  std::vector<WindowConfig> windows;
  std::string csp;  // sent with every page response

  // Handlers; all run on the main thread.
  std::function<std::expected<void, std::string>()> on_ready;  // windows exist; an error is fatal
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  std::function<void(const std::string& label, bool finished)> on_page_load;
  std::function<void(const std::string& label)> on_close_request;  // the close itself is refused
  std::function<void(Invoke)> on_invoke;

  // Application actions reachable over D-Bus (org.gtk.Actions), each with an optional text
  // parameter. Only test hooks install any.
  std::map<std::string, std::function<void(const std::string& parameter)>> actions;
  // Test hook: events received by the page are reported here (window, name, payload JSON).
  std::function<void(const std::string&, const std::string&, const std::string&)> on_page_event;
};

// The page's Content-Security-Policy: scripts, styles and fonts only from the page itself,
// pictures and sound also from the asset scheme, no connections.
std::string page_csp();

class Shell {
 public:
  explicit Shell(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until `quit`; the exit status, or the reason the shell could not start.
  // A second start hands its command line to the running instance and answers its status.
  std::expected<int, std::string> run(int argc, char** argv);
  void quit(int status);  // any thread

  // Window operations (main thread). Unknown labels are ignored (false, or an error text).
  bool has_window(std::string_view label) const;
  bool window_visible(std::string_view label) const;
  void show_window(std::string_view label);
  void hide_window(std::string_view label);
  void unminimize_window(std::string_view label);
  void focus_window(std::string_view label);
  void set_always_on_top(std::string_view label, bool on);
  std::expected<void, std::string> set_title(std::string_view label, const std::string& title);
  std::string title(std::string_view label) const;
  void reload(std::string_view label);
  // Asks a window to close as its close button would (the close-request handler decides).
  void request_close(std::string_view label);

  // Sends an event to one window, or to all with an empty label (any thread).
  void emit(std::string_view event, std::string payload_json, std::string_view label = {});
  // The asset protocol serves this folder only (the open vault), in place of the one before. Any thread.
  void allow_asset_folder(const std::filesystem::path& folder);

  // Runs an async JavaScript function body in a window's page; the callback gets its result
  // (awaited when it is a promise): a string as its text, anything else as JSON; or the
  // exception's text (main thread).
  void run_script(std::string_view label, const std::string& body,
                  std::function<void(std::expected<std::string, std::string>)> done);
  // Writes a PNG of the window's visible page (main thread).
  void snapshot(std::string_view label, const std::filesystem::path& png,
                std::function<void(std::expected<void, std::string>)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::platform
