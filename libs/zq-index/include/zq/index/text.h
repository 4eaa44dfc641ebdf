// Text services of the search index (NFC and lower case are the base's, zq/base/text.h): white-space
// trimming by the White_Space property, character counts in Unicode scalar values, the term
// characters of the keyword query, and the SHA-256 content hash.
// All texts are UTF-8; invalid sequences are read as U+FFFD and never crash a caller.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/text.h"

namespace zq::index {

bool is_white_space(char32_t c);
// Letters/digits of ASCII, Alphabetic, the Number and Mark categories: the keyword query's words.
bool is_term_char(char32_t c);

inline std::string_view trim(std::string_view s) { return zq::trim_ws(s); }
inline std::string_view trim_start(std::string_view s) { return zq::trim_ws_start(s); }

// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// Decodes the scalar at `i`, advancing `i`: the base's well-formed reading (U+FFFD of one byte for
// a bad sequence).
inline char32_t next_char(std::string_view s, std::size_t& i) {
  const zq::Scalar c = zq::well_formed_at(s, i);
  i += c.len;
  return c.cp;
}
void append_utf8(std::string& out, char32_t c);
// The prefix of `s` holding at most `n` scalar values.
std::string_view first_chars(std::string_view s, std::size_t n);

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace zq::index
