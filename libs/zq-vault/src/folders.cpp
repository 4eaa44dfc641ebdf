// Folder operations and filing. A folder is deleted only when it holds notes and ".book.json"
// alone, and only the files that were listed and checked are removed: a file that appears in
// between makes the final removal of the folder fail instead of being deleted unseen.
#include <unistd.h>

#include <cerrno>

#include "vault_internal.h"
#include "zq/vault/vault.h"

namespace zq {

namespace fs = std::filesystem;
using namespace vault_detail;

Result<std::string> Vault::create_folder(std::string_view parent, std::string_view name) const {
  ZQ_TRY(std::string stem, note_file_stem(name));
  std::string rel = parent.empty() ? stem : std::string(parent) + "/" + stem;
  auto norm = normalise_rel(rel);
  if (!norm) return std::unexpected(err("err.vault.outside", "path", rel));
  // The answer is the folder's path as the tree writes it ("02-notes/" + "Sub" is "02-notes/Sub"),
  // with the spelling of folders that exist already.
  rel = *norm;
  auto guard = hold();
  return make_folders(root_, rel, rel);
}

Status Vault::delete_folder(std::string_view path_in) const {
  // The own-folder test runs on the normalised form, so "02-notes\\" or "02-notes/." is "02-notes".
  std::string_view trimmed = path_in;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string p(trimmed);
  auto norm = normalise_rel(p);
  std::string own = norm ? *norm : p;
  bool is_own = own.empty() || own == ATTACHMENTS;
  for (auto top : TOP_FOLDERS) is_own = is_own || own == top;
  if (is_own) return std::unexpected(err("err.folder.own", "path", own));
  if (!norm) return std::unexpected(err("err.vault.outside", "path", p));
  p = *norm;

  auto guard = hold();
  fs::path dir = *resolve(p);
  std::error_code ec;
  if (dir.filename().native().starts_with(".") || !fs::is_directory(dir, ec))
    return std::unexpected(err("err.note.not_found", "path", p));
  ZQ_TRY_VOID(check_parent_inside(root_, dir, p));
  fs::path croot = fs::canonical(root_, ec);
  auto cdir = ec ? std::nullopt : canonical_within(croot, dir);
  if (!cdir || *cdir == croot) return std::unexpected(err("err.vault.outside", "path", p));

  std::vector<fs::path> listed;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(with_path("err.note.read", p, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    std::string name = path_text(it->path().filename());
    if (it->is_directory(e)) return std::unexpected(err("err.folder.has_folders", "path", p));
    if (name.ends_with(".md") || name == ".book.json") {
      listed.push_back(it->path());
      continue;
    }
    return std::unexpected(AppError("err.folder.other_files").set_param("path", p).set_param("name", name));
  }

  ZQ_TRY_VOID(commit("Edit " + p));
  for (const auto& f : listed) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) return std::unexpected(with_path("err.note.write", p, errno_text(errno)));
  }
  // rmdir refuses a folder that is not empty: whatever appeared since the listing stays.
  if (::rmdir(dir.c_str()) != 0) {
    if (fs::is_symlink(dir, ec)) {
      // A link to a folder of the vault: the listed files are gone from the folder it names; the link goes.
      fs::remove(dir, ec);
      if (ec) return std::unexpected(with_path("err.note.write", p, ec.message()));
    } else {
      return std::unexpected(with_path("err.note.write", p, errno_text(errno)));
    }
  }
  ZQ_TRY_VOID(commit("Delete folder " + p));
  return {};
}

Result<Note> Vault::apply_filing(std::string_view path_in, std::string_view title, std::string_view folder,
                                 const std::vector<std::string>& tags) const {
  // A folder no note can be moved into is refused before the tags are written and committed.
  if (has_control_characters(folder)) return std::unexpected(err("err.vault.outside", "path", std::string(folder)));
  auto guard = hold();
  ZQ_TRY(SplitNote split, read_note_file(path_in));
  std::string path = normalise_rel(path_in).value_or(std::string(path_in));
  if (split.meta.tags != tags) {
    ZQ_TRY_VOID(commit("Edit " + path));
    split.meta.tags = tags;
    split.meta.updated = now_stamp();
    ZQ_TRY_VOID(write_note_file(path, split.meta, split.body));
    ZQ_TRY_VOID(commit("Tag " + path));
  }
  ZQ_TRY(Note renamed, rename_note(path, title));
  return move_note(renamed.path, folder);
}

}  // namespace zq
