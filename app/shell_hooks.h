// What the command layer needs of the windowing shell. The GTK/WebKit shell implements it for
// the application; the headless host implements it without windows for tests and scripts.
// Window and tray operations are meant for the main thread; the GTK shell carries calls from
// other threads over to it. Every operation that can fail in a window system reports the failure
// as text; callers for which such a failure does not matter ignore it.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarni {

struct FileFilter {
  std::string name;                     // shown to the user
  std::vector<std::string> extensions;  // without dots
};

// Native file and folder pickers. Every call blocks until the user answers; none means cancelled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> pick_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) = 0;
  virtual std::vector<std::filesystem::path> pick_files(const std::string& title,
                                                        const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& file_name,
                                                         const std::vector<FileFilter>& filters) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
};

// Called on the main thread when a registered global shortcut is pressed (true) or released.
using ShortcutHandler = std::function<void(const std::string& shortcut, bool pressed)>;

using ShellStatus = std::expected<void, std::string>;

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // Sends an event to one window ("main", "capture") or to all (empty label). Any thread.
  virtual void emit(std::string_view event, const std::string& payload_json, std::string_view window = {}) = 0;
  virtual Dialogs& dialogs() = 0;
  // Lets the page's asset protocol serve the pictures and sound below this folder (the open vault)
  // and no longer those of the folder allowed before.
  virtual void allow_asset_folder(const std::filesystem::path&) {}

  // Windows by label. A label without a window does nothing (false for the questions).
  virtual bool has_window(std::string_view /*label*/) { return false; }
  virtual void show_window(std::string_view /*label*/) {}
  virtual void hide_window(std::string_view /*label*/) {}
  virtual bool window_visible(std::string_view /*label*/) { return false; }
  virtual void unminimize_window(std::string_view /*label*/) {}
  virtual void focus_window(std::string_view /*label*/) {}
  virtual void set_always_on_top(std::string_view /*label*/, bool /*on*/) {}
  virtual ShellStatus set_window_title(std::string_view /*label*/, const std::string& /*title*/) { return {}; }

  // The tray icon: built once by start-up with its menu and tooltip; `on_menu` receives the id
  // of a chosen item on the main thread.
  virtual ShellStatus create_tray(const std::vector<TrayMenuItem>& /*menu*/, const std::string& /*tooltip*/,
                                  std::function<void(const std::string&)> /*on_menu*/) {
    return {};
  }
  virtual bool has_tray() { return false; }
  virtual ShellStatus set_tray_menu(const std::vector<TrayMenuItem>& /*items*/) { return {}; }
  virtual ShellStatus set_tray_tooltip(const std::string& /*text*/) { return {}; }

  // The global-shortcut service: installed once with the handler of every shortcut; a failure
  // to install it is fatal at start-up. Registering names a shortcut such as "Ctrl+Shift+Space"
  // and fails with the service's reason (unreadable text, combination held elsewhere).
  virtual ShellStatus install_global_shortcuts(ShortcutHandler /*handler*/) { return {}; }
  virtual ShellStatus register_global_shortcut(const std::string& /*shortcut*/) {
    return std::unexpected(std::string("no global-shortcut service"));
  }

  // Ends the program with this exit status after the shell's own clean-up.
  virtual void quit(int /*status*/) {}

  // Opens a file or web address with the default program.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;

  // Prints an HTML document to a PDF file and gives its runs their text (A4, see zq/export/pdf.h):
  // only a shell with a display can; any thread.
  virtual std::expected<void, std::string> print_pdf(const std::string& /*html*/, const std::string& /*base_uri*/,
                                                     const std::filesystem::path& /*out*/) {
    return std::unexpected(std::string("no display to print on"));
  }
};

}  // namespace zarni
