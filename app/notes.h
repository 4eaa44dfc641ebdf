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

// Commits every uncommitted change of the open vault as "Edit notes". No vault: nothing.
// A failed commit is ignored. Called on window close, on quit and before a vault move.
void commit_pending_edits(App& app);

}  // namespace zarni
