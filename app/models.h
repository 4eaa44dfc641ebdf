// Model catalogue, downloads and deletion commands (ModelsState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct ModelsState {
  std::mutex lock;
};

void register_models(CommandTable& table);

}  // namespace zarni
