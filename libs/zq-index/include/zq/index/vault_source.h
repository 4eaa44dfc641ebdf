// The vault as the index reads it: note paths from the vault's own tree (so the index and the
// page's tree agree on what a note is) and tags and body through the vault's note reader.
// `is_note_path` states the same rule for paths the file watcher reports.
#pragma once
#include <string_view>
#include <vector>

#include "zq/index/note_index.h"
#include "zq/vault/vault.h"

namespace zq::index {

// Every note of a tree, in tree order, each folder replaced where it stands by its entries.
std::vector<std::string> flatten_notes(const std::vector<TreeNode>& tree);

// Whether a vault-relative "/" path names a note the tree lists: no component begins with ".",
// the first component is not "attachments", and the name ends in ".md" after a non-empty stem.
bool is_note_path(std::string_view rel);
// Whether any component begins with "." (hidden entries, ".git" among them: the tree skips them).
bool has_hidden_component(std::string_view rel);
// Whether a component is exactly ".git".
bool in_git(std::string_view rel);

class VaultNotes : public NoteSource {
 public:
  explicit VaultNotes(Vault vault) : vault_(std::move(vault)) {}
  Result<NoteContent> read_note(std::string_view path) const override;
  Result<std::vector<std::string>> note_paths() const override;
  std::optional<FileStamp> stamp(std::string_view path) const override;
  const Vault& vault() const { return vault_; }

 private:
  Vault vault_;
};

}  // namespace zq::index
