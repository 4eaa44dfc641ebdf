// Text helpers of the AI area. Lengths and caps count Unicode scalar values, not bytes; white
// space is Unicode's White_Space set. Input is UTF-8; a byte that does not decode counts as one
// character of its own and is never white space.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "zq/base/text.h"

namespace zq::ai {

using zq::append_utf8;
using zq::is_white_space;
// Decodes the character at `i` and moves `i` past it.
inline char32_t next_char(std::string_view s, std::size_t& i) { return zq::next_cp(s, i); }
inline std::string_view trim(std::string_view s) { return zq::trim_ws(s); }
bool has_white_space(std::string_view s);
std::size_t char_count(std::string_view s);
// The first `n` characters of `s`.
std::string_view first_chars(std::string_view s, std::size_t n);
// The text with each double quote made a single one, to stand inside a double-quoted attribute.
std::string without_quotes(std::string_view s);

}  // namespace zq::ai
