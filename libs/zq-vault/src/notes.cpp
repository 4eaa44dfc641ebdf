// Note operations: create, read, save, rename, move, delete and the alignments, over the note
// file form of front_matter.cpp. Every change of a note file takes the vault's lock for its whole
// read-modify-write, writes atomically, and never acts outside the vault through a link.
#include <cerrno>

#include "text.h"
#include "vault_internal.h"
#include "zq/vault/book_file.h"
#include "zq/vault/vault.h"

namespace zq {

namespace fs = std::filesystem;
using namespace vault_detail;

namespace {

std::string file_title(std::string_view rel) {
  std::string_view name = rel;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

Result<std::string> Vault::unique_note_path(std::string_view folder, std::string_view stem,
                                            const std::optional<fs::path>& own) const {
  for (unsigned long n = 1;; ++n) {
    std::string name = n == 1 ? std::string(stem) + ".md" : std::string(stem) + " " + std::to_string(n) + ".md";
    std::string candidate = std::string(folder) + "/" + name;
    auto file = resolve(candidate);
    if (!file) return std::unexpected(err("err.vault.outside", "path", candidate));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*file, ec))) return candidate;
    if (own) {
      std::error_code e1, e2;
      auto a = fs::canonical(*file, e1);
      auto b = fs::canonical(*own, e2);
      if (!e1 && !e2 && a == b) return candidate;
    }
  }
}

Result<SplitNote> Vault::read_note_file(std::string_view path) const {
  auto file = resolve_note(path);
  if (!file) return std::unexpected(file.error());
  auto text = read_file(*file);
  if (!text) return std::unexpected(with_path("err.note.read", path, text.error()));
  if (!valid_utf8(*text)) return std::unexpected(with_path("err.note.read", path, "stream did not contain valid UTF-8"));
  return split_front_matter(*text);
}

Status Vault::write_note_file(std::string_view path, const Meta& meta, std::string_view body) const {
  auto file = resolve(path);
  if (!file) return std::unexpected(file.error());
  auto text = render_note_file(meta, body);
  if (!text) return std::unexpected(with_path("err.note.write", path, text.error()));
  auto guard = hold();
  if (auto in = check_parent_inside(root_, *file, path); !in) return in;
  if (auto w = write_file_atomic(*file, *text); !w) return std::unexpected(with_path("err.note.write", path, w.error()));
  return {};
}

Result<Note> Vault::read_note(std::string_view path) const {
  auto split = read_note_file(path);
  if (!split) return std::unexpected(split.error());
  return Note::from_parts(std::string(path), split->meta, std::move(split->body));
}

Result<Note> Vault::create_note(std::string_view folder_in, std::string_view title) const {
  std::string folder = folder_in.empty() ? std::string(DEFAULT_NOTE_FOLDER) : std::string(folder_in);
  auto norm = normalise_rel(folder);
  if (!norm) return std::unexpected(err("err.vault.outside", "path", folder));
  auto guard = hold();
  if (auto made = make_folders(root_, *norm, folder); !made) return std::unexpected(made.error());
  auto stem = note_file_stem(title);
  if (!stem) return std::unexpected(stem.error());
  auto path = unique_note_path(*norm, *stem);
  if (!path) return std::unexpected(path.error());
  Meta meta;
  meta.title = file_title(*path);
  meta.created = meta.updated = now_stamp();
  if (auto w = write_note_file(*path, meta, ""); !w) return std::unexpected(w.error());
  if (auto c = commit("Create " + *path); !c) return std::unexpected(c.error());
  return Note::from_parts(*path, meta, "");
}

Result<SaveResult> Vault::save_note(std::string_view path, std::string_view body_in,
                                    const std::vector<std::string>& tags) const {
  // The file form drops the line ends a body starts with; comparing the body as it would be stored
  // keeps a body that starts with blank lines from counting as changed on every save.
  std::string_view body = stored_body(body_in);
  auto guard = hold();
  auto split = read_note_file(path);
  if (!split) return std::unexpected(split.error());
  Meta& meta = split->meta;
  if (split->body == body && meta.tags == tags)
    return SaveResult{false, Note::from_parts(std::string(path), meta, std::move(split->body))};
  meta.tags = tags;
  meta.updated = now_stamp();
  if (!meta.title) meta.title = file_title(path);
  if (auto w = write_note_file(path, meta, body); !w) return std::unexpected(w.error());
  return SaveResult{true, Note::from_parts(std::string(path), meta, std::string(body))};
}

