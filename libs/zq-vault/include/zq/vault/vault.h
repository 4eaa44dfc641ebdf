// The vault: one folder holding the notes (Markdown files with YAML front matter), six fixed
// top folders, "attachments" and the history repository ".git". Every note, folder, picture and
// history operation of the program goes through `Vault`.
//
// Usage:
//   auto v = zq::Vault::open("/home/u/Documents/Zarni");        // creates the layout when missing
//   if (!v) return std::unexpected(v.error());
//   auto note = v->create_note("", "Plan");                      // "02-notes/Plan.md", commits "Create …"
//   auto saved = v->save_note(note->path, "Body", {"tag"});      // writes only when body or tags differ
//   v->commit("Edit " + note->path);                             // checkpoint; false when nothing changed
//   auto tree = v->tree();                                        // folders and notes, no ".git"/"attachments"
//   zq::Json j = *saved;                                          // JSON forms via to_json (note.h, history.h)
//
// Invariants:
// - A `Vault` is its root path (as given to `open`, not made canonical) plus a handle on the
//   per-folder lock; copies are cheap and share that lock with every other `Vault` of the same folder.
// - Vault-relative paths use "/" ("\" is accepted and normalised), hold plain names only, and never
//   reach outside the root: writes, renames and deletes also check the canonical parent folder, so a
//   symbolic link cannot carry them out of the vault. A path holding a control character (NUL
//   included) or a bidirectional control, or a component ".git", is refused before any file call.
// - Every name the program makes (note files, folders) is one the tree shows: no leading dot, no
//   control or bidirectional characters, no device name, in Unicode NFC. Names of existing files
//   are used as they are, so files other programs named stay reachable.
// - No search for a free name is unbounded: past MAX_NAME_CANDIDATES it fails.
// - Opening a vault removes the temp files a killed write of ours left (".zq-<12 hex>.tmp", only
//   when no live writer holds them).
// - Note files and other files of the vault are written atomically (temp file, flush, rename).
// - Read-modify-write of a note and every history commit are serialised per vault by one lock, so two
//   changes never interleave and a commit never fails only because another one overlapped.
// - A structural change (rename, move, delete, folder delete, tag change) commits "Edit {path}"
//   first, then makes the change and commits it under its own message. Failures stop an operation
//   and leave what was done before it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/vault/align.h"
#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/vault/history.h"
#include "zq/vault/note.h"

namespace zq {

// The six numbered top folders, in tree order; with "attachments" they are the vault's own folders.
inline constexpr std::string_view TOP_FOLDERS[] = {"00-inbox", "01-daily", "02-notes", "03-projects", "04-sources",
                                                   "05-wiki"};
inline constexpr std::string_view ATTACHMENTS = "attachments";
inline constexpr std::string_view DEFAULT_NOTE_FOLDER = "02-notes";
inline constexpr std::size_t MAX_IMAGE_BYTES = 20 * 1024 * 1024;
// How many names a search for a free file name tries before it gives up ("err.note.write").
inline constexpr unsigned long MAX_NAME_CANDIDATES = 10000;

enum class NodeKind : std::uint8_t { Folder, Note };

struct TreeNode {
  std::string name;  // folder name, or note file name without ".md"
  std::string path;  // vault-relative, "/" separated
  NodeKind kind = NodeKind::Folder;
  std::vector<TreeNode> children;  // empty for a note
  bool operator==(const TreeNode&) const = default;
};

// JSON forms: TreeNode {name, path, kind ("folder"|"note"), children}.
void to_json(Json& j, NodeKind k);
void to_json(Json& j, const TreeNode& n);

// The error of a failed file operation: `key` with `path` and `reason`.
AppError with_path(std::string_view key, std::string_view path, std::string reason);

// A relative file path as text with "/" between its plain-name components ("." , ".." and roots dropped).
std::string slash_path(const std::filesystem::path& rel);

// Whether the text holds a character no path or name of the vault may hold: a C0 or C1 control
// (NUL included), DEL, or a bidirectional embedding, override or isolate (U+202A-U+202E,
// U+2066-U+2069). Such a path would be cut short by the file system or shown other than it is.
bool has_control_characters(std::string_view text);

// The components of a vault-relative text, "/" and "\" both separating, empty and inner "."
// components dropped; none when the text is not made of plain names (empty, rooted, a drive,
// a leading ".", a ".." anywhere, a component ".git" in any letter case) or holds a control
// character (has_control_characters).
std::optional<std::vector<std::string>> vault_components(std::string_view rel);
// The same joined with "/" (the normalised form: "02-notes\\a.md" and "02-notes/./a.md" give "02-notes/a.md").
std::optional<std::string> normalise_rel(std::string_view rel);

// Characters a file name cannot hold (controls, C1 controls, bidirectional controls,
// \ / : * ? " < > |) become spaces.
std::string sanitize_file_name(std::string_view text);
// The most characters a note's title (its file stem) may have.
inline constexpr std::size_t NOTE_TITLE_MAX_CHARS = 80;
// A note's file stem from a title: cleaned, in NFC, white space collapsed, at most 80 characters,
// no dots or white space at either end; "err.note.title_empty" when nothing is left,
// "err.note.title_reserved" {name} for a device name (CON, NUL, COM1, ... with any extension).
Result<std::string> note_file_stem(std::string_view title);
// The local time now in a strftime format (at most 63 bytes of it).
std::string local_time_text(const char* format);
// Local time with its UTC offset, "%Y-%m-%dT%H:%M:%S%:z".
std::string now_stamp();

class Vault {
 public:
  // Creates the six top folders (and missing parents) and ".git" when missing; changes nothing else.
  static Result<Vault> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

