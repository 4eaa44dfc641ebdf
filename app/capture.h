// Quick capture, the web clipper and the capture window commands (CaptureState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct CaptureState {
  std::mutex lock;
};

void register_capture(CommandTable& table);

// Registers the capture shortcut from the settings with the shell's global-shortcut service.
// A shortcut that cannot be had writes "capture shortcut … unavailable: …" to stderr and stays
// inactive; the program runs on. Called once by start-up.
void register_capture_shortcut(App& app);

}  // namespace zarni
