// Recording commands (RecordingState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct RecordingState {
  std::mutex lock;
};

void register_recording(CommandTable& table);

}  // namespace zarni
