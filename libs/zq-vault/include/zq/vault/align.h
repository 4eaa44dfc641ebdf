// Note-wide and book-wide alignment of paragraphs (`Align`) and headings (`HeadingAlign`),
// written in lower case in JSON and front matter, and the one-line marker that gives a single
// paragraph or heading its own alignment.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zq/base/json.h"

namespace zq {

enum class Align : std::uint8_t { Left, Justify };
enum class HeadingAlign : std::uint8_t { Left, Center };

constexpr std::string_view align_text(Align a) { return a == Align::Justify ? "justify" : "left"; }
constexpr std::string_view heading_align_text(HeadingAlign a) { return a == HeadingAlign::Center ? "center" : "left"; }
std::optional<Align> parse_align(std::string_view s);
std::optional<HeadingAlign> parse_heading_align(std::string_view s);

// The one-line alignment marker "<!-- align: left|center|right|justify -->" (Unicode white space
// around the line, inside the comment and around the word; "align:" exactly): its word, or none.
std::optional<std::string> parse_align_marker(std::string_view line);

// Command-argument readers: a string, or an object of one member whose value is null.
std::expected<Align, std::string> read_align(const Json& v);
std::expected<HeadingAlign, std::string> read_heading_align(const Json& v);

inline void to_json(Json& j, Align a) { j = std::string(align_text(a)); }
inline void to_json(Json& j, HeadingAlign a) { j = std::string(heading_align_text(a)); }

}  // namespace zq
