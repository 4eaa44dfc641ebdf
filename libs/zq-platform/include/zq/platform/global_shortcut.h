// System-wide keyboard shortcuts. The interface is what the program needs of any backend; the
// Linux backend grabs keys on X11 through keybinder (Wayland has no such grab: registering fails
// there with a clear reason, and the program runs on without the shortcut).
// Invariants: main thread only; a handler runs on the main thread when its key combination is
// pressed (the backend reports no release).
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace zq::platform {

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const std::string& shortcut, bool pressed)>;
  virtual ~GlobalShortcuts() = default;
  // Registers a shortcut text such as "Ctrl+Shift+Space"; fails with the reason when the text
  // cannot be read or another program holds the combination.
  virtual std::expected<void, std::string> add(const std::string& shortcut, Handler handler) = 0;
  virtual void remove(const std::string& shortcut) = 0;
};

// The keybinder backend (X11).
std::expected<std::unique_ptr<GlobalShortcuts>, std::string> make_global_shortcuts();

// "Ctrl+Shift+Space" → "<Control><Shift>space" (GTK accelerator form), or the reason it cannot
// be read. Modifiers: Ctrl/Control, Shift, Alt/Option, Super/Meta/Cmd/Command,
// CommandOrControl/CmdOrCtrl (Control here); then exactly one key.
std::expected<std::string, std::string> to_accelerator(const std::string& shortcut);

}  // namespace zq::platform
