// Helpers shared by the vault sources: the parent-folder check against symbolic links (over
// zq::canonical_within), the no-replace rename, libgit2 start-up. Internal to the vault sources.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "zq/base/error.h"
#include "zq/base/files.h"

namespace zq::vault_detail {

namespace fs = std::filesystem;

// The change of `target` acts inside the vault: its parent folder, made canonical (links
// followed), lies inside the canonical root. "err.vault.outside" {path: rel} otherwise.
Status check_parent_inside(const fs::path& root, const fs::path& target, std::string_view rel);
// Creates the vault-relative folder `rel` with its missing parents, refusing to go through a link
// that leads out of the vault, and answers the folder's path as it now stands on disk. An
// existing component is used as spelled; a missing one is first looked for under another
// Unicode spelling of the same name (so "NFD" and "NFC" reach one folder), and only then made,
// in NFC, when it is a name the tree shows (its own cleaned stem): "err.vault.outside"
// {path: error_path} otherwise.
Result<std::string> make_folders(const fs::path& root, std::string_view rel, std::string_view error_path);
// Removes the temp files of the atomic writer (".zq-<12 hex>.tmp") that no live writer holds,
// anywhere in the vault but the repository's object store. Failures are ignored.
void remove_stale_temp_files(const fs::path& root);
// rename(2) that never replaces an existing target; errno-style message on failure.
std::expected<void, std::string> rename_no_replace(const fs::path& from, const fs::path& to);
std::string errno_text(int e);

// libgit2 initialised once per process, with its global, XDG and system configuration search
// paths emptied so that nothing of the user's or machine's git configuration is read.
void git_ready();
// "err.history.failed" with libgit2's last message.
AppError history_error();

}  // namespace zq::vault_detail
