// The open vault (AppState) and the note, folder, picture and history commands.
// Invariants: AppState's lock is held only to copy, set or clear the vault, never during file,
// history, settings or index work; a vault enters AppState only after its folder has been
// allowed for the asset protocol and its index job started; commands work on a copy.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/vault/vault.h"

namespace zarni {

class CommandTable;
class App;

struct AppState {
  std::mutex lock;
  std::optional<zq::Vault> open;  // guarded by `lock`

  // A copy of the open vault, or "err.vault.none".
  zq::Result<zq::Vault> vault();
  void set(std::optional<zq::Vault> v);
};

// A vault as the page sees it: its path and last name, both as UTF-8 (U+FFFD for what is not).
struct VaultChoice {
  std::string path;
  std::string name;
  static VaultChoice from_path(const std::filesystem::path& root);
};
void to_json(zq::Json& j, const VaultChoice& v);

void register_notes(CommandTable& table);

// A note path kept in a record (a scan's or a recording's note) as the page gets it: in the
// vault's own form, or null when there is none or it breaks the vault's path rule.
zq::Json kept_note_path(const std::optional<std::string>& path);

// Opens the vault named by the settings when its folder exists (start-up); otherwise no vault.
void load_vault_at_start(App& app);

// Commits every uncommitted change of the open vault as "Edit notes". No vault: nothing.
// A failed commit is ignored. Called on window close, on quit and before a vault move.
void commit_pending_edits(App& app);

// Makes a folder the open vault: opens it (creating its layout), writes it into the settings,
// allows it for the asset protocol, starts its index job and stores it. A failure before the
// settings are written changes nothing that is open.
zq::Result<VaultChoice> switch_vault(App& app, const std::filesystem::path& folder);
// Ends the open vault's index job, then empties AppState (before a vault move).
void close_vault(App& app);

// The folder "Zarni" in the user's Documents made the open vault.
zq::Result<VaultChoice> create_default_vault(App& app);
// The folder picker, then switch_vault; none when cancelled. Blocks: call from a runtime task.
zq::Result<std::optional<VaultChoice>> choose_vault(App& app);
std::optional<VaultChoice> vault_info(App& app);

// "err.vault.too_broad" {path} for a folder that holds far more than notes (the file-system
// root or the home folder itself): opening it would commit and expose everything below it.
zq::Status refuse_too_broad(const std::filesystem::path& folder);

}  // namespace zarni
