// Reading aloud and saving notes as MP3 (SavingState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct SavingState {
  std::mutex lock;
};

void register_voice(CommandTable& table);

}  // namespace zarni
