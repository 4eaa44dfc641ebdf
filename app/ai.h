// AI commands: questions, help, filing, proofreading, keys and options (AiState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct AiState {
  std::mutex lock;
};

void register_ai(CommandTable& table);

}  // namespace zarni
