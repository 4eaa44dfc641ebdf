// Note chunking: a note's title and body (both NFC) become heading-scoped passages of plain text.
// A line scan groups the raw Markdown into blocks (paragraphs, whole code fences) and the blocks
// into passages of at most 1000 characters under the current level 1–3 headings; long prose is
// cut at sentence ends (".", "!", "?", "।"). Each passage is then rendered from CommonMark with
// tables, strikethrough and task lists to plain text. Pure: no files, no failure, never empty.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::index {

struct Chunk {
  std::string heading_path;  // the title, then " > " and the headings above the passage
  std::string text;          // plain text, trimmed non-blank lines joined by "\n"
  bool operator==(const Chunk&) const = default;
};

inline constexpr std::size_t CHUNK_SIZE = 1000;
inline constexpr std::size_t LONG_BLOCK = 1500;
inline constexpr std::size_t PIECE_SIZE = 1000;

std::vector<Chunk> chunk_note(std::string_view title, std::string_view body);

// A passage's Markdown as plain text (before the line tidying of chunk_note).
std::string render_plain(std::string_view markdown);

}  // namespace zq::index
