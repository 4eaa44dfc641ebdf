// keybinder backend of the global shortcuts.
#include "zq/platform/global_shortcut.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <map>

namespace zq::platform {
namespace {

// Registers system-wide key combinations through keybinder. to_accelerator turns the caller's text
// into GTK's accelerator form, which is also the key of the binding map, so "Control+A" and "ctrl
// + a" count as the same shortcut. `add` stores a binding whose address keybinder passes back on a
// key press, and the handler then receives the shortcut as the caller wrote it. The factory sets
// keybinder up before the object can be used.
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t");
  // Text of blanks alone finds no first character and gives an empty string; for " Alt " b is 1
  // and e is 3, so three characters are kept.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  // The ASCII version ignores the locale and leaves the bytes of UTF-8 letters alone.
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

struct Binding {
  std::string shortcut;
  GlobalShortcuts::Handler handler;
};

class KeybinderShortcuts : public GlobalShortcuts {
 public:
  // Runs before the map is destroyed, so keybinder lets go of the binding pointers while they are
  // still valid.
  ~KeybinderShortcuts() override {
    for (auto& [accel, b] : bindings_) keybinder_unbind_all(accel.c_str());
  }

  std::expected<void, std::string> add(const std::string& shortcut, Handler handler) override {
    auto accel = to_accelerator(shortcut);
    if (!accel) return std::unexpected(accel.error());
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
      return std::unexpected("global shortcuts need an X11 session");
#endif
    if (bindings_.contains(*accel)) return std::unexpected("the shortcut is already registered");
    // Held on the heap so that its address, given to keybinder below, stays the same when the
    // pointer moves into the map. If binding fails it is freed on return.
    auto b = std::make_unique<Binding>(Binding{shortcut, std::move(handler)});
    const bool ok = keybinder_bind(
        accel->c_str(),
        [](const char*, void* d) {
          auto* b = static_cast<Binding*>(d);
          b->handler(b->shortcut, true);
        },
        b.get());
    if (!ok) return std::unexpected("the key combination is held by another program");
    bindings_[*accel] = std::move(b);
    return {};
  }

  void remove(const std::string& shortcut) override {
    auto accel = to_accelerator(shortcut);
    if (!accel) return;
    // Unbinds only what this object had registered; an unknown shortcut is ignored. `add` refuses
    // duplicates, so one accelerator has one handler here.
    if (bindings_.erase(*accel)) keybinder_unbind_all(accel->c_str());
  }

 private:
  std::map<std::string, std::unique_ptr<Binding>> bindings_;
};

}  // namespace

// Splits at "+", maps the leading parts as modifiers and the last as the key: "Cmd + f5" gives the
// parts "Cmd" and "f5" and ends as "<Super>F5".
std::expected<std::string, std::string> to_accelerator(const std::string& shortcut) {
  static const std::map<std::string, std::string> MODIFIERS = {
      {"ctrl", "<Control>"},  {"control", "<Control>"}, {"shift", "<Shift>"},
      {"alt", "<Alt>"},       {"option", "<Alt>"},       {"super", "<Super>"},
      {"meta", "<Super>"},    {"cmd", "<Super>"},        {"command", "<Super>"},
      {"commandorcontrol", "<Control>"}, {"cmdorctrl", "<Control>"}, {"cmdorcontrol", "<Control>"},
  };
  static const std::map<std::string, std::string> KEYS = {
      {"space", "space"},     {"enter", "Return"},       {"return", "Return"}, {"esc", "Escape"},
      {"escape", "Escape"},   {"tab", "Tab"},            {"backspace", "BackSpace"},
      {"delete", "Delete"},   {"del", "Delete"},         {"insert", "Insert"}, {"home", "Home"},
      {"end", "End"},         {"pageup", "Page_Up"},     {"pagedown", "Page_Down"},
      {"up", "Up"},           {"down", "Down"},          {"left", "Left"},     {"right", "Right"},
      {"plus", "plus"},       {"minus", "minus"},        {"comma", "comma"},   {"period", "period"},
  };
  std::vector<std::string> parts;
  std::string cur;
  for (char c : shortcut) {
    // A plus sign is a separator wherever it stands, so the plus key itself is written "plus".
    if (c == '+') {
      parts.push_back(trim(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(trim(cur));
  // Catches empty input and a trailing "+", and guarantees that key[0] exists further down.
  if (parts.back().empty()) return std::unexpected("the shortcut «" + shortcut + "» names no key");
  std::string accel;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = MODIFIERS.find(lower(parts[i]));
    if (m == MODIFIERS.end()) return std::unexpected("unknown modifier «" + parts[i] + "» in «" + shortcut + "»");
    // Aliases of one modifier are added once: "Ctrl+Control+A" gives "<Control>a".
    if (accel.find(m->second) == std::string::npos) accel += m->second;
  }
  const std::string key = parts.back();
  std::string name;
  if (auto k = KEYS.find(lower(key)); k != KEYS.end()) {
    name = k->second;
  } else if (key.size() == 1 && g_ascii_isalnum(key[0])) {
    // Key names are case-sensitive and "A" is the shifted letter, so the plain key is used and
    // Shift has to be named as a modifier.
    name = std::string(1, static_cast<char>(g_ascii_tolower(key[0])));
  } else if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3 && key.size() >= 2) {
    name = "F" + key.substr(1);
  } else {
    // Other key names pass through with their case kept, so "KP_Add" works as GDK spells it.
    name = key;
  }
  // GDK answers a name it does not know with VoidSymbol, so a misspelt key is reported here before
  // keybinder sees it.
  if (gdk_keyval_from_name(name.c_str()) == GDK_KEY_VoidSymbol)
    return std::unexpected("unknown key «" + key + "» in «" + shortcut + "»");
  return accel + name;
}

std::expected<std::unique_ptr<GlobalShortcuts>, std::string> make_global_shortcuts() {
  // Has to come before the first keybinder_bind, which `add` makes.
  keybinder_init();
  // Match the keys as pressed: "cooked" matching would turn Shift+J into "J" and
  // Ctrl+Alt+F9 into a VT-switch key, so those combinations would never fire.
  keybinder_set_use_cooked_accelerators(FALSE);
  return std::unique_ptr<GlobalShortcuts>(new KeybinderShortcuts());
}

}  // namespace zq::platform
