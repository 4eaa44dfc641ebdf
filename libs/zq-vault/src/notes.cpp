// Note operations: create, read, save, rename, move, delete and the alignments, over the note
// file form of front_matter.cpp. Every change of a note file takes the vault's lock for its whole
// read-modify-write, writes atomically, and never acts outside the vault through a link.
#include <cerrno>

#include "zq/base/text.h"
#include "vault_internal.h"
#include "zq/vault/book_file.h"
#include "zq/vault/vault.h"

namespace zq {

namespace fs = std::filesystem;
using namespace vault_detail;

namespace {

// Cuts the path to its last component and then drops the last extension: "02-notes/a.b.md" gives
// "a.b". The `dot > 0` test keeps a name such as ".md" whole instead of making it empty.
std::string file_title(std::string_view rel) {
  std::string_view name = rel;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

// The path as the tree writes it ("02-notes\\x.md" is "02-notes/x.md"); called once the path
// resolved, so the rule holds and the fallback is never taken.
std::string tree_path(std::string_view rel) { return normalise_rel(rel).value_or(std::string(rel)); }

// After a note was moved from `from` to `to` and a later step failed: puts it back under its old
// name with its old bytes, so a failed rename or move leaves the note as it was.
void move_back(const fs::path& to, const fs::path& from, const std::string& old_bytes) {
  // The file must go back first. If that fails, for instance because the old name has been taken
  // again, nothing is written and the note stays under its new name. Writing the old bytes then
  // undoes a front matter that was already rewritten with the new title.
  if (!rename_no_replace(to, from)) return;
  (void)write_file_atomic(from, old_bytes);
}

}  // namespace

// Tries "A.md", "A 2.md", "A 3.md" and so on, up to MAX_NAME_CANDIDATES. With `own` given, a
// candidate that is that very file counts as free: renaming "A 2.md" to "A" while another "A.md"
// exists gives "A 2.md" back. The name is only found, not reserved, so a caller must hold the lock
// until its file is in place.
Result<std::string> Vault::unique_note_path(std::string_view folder, std::string_view stem,
                                            const std::optional<fs::path>& own) const {
  for (unsigned long n = 1; n <= MAX_NAME_CANDIDATES; ++n) {
    std::string name = n == 1 ? std::string(stem) + ".md" : std::string(stem) + " " + std::to_string(n) + ".md";
    std::string candidate = std::string(folder) + "/" + name;
    auto file = resolve(candidate);
    if (!file) return std::unexpected(err("err.vault.outside", "path", candidate));
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link also counts as a taken
    // name.
    if (!fs::exists(fs::symlink_status(*file, ec))) return candidate;
    if (own) {
      std::error_code e1, e2;
      auto a = fs::canonical(*file, e1);
      auto b = fs::canonical(*own, e2);
      if (!e1 && !e2 && a == b) return candidate;
    }
  }
  return std::unexpected(with_path("err.note.write", std::string(folder) + "/" + std::string(stem) + ".md",
                                   "no free name among " + std::to_string(MAX_NAME_CANDIDATES) + " tried"));
}

// Errors of `resolve_note` pass through unchanged. `save_wiki` depends on that to tell a missing
// page (err.note.not_found) from one that failed to read (err.note.read).
Result<SplitNote> Vault::read_note_file(std::string_view path) const {
  ZQ_TRY(fs::path file, resolve_note(path));
  auto text = read_file(file);
  if (!text) return std::unexpected(with_path("err.note.read", path, text.error()));
  // Other encodings are refused here, so a caller that reads, changes and writes back stops before
  // it has touched the file.
  if (!valid_utf8(*text)) return std::unexpected(with_path("err.note.read", path, "stream did not contain valid UTF-8"));
  return split_front_matter(*text);
}

// Replaces the whole file and makes no commit; that is left to the caller. The vault's mutex is
// recursive, so callers that already hold it can call this.
Status Vault::write_note_file(std::string_view path, const Meta& meta, std::string_view body) const {
  ZQ_TRY(fs::path file, resolve(path));
  auto text = render_note_file(meta, body);
  if (!text) return std::unexpected(with_path("err.note.write", path, text.error()));
  auto guard = hold();
  // `resolve` judges only the text of the path. This looks at the disk, where a folder on the way
  // may be a link that leads out of the vault.
  ZQ_TRY_VOID(check_parent_inside(root_, file, path));
  if (auto w = write_file_atomic(file, *text); !w) return std::unexpected(with_path("err.note.write", path, w.error()));
  return {};
}

Result<Note> Vault::read_note(std::string_view path) const {
  ZQ_TRY(SplitNote split, read_note_file(path));
  return Note::from_parts(tree_path(path), split.meta, std::move(split.body));
}

// An empty folder means DEFAULT_NOTE_FOLDER. The lock spans the search for a free name and the
// write, so two creations in this process cannot settle on the same file.
Result<Note> Vault::create_note(std::string_view folder_in, std::string_view title) const {
  std::string folder = folder_in.empty() ? std::string(DEFAULT_NOTE_FOLDER) : std::string(folder_in);
  auto norm = normalise_rel(folder);
  if (!norm) return std::unexpected(err("err.vault.outside", "path", folder));
  auto guard = hold();
  // The path is built from the returned `made`, not from the request, because an existing folder
  // may be spelled in another Unicode form on disk.
  ZQ_TRY(std::string made, make_folders(root_, *norm, folder));
  ZQ_TRY(std::string stem, note_file_stem(title));
  ZQ_TRY(std::string path, unique_note_path(made, stem));
  Meta meta;
  // The title follows the file name, not the argument: a second note called "Plan" becomes "Plan
  // 2.md" with the title "Plan 2".
  meta.title = file_title(path);
  meta.created = meta.updated = now_stamp();
  ZQ_TRY_VOID(write_note_file(path, meta, ""));
  ZQ_TRY_VOID(commit("Create " + path));
  return Note::from_parts(path, meta, "");
}

// Makes no commit. Rename, move and delete therefore call commit("Edit ...") before they touch the
// file.
Result<SaveResult> Vault::save_note(std::string_view path, std::string_view body_in,
                                    const std::vector<std::string>& tags) const {
  // The file form drops the line ends a body starts with; comparing the body as it would be stored
  // keeps a body that starts with blank lines from counting as changed on every save.
  std::string_view body = stored_body(body_in);
  auto guard = hold();
  ZQ_TRY(SplitNote split, read_note_file(path));
  std::string rel = tree_path(path);
  Meta& meta = split.meta;
  // An unchanged save leaves the file and its `updated` stamp alone, which matters because
  // `week_notes` picks notes by that stamp.
  if (split.body == body && meta.tags == tags) return SaveResult{false, Note::from_parts(rel, meta, std::move(split.body))};
  meta.tags = tags;
  meta.updated = now_stamp();
  if (!meta.title) meta.title = file_title(rel);
  ZQ_TRY_VOID(write_note_file(rel, meta, body));
  return SaveResult{true, Note::from_parts(rel, meta, std::string(body))};
}

// The note stays in its folder, and both its file name and its title change. Whatever can be
// refused without touching the file is checked first; once the file has moved, each failure has to
// undo the steps already done.
Result<Note> Vault::rename_note(std::string_view path_in, std::string_view title) const {
  auto guard = hold();
  ZQ_TRY(fs::path file, resolve_note(path_in));
  std::string path = tree_path(path_in);
  auto slash = path.rfind('/');
  // A note lying directly in the vault root has no folder part and is refused.
  if (slash == std::string::npos || slash == 0) return std::unexpected(err("err.vault.outside", "path", std::string(path_in)));
  std::string folder = path.substr(0, slash);
  ZQ_TRY(std::string stem, note_file_stem(title));
  ZQ_TRY(std::string fresh, unique_note_path(folder, stem, file));
  ZQ_TRY(SplitNote split, read_note_file(path));
  if (fresh == path) return Note::from_parts(path, split.meta, std::move(split.body));
  // Kept for `move_back`, so it has to be read before the first change.
  auto old_bytes = read_file(file);
  if (!old_bytes) return std::unexpected(with_path("err.note.read", path, old_bytes.error()));

  ZQ_TRY_VOID(commit("Edit " + path));
  // Dereferenced without a test because `unique_note_path` has already resolved this same text.
  fs::path target = *resolve(fresh);
  ZQ_TRY_VOID(check_parent_inside(root_, target, fresh));
  ZQ_TRY_VOID(check_parent_inside(root_, file, path));
  std::error_code e1, e2;
  // `equivalent` compares the files themselves, not their names. When both names mean one file,
  // `rename_no_replace` would refuse the target as already existing.
  bool same_file = fs::exists(fs::symlink_status(target, e1)) && fs::equivalent(file, target, e2);
  if (same_file) {
    // The same file under another spelling (a case-insensitive file system): a plain rename.
    fs::rename(file, target, e1);
    if (e1) return std::unexpected(with_path("err.note.write", path, e1.message()));
  } else if (auto r = rename_no_replace(file, target); !r) {
    // The lock only covers this process, so another program may have taken the name since it was
    // found free. The rename then fails instead of replacing that file.
    return std::unexpected(with_path("err.note.write", path, r.error()));
  }
  split.meta.title = file_title(fresh);
  if (auto w = write_note_file(fresh, split.meta, split.body); !w) {
    move_back(target, file, *old_bytes);
    return std::unexpected(w.error());
  }
  // Done before the commit, so the book order on disk already carries the new path when the rename
  // is recorded. A failed commit reverts both, the order first and then the file.
  rename_in_book_order(root_, path, fresh);
  if (auto c = commit("Rename " + path + " -> " + fresh); !c) {
    rename_in_book_order(root_, fresh, path);
    move_back(target, file, *old_bytes);
    return std::unexpected(c.error());
  }
  return Note::from_parts(fresh, split.meta, std::move(split.body));
}

// Keeps the file stem and numbers it when the target folder already has one: moving
// "02-notes/A.md" to a folder holding "A.md" gives "A 2.md", titled "A 2". Unlike `create_note`,
// it does not make a missing folder.
Result<Note> Vault::move_note(std::string_view path_in, std::string_view folder_in) const {
  auto guard = hold();
  ZQ_TRY(fs::path file, resolve_note(path_in));
  std::string path = tree_path(path_in);
  auto folder = normalise_rel(folder_in);
  if (!folder) return std::unexpected(err("err.vault.outside", "path", std::string(folder_in)));
  std::error_code ec;
  if (!fs::is_directory(*resolve(*folder), ec))
    return std::unexpected(err("err.note.not_found", "path", std::string(folder_in)));
  ZQ_TRY(std::string fresh, unique_note_path(*folder, path_text(file.stem()), file));
  // Moving a note to the folder it is already in ends here, without a write or a commit.
  if (fresh == path) return read_note(path);
  auto old_bytes = read_file(file);
  if (!old_bytes) return std::unexpected(with_path("err.note.read", path, old_bytes.error()));

  ZQ_TRY_VOID(commit("Edit " + path));
  fs::path target = *resolve(fresh);
  ZQ_TRY_VOID(check_parent_inside(root_, target, fresh));
  ZQ_TRY_VOID(check_parent_inside(root_, file, path));
  if (auto r = rename_no_replace(file, target); !r) return std::unexpected(with_path("err.note.write", path, r.error()));
  // The steps that can fail after the move sit in one lambda. ZQ_TRY then returns from the lambda
  // and not from `move_note`, so the single test below can put the note back.
  auto finish = [&]() -> Result<Note> {
    ZQ_TRY(SplitNote split, read_note_file(fresh));
    std::string title = file_title(fresh);
    // A note without a title in its front matter also differs here and gets one.
    if (split.meta.title != title) {
      split.meta.title = title;
      ZQ_TRY_VOID(write_note_file(fresh, split.meta, split.body));
    }
    ZQ_TRY_VOID(commit("Move " + path + " -> " + fresh));
    return Note::from_parts(fresh, split.meta, std::move(split.body));
  };
  auto moved = finish();
  if (!moved) move_back(target, file, *old_bytes);
  return moved;
}

// The commit before the removal records the text as it last stood. If the note is itself a link,
// `fs::remove` takes away the link and not the file it points to.
Status Vault::delete_note(std::string_view path_in) const {
  auto guard = hold();
  ZQ_TRY(fs::path file, resolve_note(path_in));
  std::string path = tree_path(path_in);
  ZQ_TRY_VOID(commit("Edit " + path));
  ZQ_TRY_VOID(check_parent_inside(root_, file, path));
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return std::unexpected(with_path("err.note.write", path, ec.message()));
  ZQ_TRY_VOID(commit("Delete " + path));
  return {};
}

namespace {

// Sets one front-matter field of a note (no commit); the file is rewritten only when it changes.
template <class Value>
Result<Note> set_field(const Vault& vault, std::string_view path, Value Meta::* field, Value value) {
  // The caller picks the field through a pointer to member. The `updated` stamp is left alone, so
  // for a stamped note a new alignment does not count as a recent edit in `week_notes`.
  auto guard = vault.hold();
  ZQ_TRY(SplitNote split, vault.read_note_file(path));
  std::string rel = tree_path(path);
  if (split.meta.*field != value) {
    split.meta.*field = value;
    ZQ_TRY_VOID(vault.write_note_file(rel, split.meta, split.body));
  }
  return Note::from_parts(rel, split.meta, std::move(split.body));
}

}  // namespace

Result<Note> Vault::set_note_align(std::string_view path, Align align) const {
  return set_field(*this, path, &Meta::align, align);
}

Result<Note> Vault::set_note_heading_align(std::string_view path, HeadingAlign align) const {
  return set_field(*this, path, &Meta::heading_align, align);
}

}  // namespace zq
