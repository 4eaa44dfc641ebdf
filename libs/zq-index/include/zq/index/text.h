// Text services of the search index: Unicode normalisation and case mapping (ICU), white-space
// trimming by the White_Space property, character counts in Unicode scalar values, the term
// characters of the keyword query, and the SHA-256 content hash.
// All texts are UTF-8; invalid sequences are read as U+FFFD and never crash a caller.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::index {

// Unicode Normalization Form C.
std::string nfc(std::string_view s);
// The default full lower-case mapping of the whole text (final sigma included).
std::string lower_full(std::string_view s);

bool is_white_space(char32_t c);
// Letters/digits of ASCII, Alphabetic, the Number and Mark categories: the keyword query's words.
bool is_term_char(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// Decodes the scalar at `i`, advancing `i` (U+FFFD for a bad sequence).
char32_t next_char(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);
// The prefix of `s` holding at most `n` scalar values.
std::string_view first_chars(std::string_view s, std::size_t n);

// Two lower-case hexadecimal digits per byte.
std::string hex_string(const std::uint8_t* bytes, std::size_t n);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace zq::index
