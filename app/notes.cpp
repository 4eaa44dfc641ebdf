// Note, folder, picture and history commands, and the open vault (AppState).
#include "notes.h"

#include "commands.h"

namespace zarni {

void register_notes(CommandTable& /*table*/) {}

void load_vault_at_start(App& /*app*/) {}

void commit_pending_edits(App& /*app*/) {}

}  // namespace zarni
