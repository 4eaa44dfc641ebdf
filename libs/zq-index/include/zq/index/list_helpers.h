// Small pure helpers of the core library that turn one list or text into another: hex digits,
// the font-key bytes of the Word export, tag lists, file names of chapters, the weekly review's
// notes standing alone, and the line and list tidying of the passage chunker. Each has one rule;
// none keeps state, and only `read_notes` and `stored_paths` fail (with what they call).
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq/base/error.h"
#include "zq/index/sqlite.h"
#include "zq/index/text.h"
#include "zq/vault/vault.h"

namespace zq {

using index::hex_string;
inline std::string hex_string(std::span<const std::uint8_t> bytes) { return index::hex_string(bytes.data(), bytes.size()); }
std::string hex_string_upper(std::span<const std::uint8_t> bytes);

// Byte k is the hex pair at positions 30-2k and 31-2k (the last pair gives the first byte); a pair
// that is not hexadecimal, or missing, gives 0.
std::array<std::uint8_t, 16> map_bytes(std::string_view hex);

// The notes at these vault paths, in order; the first failure is the answer.
Result<std::vector<Note>> read_notes(const Vault& vault, const std::vector<std::string>& paths);

// The last component of each path, in order; paths without one (empty, ending in "/" or "..") are left out.
std::vector<std::string> file_names(const std::vector<std::string>& paths);

// The pieces between commas, trimmed of white space; empty pieces left out.
std::vector<std::string> split_tags(std::string_view text);

struct NoteRef {
  std::string path;
  std::string title;
  bool operator==(const NoteRef&) const = default;
};
// A note link: the note at `from` links to the title `target`.
struct LinkRef {
  std::string from;
  std::string target;
};
// Notes outside "00-inbox", "01-daily" and "05-wiki" that no other note links to (titles compared
// in lower case), in input order.
std::vector<NoteRef> collect_review_items(const std::vector<NoteRef>& notes, const std::vector<LinkRef>& links);

std::vector<std::string> nonempty_texts(const std::vector<std::string>& texts);
// Split at line feeds, each piece trimmed (a carriage return goes with it), empty pieces left out.
std::vector<std::string_view> trimmed_nonblank_lines(std::string_view text);

// The one text column of every row of a path query, in row order.
Result<std::vector<std::string>> stored_paths(index::Stmt& rows);
std::vector<std::pair<std::string, std::uint64_t>> tag_count_list(const std::map<std::string, std::uint64_t>& counts);

}  // namespace zq
