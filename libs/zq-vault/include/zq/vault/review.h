// What the weekly review, the review overview, the wiki pages and the filing suggestions read of
// the vault and write into it: the [[links]] of a note, the notes of the last days, the notes no
// other note links to, the marks of a note written by the AI features, the kept review note, a
// link added under the "see also" line, a wiki page, and the folders offered for filing.
// Invariants: nothing is cached (every call lists the tree and reads the files it needs); a note
// that cannot be read is skipped, never an error; every write goes through the vault's atomic
// note writer and every history message is a verb and a vault-relative path.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/vault/note.h"
#include "zq/vault/vault.h"

namespace zq {

// A note named by its path and title (the file stem); JSON {path, title}.
struct NoteLink {
  std::string path;
  std::string title;
  bool operator==(const NoteLink&) const = default;
};
void to_json(Json& j, const NoteLink& n);

// The distinct link targets of a body in order of first appearance; links inside fenced code
// and inline code are not links.
std::vector<std::string> scan_links(std::string_view body);
// Unicode simple lower-case mapping of every character.
std::string lower_text(std::string_view text);

// Whether the front matter's `origin` holds exactly the text "ai".
bool written_by_ai(const Meta& meta);
// The front matter of a new note written by the AI features: title (the path's stem), created
// and updated now, and the extra keys kind and origin "ai".
Meta ai_note_meta(std::string_view path, std::string_view kind);
bool is_ai_note(const Vault& vault, std::string_view path);
// The local date of today as "%Y-%m-%d".
std::string today_text();

// Every note of the vault in tree order (sub-folders first at each level, then the notes).
Result<std::vector<NoteLink>> all_notes(const Vault& vault);
// The notes whose note time (updated, else created, else the file's change time) lies within the
// last `days` days, newest first (equal times by path); AI-written and blank notes left out.
Result<std::vector<Note>> week_notes(const Vault& vault, int days);
// The notes that no other note links to, outside "00-inbox", "01-daily" and "05-wiki"; links of
// a kept review do not count.
Result<std::vector<NoteLink>> orphan_notes(const Vault& vault);
// Whether the note at `from` links to `title`, letter case ignored; false when it cannot be read.
bool has_link(const Vault& vault, std::string_view from, std::string_view title);

// Writes a kept review as a new note in "01-daily" under a free name and commits "Review {path}".
Result<Note> keep_review(const Vault& vault, std::string_view title, std::string_view body);
// Adds [[to]] to the note at `from`, joining its last line when that begins "{heading}: ", else
// in a new paragraph; commits "Edit {from}" first and "Link {from} -> {to}" after. A target that
// would break the link ("[", "]", a line break or another control character) or a link already
// there changes nothing.
Result<Note> add_link(const Vault& vault, std::string_view from, std::string_view to, std::string_view heading);

// The wiki page "05-wiki/{stem}.md" of a title, or none (no such page, or it cannot be read).
std::optional<Note> wiki_page(const Vault& vault, std::string_view title);
// Creates or replaces the wiki page of a title: an existing page keeps its front matter (updated
// now) after "Edit {path}" records it; a missing page gets fresh AI front matter; then "Wiki {path}".
// A page that exists but cannot be read is left as it is and answers its read failure.
Result<Note> save_wiki(const Vault& vault, std::string_view title, std::string_view body);

// A folder offered for filing: its path and what belongs there (empty for other folders).
struct FolderHint {
  std::string path;
  std::string description;
};
// The folders of a tree depth first, "00-inbox" and everything under it left out.
std::vector<FolderHint> folder_hints(const std::vector<TreeNode>& nodes);

}  // namespace zq
