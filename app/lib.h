// Start-up and the program's reactions to the desktop: `run` configures the shell, registers the
// state objects and handlers and hands the main thread to the event loop; `setup` brings the
// program into its working state once the windows exist. The handlers keep one rule: the
// program lives in the tray — closing a window hides it, and only the tray's quit ends it.
// Every handler runs on the main thread.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "commands/settings.h"

namespace zq::platform {
struct ShellConfig;
class Shell;
class Tray;
}  // namespace zq::platform

namespace zarni {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view CAPTURE_WINDOW = "capture";

// Loads the settings, sets the interface language (English only for exactly "en") and opens the
// saved vault if its folder exists. Shared with the headless host. Answers the loaded settings.
Settings setup_state(App& app);

// A test hook of the windowed program (see testing/smoke.h): it sees the shell's configuration
// before the shell starts, and then every event sent, address opened and the exit status.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // `shell` is set once the shell exists, before any handler runs; `tray` answers the tray icon
  // or null.
  virtual void configure(App& app, zq::platform::ShellConfig& cfg, zq::platform::Shell* const& shell,
                         std::function<const zq::platform::Tray*()> tray) = 0;
  virtual void emitted(std::string_view event, const std::string& payload, std::string_view window) = 0;
  virtual void opened(const std::string& uri) = 0;
  virtual void exited(int status) = 0;
};

// The program's entry: answers the exit status (0 after the tray's quit, 101 after a fatal
// start-up failure, or a second start's status once it has handed over its command line).
int run(int argc, char** argv, RunObserver* observer = nullptr);

// The one-time step after the windows exist: state, capture shortcut, tray, native texts.
std::expected<void, std::string> setup(App& app);

// Tray menu item ids.
inline constexpr std::string_view TRAY_SHOW = "show";
inline constexpr std::string_view TRAY_CAPTURE = "capture";
inline constexpr std::string_view TRAY_QUIT = "quit";

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class State { Up, Down } state = State::Up;
};

void on_tray_menu(App& app, std::string_view id);
void on_tray_click(App& app, const TrayEvent& event);
// The first finished load of the main window's page raises it, once per process.
void on_page_load(App& app, std::string_view label, bool finished);
// A close request: pending edits are committed ("Edit notes"), then the window is hidden.
void on_window_close(App& app, std::string_view label);
// The capture shortcut toggles the capture window (pressed only).
void on_capture_shortcut(App& app, bool pressed);
// A second start: its first web-address argument opens the capture window with it; otherwise the
// main window is shown and "second-instance" {args, cwd} is sent.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

void show_main_window(App& app);
void raise_window(App& app, std::string_view label);
// The tray menu in the current language: show, capture, quit.
std::vector<TrayMenuItem> tray_menu();
// Tray menu, tooltip and both window titles in the current language; the first failure.
std::expected<void, std::string> refresh_native_texts(App& app);

}  // namespace zarni
