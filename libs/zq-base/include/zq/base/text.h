// Text helpers written once: UTF-8 decoding and checking, the Unicode White_Space property with
// trimming and splitting at it, hex digits and percent decoding. Decoding never fails: a byte that
// does not start a well-formed sequence counts as U+FFFD of one byte.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// Decodes the scalar value at `i` and advances `i`; an invalid byte counts as U+FFFD of one byte.
char32_t next_cp(std::string_view s, std::size_t& i);
// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view s);
// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string valid_text(std::string_view s);
// A path as text, with anything that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The text with White_Space removed at both ends.
std::string_view trim_ws(std::string_view s);
// Pieces of the text between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_ws(std::string_view s);

// The value of one hex digit (either case), or -1.
int hex_value(char c);
// "%XX" escapes decoded to bytes; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);
// A dialog's answer read as a path: "file:///a%20b" (or "file://localhost/…") decoded to "/a b",
// any other address none (so is an encoded NUL); text without "://" is a path as it stands.
std::optional<std::string> dialog_answer_path(std::string_view text);

}  // namespace zq
