// Note, folder, picture and history commands, and the open vault (AppState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct AppState {
  std::mutex lock;
};

void register_notes(CommandTable& table);

// Opens the vault named by the settings when its folder exists (start-up); otherwise no vault.
void load_vault_at_start(App& app);

}  // namespace zarni
