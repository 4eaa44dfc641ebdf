// Text helpers written once: UTF-8 decoding and checking, the Unicode White_Space property with
// trimming and splitting at it, hex digits, hex and percent encoding and decoding, base64, and
// (through ICU) NFC and lower case. Decoding never fails: a byte that does not start a
// well-formed sequence counts as U+FFFD of one byte.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// Decodes the scalar value at `i` and advances `i`; an invalid byte counts as U+FFFD of one byte.
// In line: the text rules and the stream readers call it for every character.
inline char32_t next_cp(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const std::size_t n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
  if (n == 0 || i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x3F >> n);
  for (std::size_t k = 1; k <= n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += n + 1;
  return cp;
}
// The scalar value at `at` and the bytes it takes, decoded as next_cp does.
struct Scalar {
  char32_t cp;
  std::size_t len;
};
inline Scalar scalar_at(std::string_view s, std::size_t at) {
  std::size_t end = at;
  const char32_t cp = next_cp(s, end);
  return {cp, end - at};
}
// Whether a decoded scalar is what well-formed UTF-8 reads there: not a stray byte, an overlong
// form, a surrogate or a value past U+10FFFF (which next_cp decodes as they come).
inline bool well_formed(Scalar c) {
  switch (c.len) {
    case 1:
      return c.cp < 0x80;
    case 2:
      return c.cp >= 0x80;
    case 3:
      return c.cp >= 0x800 && (c.cp < 0xD800 || c.cp > 0xDFFF);
    default:
      return c.cp >= 0x10000 && c.cp <= 0x10FFFF;
  }
}
// The scalar value at `at` when it is well-formed there, else U+FFFD of one byte: a reading in
// which an overlong form or a surrogate is never taken for the character it would spell.
inline Scalar well_formed_at(std::string_view s, std::size_t at) {
  const Scalar c = scalar_at(s, at);
  return well_formed(c) ? c : Scalar{0xFFFD, 1};
}
// The scalar value that ends at `end` (at most four bytes back, not before `from`) and its
// length; when what decodes there does not end at `end`, the byte before `end` of its own.
Scalar scalar_before(std::string_view s, std::size_t end, std::size_t from = 0);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);
// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view s);
// The text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string valid_text(std::string_view s);
// A path as text, with anything that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The Unicode White_Space property; ASCII answered first.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}
// The text with White_Space removed at both ends, at the start only, at the end only.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);
// Pieces of the text between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_ws(std::string_view s);
// Those pieces joined by single blanks.
std::string collapse_ws(std::string_view s);
// The lines between line feeds, each without a carriage return at its end; a text ending in a
// line feed ends in an empty line, and the empty text is one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The value of one hex digit (either case), or -1.
int hex_value(char c);
// Two hex digits a byte, lower case unless `upper`.
std::string hex_text(std::string_view bytes, bool upper = false);
void append_hex(std::string& out, unsigned char byte, bool upper = false);
// Every byte but the unreserved ASCII of addresses (letters, digits, "-", ".", "_", "~") and
// those in `keep` written as "%XX" (upper-case digits).
std::string percent_encode(std::string_view s, std::string_view keep = {});
// "%XX" escapes decoded to bytes; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);
// A dialog's answer read as a path: "file:///a%20b" (or "file://localhost/…") decoded to "/a b",
// any other address none (so is an encoded NUL); text without "://" is a path as it stands.
std::optional<std::string> dialog_answer_path(std::string_view text);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// Unicode Normalization Form C (ICU). Text already in that form, and text that is not valid
// UTF-8, is answered as it stands: a name is never changed by its bytes being replaced.
std::string nfc(std::string_view text);
// The same without a copy: the text itself when it needs no change, else the form made in `store`.
std::string_view nfc(std::string_view text, std::string& store);
// The full lower-case mapping of the root locale (final sigma included), whatever the process's
// default locale; ASCII is mapped without ICU.
std::string lower_case(std::string_view text);

}  // namespace zq
