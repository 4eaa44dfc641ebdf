// The vault as the index reads it (see zq/index/vault_source.h).
#include "zq/index/vault_source.h"

#include <sys/stat.h>

namespace zq::index {
namespace {

// Decides which vault paths are notes and reads their content, stamps and list for the index. The
// path tests split a relative path at its slashes and look at the text alone, without touching the
// disk. The stamp applies the same path test before it asks the file system.
template <class F>
bool any_component(std::string_view rel, F&& f) {
  std::size_t start = 0;
  // The bound includes the end, so "a/" yields "a" and then an empty component, and an empty path
  // yields one empty component.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (f(rel.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Depth first in the order of the tree; any node that is not a note is treated as a folder.
void flatten_into(const std::vector<TreeNode>& nodes, std::vector<std::string>& out) {
  for (const auto& n : nodes) {
    if (n.kind == NodeKind::Note)
      out.push_back(n.path);
    else
      flatten_into(n.children, out);
  }
}

}  // namespace

std::vector<std::string> flatten_notes(const std::vector<TreeNode>& tree) {
  std::vector<std::string> out;
  flatten_into(tree, out);
  return out;
}

bool has_hidden_component(std::string_view rel) {
  return any_component(rel, [](std::string_view c) { return c.starts_with('.'); });
}

bool in_git(std::string_view rel) {
  return any_component(rel, [](std::string_view c) { return c == ".git"; });
}

bool is_note_path(std::string_view rel) {
  if (rel.empty() || has_hidden_component(rel)) return false;
  // Only the first folder is compared, so a folder of that name deeper down may hold notes.
  auto slash = rel.find('/');
  if (slash != std::string_view::npos && rel.substr(0, slash) == ATTACHMENTS) return false;
  std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  return name.size() > 3 && name.ends_with(".md");
}

Result<NoteContent> VaultNotes::read_note(std::string_view path) const {
  auto split = vault_.read_note_file(path);
  if (!split) return std::unexpected(split.error());
  return NoteContent{std::move(split->meta.tags), std::move(split->body)};
}

// Nothing is returned for a path that is no note, a missing file or one that is not regular.
std::optional<FileStamp> VaultNotes::stamp(std::string_view path) const {
  if (!is_note_path(path)) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular file test even when it
  // points to a note.
  if (::lstat((vault_.root() / std::string(path)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Times are joined into nanoseconds: 2 s and 5 ns give 2,000,000,005, so two writes within one
  // second can still differ.
  return FileStamp{std::uint64_t(st.st_size), std::uint64_t(st.st_ino),
                   std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
                   std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

Result<std::vector<std::string>> VaultNotes::note_paths() const {
  auto tree = vault_.tree();
  if (!tree) return std::unexpected(tree.error());
  return flatten_notes(*tree);
}

}  // namespace zq::index
