// Text services of the search index (see zq/index/text.h).
#include "zq/index/text.h"

#include <openssl/evp.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

#include "zq/base/text.h"

namespace zq::index {

// Classifies characters, counts and cuts UTF-8 by code point rather than by byte, and computes
// SHA-256 digests.
bool is_white_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

bool is_term_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  // Marks count as term characters because some are not alphabetic: the Bengali hasanta U+09CD
  // would otherwise split a word at its conjunct.
  int32_t mask = U_GET_GC_MASK(UChar32(c));
  return (mask & (U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool bad = false;
  // A value with no UTF-8 form, such as the surrogate 0xD800, sets bad and becomes the replacement
  // character U+FFFD.
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, UChar32(c), bad);
  if (bad) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, std::size_t(n));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The cut falls between characters, never inside one; a shorter text comes back whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return s.substr(0, i);
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return zq::hex_text(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace zq::index
