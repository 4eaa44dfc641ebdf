// Copying, moving and verifying file trees: a move is a rename where the file system allows it,
// otherwise a copy that is checked file by file against the source before the source is removed.
// Links are recreated as links, never followed. A failed copy leaves the source untouched; what
// arrived stays at the target.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace zq {

using IoStatus = std::expected<void, std::string>;

enum class Relocated { Nothing, Renamed, Copied };

// Brings the contents of `source` to `target` (made when missing): a rename when `target` is
// missing or empty and on the same file system, else a checked copy. After a copy the source is
// still in place; the caller removes it once it no longer needs it. A target inside the source
// is refused.
std::expected<Relocated, std::string> relocate_tree(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);
// relocate_tree, then the removal of a copied source (a leftover there is not reported).
IoStatus move_tree(const std::filesystem::path& source, const std::filesystem::path& target);
// Copies every entry below `source` into `target`. A file already at the target is skipped only
// when its bytes are the same (so an interrupted copy resumes cheaply); otherwise it is replaced.
IoStatus copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);
// Every entry below `source` is at `target` with the same kind, bytes and link target.
IoStatus verify_tree(const std::filesystem::path& source, const std::filesystem::path& target);
// Removes a folder and everything below it, read-only entries included; links are removed, not followed.
IoStatus remove_tree(const std::filesystem::path& folder);
// True when the path cannot be listed as a folder or the listing is empty.
bool is_empty_dir(const std::filesystem::path& path);

}  // namespace zq
