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

}  // namespace zarni