  // --- paths and tree ---------------------------------------------------------------------
  // The root joined with the normalised text; "err.vault.outside" {path: the text as passed}.
  Result<std::filesystem::path> resolve(std::string_view rel) const;
  // An existing regular file ending in ".md" that, with every link followed, lies inside the vault;
  // else "err.vault.outside" or "err.note.not_found".
  Result<std::filesystem::path> resolve_note(std::string_view rel) const;
  Result<std::vector<TreeNode>> tree() const;
  Result<std::vector<TreeNode>> tree_of(const std::filesystem::path& dir) const;

  // --- notes --------------------------------------------------------------------------------
  // "{folder}/{stem}.md", else "{folder}/{stem} {n}.md" for the first free n >= 2; `own` names the
  // note's own file, which counts as free.
  Result<std::string> unique_note_path(std::string_view folder, std::string_view stem,
                                       const std::optional<std::filesystem::path>& own = std::nullopt) const;
  Result<SplitNote> read_note_file(std::string_view path) const;
  // Writes atomically; the folder must exist; commits nothing.
  Status write_note_file(std::string_view path, const Meta& meta, std::string_view body) const;

  Result<Note> create_note(std::string_view folder, std::string_view title) const;      // "Create {}"
  Result<Note> read_note(std::string_view path) const;
  Result<SaveResult> save_note(std::string_view path, std::string_view body,
                               const std::vector<std::string>& tags) const;              // no commit
  Result<Note> rename_note(std::string_view path, std::string_view title) const;         // "Rename {} -> {}"
  Result<Note> move_note(std::string_view path, std::string_view folder) const;          // "Move {} -> {}"
  Status delete_note(std::string_view path) const;                                       // "Delete {}"
  Result<Note> set_note_align(std::string_view path, Align align) const;                 // no commit
  Result<Note> set_note_heading_align(std::string_view path, HeadingAlign align) const;  // no commit

  // --- pictures -----------------------------------------------------------------------------
  // Stores png/jpg/jpeg/gif/webp bytes (1 B to 20 MiB) as "attachments/{time}[-n].{ext}"; never
  // replaces an existing file. Answers the vault-relative link.
  Result<std::string> save_image(std::span<const std::uint8_t> bytes, std::string_view extension) const;
  // The canonical path of an existing picture file inside the vault named by `src` in the note
  // `note_path` (tried from the root first, then from the note's folder); none otherwise.
  std::optional<std::filesystem::path> resolve_image(std::string_view note_path, std::string_view src) const;

  // --- folders and filing -------------------------------------------------------------------
  Result<std::string> create_folder(std::string_view parent, std::string_view name) const;  // no commit
  // Only a folder holding nothing but notes and ".book.json"; "Edit {}", then "Delete folder {}".
  Status delete_folder(std::string_view path) const;
  // Tags (with "Edit {}" and "Tag {}" when they differ), then the title, then the folder.
  Result<Note> apply_filing(std::string_view path, std::string_view title, std::string_view folder,
                            const std::vector<std::string>& tags) const;

  // --- history ------------------------------------------------------------------------------
  // Stages every change of the vault (stat-compared, only changed files are hashed) and commits
  // with `message` unless the tree equals HEAD's (then false).
  Result<bool> commit(std::string_view message) const;
  // Versions of a note, newest first, following renames back to older names.
  Result<std::vector<HistoryEntry>> note_history(std::string_view path) const;
  Result<std::string> version_text(std::string_view id, std::string_view path) const;
  Result<std::string> version_body(std::string_view id, std::string_view path) const;
  // "Edit {path}", then the old body and tags saved into the note, then "Restore {path}" (only when
  // that changed the file).
  Result<Note> restore_note(std::string_view path, std::string_view id, std::string_view path_then) const;
  // Adds an ignore pattern to ".git/info/exclude" unless a line already holds it.
  Status exclude_from_history(std::string_view pattern) const;

  // The per-vault lock, for callers that make several changes that must not interleave with others
  // (a capture that writes and commits). Recursive: the operations above may be called while held.
  std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock(*lock_); }

 private:
  Vault(std::filesystem::path root, std::shared_ptr<std::recursive_mutex> lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}

  std::filesystem::path root_;
  std::shared_ptr<std::recursive_mutex> lock_;
};

}  // namespace zq
