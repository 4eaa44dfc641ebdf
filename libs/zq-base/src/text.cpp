// UTF-8, White_Space, hex and percent decoding (see zq/base/text.h).
#include "zq/base/text.h"

#include <cstdint>
#include <cstring>

namespace zq {

// Checks each sequence in three stages: the lead byte, the continuation bytes, then the decoded
// value. Empty text is valid. After each multi-byte sequence the outer loop tries the block skips
// again, so a few such characters in long ASCII text cost little.
bool valid_utf8(std::string_view s) {
  // The top bit of a byte is set exactly when it is not ASCII, so one AND tests eight bytes,
  // whatever the byte order of the machine.
  constexpr std::uint64_t HIGH = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII skipped 32 bytes, then eight, at a time: most text read here (replies, stream lines,
    // notes) is mostly ASCII.
    while (i + 32 <= s.size()) {
      std::uint64_t w[4];
      // Copied with memcpy because the text may begin at an address not aligned for a 64-bit read.
      std::memcpy(w, s.data() + i, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & HIGH) break;
      i += 32;
    }
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & HIGH) break;
      i += 8;
    }
    if (i >= s.size()) break;
    unsigned char c = s[i];
    std::size_t n;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The bytes up to i + n must exist. The cut sequence E0 A6 has n = 2 and size 2, so 0 + 2 >= 2
    // refuses it before the loop would read past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E0 A6 95, cp goes from 0 to 0x26, then to 0x26
      // << 6 | 0x15 = 0x995.
      cp = (cp << 6) | (d & 0x3F);
    }
    // These have well-formed bit patterns and are refused only by value: C0 80 gives 0 in two
    // bytes (overlong), ED A0 80 gives the surrogate 0xD800, F4 90 80 80 gives 0x110000.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string path_text(const std::filesystem::path& p) { return valid_text(p.native()); }

// Valid text comes back unchanged. Otherwise each byte that starts no valid sequence becomes one
// U+FFFD and reading resumes at the next byte, so a cut E0 A6 gives two of them and a good
// character right after a bad byte survives.
std::string valid_text(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    unsigned char c = s[i];
    if (c >= 0x80) {
      len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (len == 0 || i + len > s.size() || !valid_utf8(s.substr(i, len))) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

// The value is not checked, so the caller must pass a Unicode scalar value: 0xD800 would be
// written as ED A0 80, which valid_utf8 refuses. U+0995 is written as E0 A6 95.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
    return;
  }
  char b[4];
  std::size_t n;
  if (c < 0x800) {
    b[0] = char(0xC0 | (c >> 6)), b[1] = char(0x80 | (c & 0x3F)), n = 2;
  } else if (c < 0x10000) {
    b[0] = char(0xE0 | (c >> 12)), b[1] = char(0x80 | ((c >> 6) & 0x3F)), b[2] = char(0x80 | (c & 0x3F)), n = 3;
  } else {
    b[0] = char(0xF0 | (c >> 18)), b[1] = char(0x80 | ((c >> 12) & 0x3F)), b[2] = char(0x80 | ((c >> 6) & 0x3F));
    b[3] = char(0x80 | (c & 0x3F)), n = 4;
  }
  out.append(b, n);
}

// Needs end > from, since end - 1 is read. The search goes back at most four bytes, the longest
// UTF-8 sequence, and not past from.
Scalar scalar_before(std::string_view s, std::size_t end, std::size_t from) {
  // The last scalar begins at the nearest byte that is not a continuation byte (no earlier
  // sequence can reach past such a byte).
  std::size_t lead = end - 1;
  while (lead > from && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  std::size_t next = lead;
  const char32_t c = next_cp(s, next);
  // The sequence found must stop exactly at end. In "a" followed by a stray 80 the search lands on
  // "a", which ends one byte short, so only the stray byte is reported.
  if (next != end) return {0xFFFD, 1};
  return {c, end - lead};
}

// Returns a view into s, so the caller's bytes must outlive it; so do the other trimming
// functions.
std::string_view trim_ws_start(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    // ASCII answered without decoding: most text trimmed (stream lines, names) is ASCII at its ends.
    const unsigned char b = static_cast<unsigned char>(s[start]);
    if (b < 0x80) {
      if (!is_white_space(b)) break;
      ++start;
      continue;
    }
    std::size_t j = start;
    if (!is_white_space(next_cp(s, j))) break;
    start = j;
  }
  return s.substr(start);
}

std::string_view trim_ws_end(std::string_view s) {
  // A stray byte at the end reads as U+FFFD, never white space.
  std::size_t end = s.size();
  while (end > 0) {
    const unsigned char b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_white_space(b)) break;
      --end;
      continue;
    }
    const Scalar last = scalar_before(s, end);
    if (!is_white_space(last.cp)) break;
    end -= last.len;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) { return trim_ws_end(trim_ws_start(s)); }

// White space is only noted in pending, and written as one space when something follows. Leading
// and trailing runs thus vanish: " a \n b " gives "a b".
std::string collapse_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII other than white space are copied whole.
    std::size_t run = i;
    while (run < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[run]);
      // These ASCII bytes must be the ones is_white_space accepts; a white space byte left out of
      // the test would be copied as text.
      if (b >= 0x80 || b == 0x20 || (b >= 0x09 && b <= 0x0D)) break;
      ++run;
    }
    if (run > i) {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    const Scalar c = scalar_at(s, i);
    if (is_white_space(c.cp)) {
      pending = true;
    } else {
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(s, i, c.len);
    }
    i += c.len;
  }
  return out;
}

// piece holds the start of the open word, or npos between words. The results are views into s, and
// no empty ones are made.
std::vector<std::string_view> split_ws(std::string_view s) {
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

// There is one more line than there are newlines: "a\r\nb\n" gives "a", "b" and "", and empty text
// gives one empty line. One trailing \r is dropped from each line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, unsigned char byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

std::string hex_text(std::string_view bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) append_hex(out, b, upper);
  return out;
}

// Works byte by byte, so a non-ASCII character becomes several escapes. A "%" is itself escaped
// unless keep holds it, which lets percent_decode restore the input.
std::string percent_encode(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || keep.find(char(c)) != std::string_view::npos;
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      append_hex(out, c, true);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char TABLE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += TABLE[v >> 18];
    out += TABLE[(v >> 12) & 63];
    out += TABLE[(v >> 6) & 63];
    out += TABLE[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i) {
    // One or two bytes remain, padded with zero bits. For "M", v is 0x4D0000, the first two
    // indexes are 19 and 16, and the result is "TQ==".
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += TABLE[v >> 18];
    out += TABLE[(v >> 12) & 63];
    out += rest == 2 ? TABLE[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// An incomplete or non-hex escape fails the whole text. The result may hold arbitrary bytes,
// including NUL, and "+" stays "+".
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> dialog_answer_path(std::string_view text) {
  if (!text.starts_with("file://")) {
    if (text.find("://") != std::string_view::npos) return std::nullopt;
    return std::string(text);
  }
  std::string_view rest = text.substr(7);
  // Removes the nine letters of "localhost" and keeps the slash. Another host leaves text that
  // does not start with "/" and is refused below.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with("/")) return std::nullopt;
  auto decoded = percent_decode(rest);
  // A decoded %00 would end the path early in calls that take C strings.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace zq
