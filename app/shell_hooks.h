// What the command layer needs of the windowing shell. The GTK/WebKit shell implements it for
// the application; the headless host implements it without windows for tests and scripts.
#pragma once
#include <expected>
#include <filesystem>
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

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // Sends an event to one window ("main", "capture") or to all (empty label).
  virtual void emit(std::string_view event, const std::string& payload_json, std::string_view window = {}) = 0;
  virtual Dialogs& dialogs() = 0;
  // Lets the page's asset protocol serve files below this folder.
  virtual void allow_asset_folder(const std::filesystem::path&) {}
  virtual void show_window(std::string_view /*label*/) {}
  virtual void hide_window(std::string_view /*label*/) {}
  virtual bool window_visible(std::string_view /*label*/) { return false; }
  // Tray texts and window titles in the current language.
  virtual std::expected<void, std::string> refresh_native_texts() { return {}; }
  // Opens a file or web address with the default program.
  virtual std::expected<void, std::string> open_uri(const std::string& uri) = 0;
};

}  // namespace zarni
