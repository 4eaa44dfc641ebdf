// Dictation commands and speech settings (DictationState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct DictationState {
  std::mutex lock;
};

void register_dictation(CommandTable& table);

}  // namespace zarni
