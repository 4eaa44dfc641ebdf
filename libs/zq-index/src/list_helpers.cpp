// Small list helpers of the core library (see zq/index/list_helpers.h).
#include "zq/index/list_helpers.h"

#include "zq/base/text.h"

#include <filesystem>
#include <unordered_set>

namespace zq {
// Independent helpers without shared state that convert, split and filter small values, keeping
// the order of their input. The two splitters cut at a separator, trim each piece and drop the
// blank ones. read_notes and stored_paths give up at the first error and return it instead of a
// partial list.
std::string hex_string_upper(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    r += digits[b >> 4];
    r += digits[b & 15];
  }
  return r;
}

std::array<std::uint8_t, 16> map_bytes(std::string_view hex) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t k = 0; k < 16; ++k) {
    // Pairs are taken from the end of a 32-digit string, so the last pair becomes byte 0. With the
    // four digits "0102" only bytes 14 and 15 are filled, with 2 and 1; the rest stay zero.
    std::size_t hi = 30 - 2 * k, lo = 31 - 2 * k;
    if (lo >= hex.size()) continue;
    int a = hex_value(hex[hi]), b = hex_value(hex[lo]);
    // A pair with a character that is not a hex digit counts as zero.
    out[k] = a < 0 || b < 0 ? 0 : std::uint8_t(a * 16 + b);
  }
  return out;
}

Result<std::vector<Note>> read_notes(const Vault& vault, const std::vector<std::string>& paths) {
  std::vector<Note> notes;
  notes.reserve(paths.size());
  for (const auto& p : paths) {
    auto split = vault.read_note_file(p);
    if (!split) return std::unexpected(split.error());
    notes.push_back(Note::from_parts(p, split->meta, std::move(split->body)));
  }
  return notes;
}

std::vector<std::string> file_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::filesystem::path name = std::filesystem::path(p).filename();
    // A path ending in "/" has no file name and is skipped, so the result can be shorter than the
    // input.
    if (name.empty() || name == "..") continue;
    out.push_back(path_text(name));
  }
  return out;
}

std::vector<std::string> split_tags(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The `<=` lets an empty text or a trailing comma yield one last empty piece, which is dropped:
  // "a, ,b," gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = index::trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// Keeps the notes no other note links to, outside three top folders. Titles and targets are
// compared in lower case, and a note's link to itself does not count.
std::vector<NoteRef> collect_review_items(const std::vector<NoteRef>& notes, const std::vector<LinkRef>& links) {
  std::vector<NoteRef> out;
  for (const auto& n : notes) {
    // Without a "/" the whole path is taken, so a note at the root is not excluded.
    std::string_view first = std::string_view(n.path).substr(0, n.path.find('/'));
    if (first == "00-inbox" || first == "01-daily" || first == "05-wiki") continue;
    const std::string title = index::lower_full(n.title);
    bool linked = false;
    for (const auto& l : links)
      if (l.from != n.path && index::lower_full(l.target) == title) {
        linked = true;
        break;
      }
    if (!linked) out.push_back(n);
  }
  return out;
}

std::vector<std::string> nonempty_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (!t.empty()) out.push_back(t);
  return out;
}

// The lines are views into `text`, which must outlive them.
std::vector<std::string_view> trimmed_nonblank_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = index::trim(text.substr(start, end - start));
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Reads column 0 of the rows still to come; parameters must be bound before the call, and the
// statement is not reset afterwards.
Result<std::vector<std::string>> stored_paths(index::Stmt& rows) {
  std::vector<std::string> out;
  for (;;) {
    auto row = rows.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(rows.text(0));
  }
}

// The map's order is kept, so the list runs by tag, not by count.
std::vector<std::pair<std::string, std::uint64_t>> tag_count_list(const std::map<std::string, std::uint64_t>& counts) {
  return {counts.begin(), counts.end()};
}

}  // namespace zq
