// Text services of the search index (see zq/index/text.h).
#include "zq/index/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <cstring>

namespace zq::index {
namespace {

// Supplies the index with Unicode-aware operations on UTF-8 text and with SHA-256 hashes.
// Normalizing and lower-casing return new strings, with a short path for pure ASCII and a detour
// through ICU's UTF-16 strings for the rest. Trimming and cutting return views into the caller's
// bytes, which must outlive them, and step through the text with next_char so that they never
// split a character. Nothing is kept between calls.
bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// Reports no errors: when ICU fails, the caller gets the text back unchanged.
std::string nfc(std::string_view s) {
  if (all_ascii(s)) return std::string(s);  // ASCII is always NFC; skips ICU for most English text
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(st);
  if (U_FAILURE(st)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  if (n->isNormalized(u, st) && U_SUCCESS(st)) return std::string(s);
  // ICU functions do nothing when handed a status that already holds a failure, so one left by the
  // check above must be cleared first.
  st = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(u, st);
  if (U_FAILURE(st)) return std::string(s);
  std::string r;
  out.toUTF8String(r);
  return r;
}

std::string lower_full(std::string_view s) {
  if (all_ascii(s)) {
    std::string r(s);
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  // The root locale keeps language rules such as the Turkish dotless i out, so the result does not
  // depend on the machine's settings. The length may change: U+0130 takes two bytes and becomes i
  // with a combining dot, three bytes.
  u.toLower(icu::Locale::getRoot());
  std::string r;
  u.toUTF8String(r);
  return r;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)); }

// Marks count along with letters and numbers, so a word is not broken at a combining accent or
// vowel sign. An underscore does not count.
bool is_term_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  int32_t mask = U_GET_GC_MASK(UChar32(c));
  return (mask & (U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

// Needs i below s.size(), since the first byte is read without a check. Malformed bytes give
// U+FFFD and still move i forward, so a loop over any input ends.
char32_t next_char(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t pos = int32_t(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, int32_t(s.size()), c);
  i = std::size_t(pos);
  return c < 0 ? U'\uFFFD' : char32_t(c);
}

// Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD.
void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t n = 0;
  UBool bad = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, UChar32(c), bad);
  if (bad) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, std::size_t(n));
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Reads ahead with a copy, so i still points at the first character to keep when the loop
    // breaks.
    std::size_t j = i;
    if (!is_white_space(next_char(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over continuation bytes to the start of the last character. For U+3000, bytes E3
    // 80 80, it moves from the last byte to E3, and the whole character is then dropped at once.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t j = start;
    if (!is_white_space(next_char(s, j))) break;
    end = start;
  }
  return s.substr(0, end);
}

// Counts the bytes that are not continuation bytes, so é, two bytes long, counts once.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Text shorter than n characters comes back whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return s.substr(0, i);
}

std::string hex_string(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string r(n * 2, '0');
  for (std::size_t k = 0; k < n; ++k) {
    r[2 * k] = digits[bytes[k] >> 4];
    r[2 * k + 1] = digits[bytes[k] & 15];
  }
  return r;
}

// FIPS 180-4 SHA-256.
std::array<std::uint8_t, 32> sha256(std::string_view data) {
  static constexpr std::uint32_t K[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  // Mixes one 64-byte block into h, so blocks must be passed in order.
  auto block = [&](const std::uint8_t* p) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t)
      w[t] = std::uint32_t(p[4 * t]) << 24 | std::uint32_t(p[4 * t + 1]) << 16 | std::uint32_t(p[4 * t + 2]) << 8 |
             std::uint32_t(p[4 * t + 3]);
    for (int t = 16; t < 64; ++t) {
      std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; ++t) {
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  };
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t n = data.size(), off = 0;
  for (; off + 64 <= n; off += 64) block(p + off);
  std::uint8_t tail[128] = {};
  std::size_t rest = n - off;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (rest) std::memcpy(tail, p + off, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the length take nine bytes: a rest of 55 still fits one block, while 56
  // needs a second.
  std::size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
  std::uint64_t bits = std::uint64_t(n) * 8;
  // Writes the length in bits backwards from the last byte, which makes it big-endian; the bytes
  // between stay zero as padding.
  for (int k = 0; k < 8; ++k) tail[tail_len - 1 - k] = std::uint8_t(bits >> (8 * k));
  block(tail);
  if (tail_len == 128) block(tail + 64);
  std::array<std::uint8_t, 32> out{};
  for (int k = 0; k < 8; ++k) {
    out[4 * k] = std::uint8_t(h[k] >> 24);
    out[4 * k + 1] = std::uint8_t(h[k] >> 16);
    out[4 * k + 2] = std::uint8_t(h[k] >> 8);
    out[4 * k + 3] = std::uint8_t(h[k]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return hex_string(d.data(), d.size());
}

}  // namespace zq::index
