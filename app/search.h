// Search commands and the open index job (SearchState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct SearchState {
  std::mutex lock;
};

void register_search(CommandTable& table);

// Waits until the open vault's index job is idle (first sync and pending changes done).
void settle_index(App& app);

}  // namespace zarni