Result<Note> Vault::rename_note(std::string_view path_in, std::string_view title) const {
  auto guard = hold();
  auto file = resolve_note(path_in);
  if (!file) return std::unexpected(file.error());
  std::string path = *normalise_rel(path_in);
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::unexpected(err("err.vault.outside", "path", std::string(path_in)));
  std::string folder = path.substr(0, slash);
  auto stem = note_file_stem(title);
  if (!stem) return std::unexpected(stem.error());
  auto fresh = unique_note_path(folder, *stem, *file);
  if (!fresh) return std::unexpected(fresh.error());
  auto split = read_note_file(path);
  if (!split) return std::unexpected(split.error());
  if (*fresh == path) return Note::from_parts(path, split->meta, std::move(split->body));

  if (auto c = commit("Edit " + path); !c) return std::unexpected(c.error());
  auto target = *resolve(*fresh);
  if (auto in = check_parent_inside(root_, target, *fresh); !in) return std::unexpected(in.error());
  if (auto in = check_parent_inside(root_, *file, path); !in) return std::unexpected(in.error());
  std::error_code e1, e2;
  bool same_file = fs::exists(fs::symlink_status(target, e1)) && fs::equivalent(*file, target, e2);
  if (same_file) {
    // The same file under another spelling (a case-insensitive file system): a plain rename.
    fs::rename(*file, target, e1);
    if (e1) return std::unexpected(with_path("err.note.write", path, e1.message()));
  } else if (auto r = rename_no_replace(*file, target); !r) {
    return std::unexpected(with_path("err.note.write", path, r.error()));
  }
  split->meta.title = file_title(*fresh);
  if (auto w = write_note_file(*fresh, split->meta, split->body); !w) return std::unexpected(w.error());
  rename_in_book_order(root_, path, *fresh);
  if (auto c = commit("Rename " + path + " -> " + *fresh); !c) return std::unexpected(c.error());
  return Note::from_parts(*fresh, split->meta, std::move(split->body));
}

Result<Note> Vault::move_note(std::string_view path_in, std::string_view folder_in) const {
  auto guard = hold();
  auto file = resolve_note(path_in);
  if (!file) return std::unexpected(file.error());
  std::string path = *normalise_rel(path_in);
  auto folder = normalise_rel(folder_in);
  if (!folder) return std::unexpected(err("err.vault.outside", "path", std::string(folder_in)));
  std::error_code ec;
  if (!fs::is_directory(*resolve(*folder), ec))
    return std::unexpected(err("err.note.not_found", "path", std::string(folder_in)));
  std::string stem = path_text(file->stem());
  auto fresh = unique_note_path(*folder, stem, *file);
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh == path) return read_note(path);

  if (auto c = commit("Edit " + path); !c) return std::unexpected(c.error());
  auto target = *resolve(*fresh);
  if (auto in = check_parent_inside(root_, target, *fresh); !in) return std::unexpected(in.error());
  if (auto in = check_parent_inside(root_, *file, path); !in) return std::unexpected(in.error());
  if (auto r = rename_no_replace(*file, target); !r) return std::unexpected(with_path("err.note.write", path, r.error()));
  auto split = read_note_file(*fresh);
  if (!split) return std::unexpected(split.error());
  std::string title = file_title(*fresh);
  if (split->meta.title != title) {
    split->meta.title = title;
    if (auto w = write_note_file(*fresh, split->meta, split->body); !w) return std::unexpected(w.error());
  }
  if (auto c = commit("Move " + path + " -> " + *fresh); !c) return std::unexpected(c.error());
  return Note::from_parts(*fresh, split->meta, std::move(split->body));
}

Status Vault::delete_note(std::string_view path_in) const {
  auto guard = hold();
  auto file = resolve_note(path_in);
  if (!file) return std::unexpected(file.error());
  std::string path = *normalise_rel(path_in);
  if (auto c = commit("Edit " + path); !c) return std::unexpected(c.error());
  if (auto in = check_parent_inside(root_, *file, path); !in) return in;
  std::error_code ec;
  fs::remove(*file, ec);
  if (ec) return std::unexpected(with_path("err.note.write", path, ec.message()));
  if (auto c = commit("Delete " + path); !c) return std::unexpected(c.error());
  return {};
}

Result<Note> Vault::set_note_align(std::string_view path, Align align) const {
  auto guard = hold();
  auto split = read_note_file(path);
  if (!split) return std::unexpected(split.error());
  if (split->meta.align != align) {
    split->meta.align = align;
    if (auto w = write_note_file(path, split->meta, split->body); !w) return std::unexpected(w.error());
  }
  return Note::from_parts(std::string(path), split->meta, std::move(split->body));
}

Result<Note> Vault::set_note_heading_align(std::string_view path, HeadingAlign align) const {
  auto guard = hold();
  auto split = read_note_file(path);
  if (!split) return std::unexpected(split.error());
  if (split->meta.heading_align != align) {
    split->meta.heading_align = align;
    if (auto w = write_note_file(path, split->meta, split->body); !w) return std::unexpected(w.error());
  }
  return Note::from_parts(std::string(path), split->meta, std::move(split->body));
}

}  // namespace zq
