// Quick capture: the capture window's commands, the capture shortcut (CaptureState) and the
// web clip task started for a captured address.
// Invariants: CaptureState's lock is held only to set or copy its fields; the capture window is
// never shown without an open vault (the main window is shown instead); a clip writes only into
// the vault it was captured in and never over the user's own typing.
#pragma once
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zq/base/error.h"
#include "zq/vault/note.h"

namespace zarni {

class CommandTable;
class App;

struct CaptureState {
  std::mutex lock;
  std::string shortcut;  // the registered shortcut text, as the settings gave it
  bool active = false;   // whether the system accepted it
  int clips_running = 0;  // web clip tasks not yet finished (the runtime owns and joins them)
  std::condition_variable clips_done;
};

void register_capture(CommandTable& table);

// Installs the shell's global-shortcut service with the capture handler and registers the
// shortcut from the settings. A shortcut that cannot be had writes "capture shortcut … unavailable:
// …" to stderr and stays inactive, and the answer is still success: the program runs on, the
// capture window reachable from the tray and the main window. Only a service that cannot be
// installed fails (start-up then fails). Called once by start-up.
std::expected<void, std::string> register_capture_shortcut(App& app);

// Shows and focuses the capture window and sends "capture-open" with the text (or null); with
// no vault open, shows the main window instead.
void open_capture(App& app, std::optional<std::string> text);
void close_capture(App& app);
bool capture_window_showing(App& app);

// Captures the text into the inbox, sends "captured" and, for a lone web address, starts its clip.
zq::Result<zq::Note> capture_text(App& app, std::string_view text);

// Waits until no clip task runs (tests and the headless host); false on timeout.
bool wait_for_clips(App& app, std::chrono::milliseconds timeout);

}  // namespace zarni
