// Small UTF-8 helpers of the vault: decoding scalar values, the Unicode White_Space property,
// trimming and splitting at it. Internal to the vault sources.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::vault_text {

// Decodes the scalar value at `i` and advances `i`; an invalid byte counts as U+FFFD of one byte.
inline char32_t next_cp(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
  if (n == 0 || i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += n + 1;
  return cp;
}

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text with White_Space removed at both ends.
inline std::string_view trim_ws(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(next_cp(s, j))) break;
    start = j;
  }
  std::size_t end = start;  // byte after the last non-space scalar
  std::size_t i = start;
  while (i < s.size()) {
    char32_t c = next_cp(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

// Pieces of the text between runs of White_Space; no empty pieces.
inline std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, piece = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_cp(s, i);
    if (is_white_space(c)) {
      if (piece != std::string_view::npos) out.push_back(s.substr(piece, at - piece));
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = at;
    }
  }
  if (piece != std::string_view::npos) out.push_back(s.substr(piece));
  return out;
}

}  // namespace zq::vault_text
