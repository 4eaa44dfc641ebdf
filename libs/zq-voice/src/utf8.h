// UTF-8 steps shared by the text rules: decoding one code point (a malformed byte reads as
// U+FFFD and moves on by one) and appending one.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zq::voice::utf8 {

struct Cp {
  char32_t cp;
  std::size_t len;
};

inline Cp next(std::string_view s, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return {c, 1};
  std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || at + len > s.size()) return {0xfffd, 1};
  char32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[at + k]);
    if ((d & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (d & 0x3f);
  }
  return {cp, len};
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Unicode White_Space.
inline bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

inline bool is_bengali(char32_t c) { return c >= 0x0980 && c <= 0x09ff; }

// The text cut at white space, non-empty pieces joined by single blanks.
inline std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (is_space(c)) {
        pending = true;
      } else {
        if (pending && !out.empty()) out += ' ';
        pending = false;
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Only sequences led by C2, E1, E2 or E3 can be white space; copy the others whole.
    if (c != 0xc2 && c != 0xe1 && c != 0xe2 && c != 0xe3) {
      std::size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      if (i + len > s.size()) len = 1;
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    Cp n = next(s, i);
    if (is_space(n.cp)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(s.substr(i, n.len));
    }
    i += n.len;
  }
  return out;
}

}  // namespace zq::voice::utf8
