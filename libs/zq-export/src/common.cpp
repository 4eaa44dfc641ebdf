// What the EPUB and Word writers share: the carried fonts, the hashing of identifiers and keys,
// and the one atomic write of a finished file.
#include <openssl/sha.h>

#include <chrono>

#include "zq/base/json.h"
#include "zq/base/text.h"
#include "zq/export/export.h"

namespace zq::book {

Result<Fonts> carried_fonts() {
  auto regular = read_file(ZARNI_FONT_REGULAR);
  if (!regular) return std::unexpected(err_reason("err.export.failed", regular.error()));
  auto bold = read_file(ZARNI_FONT_BOLD);
  if (!bold) return std::unexpected(err_reason("err.export.failed", bold.error()));
  return Fonts{std::move(*regular), std::move(*bold)};
}

Status write_export(const std::filesystem::path& out, std::string_view bytes) {
  if (auto w = write_file_atomic(out, bytes); !w) return std::unexpected(err_reason("err.export.failed", w.error()));
  return {};
}

namespace {
// Keeps the first 16 of the digest's 32 bytes, which makes the 32 hex digits hex_groups needs.
std::string sha256_hex16(std::string_view text, bool upper) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return hex_text(std::string_view(reinterpret_cast<const char*>(d), 16), upper);
}

std::string sha256_16(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), 16);
}

// Expects 32 digits and cuts them 8-4-4-4-12; a text shorter than 20 would make substr throw.
std::string hex_groups(std::string_view h) {
  return std::string(h.substr(0, 8)) + "-" + std::string(h.substr(8, 4)) + "-" + std::string(h.substr(12, 4)) + "-" +
         std::string(h.substr(16, 4)) + "-" + std::string(h.substr(20, 12));
}
}  // namespace

std::string epub_identifier(std::string_view title, std::string_view author) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string text = std::string(title) + "\n" + std::string(author) + "\n" + std::to_string(ns.count());
  std::string b = sha256_16(text);
  // Sets the version and variant bits of a version-4 UUID and keeps the other bits of the hash:
  // 0xAB becomes 0x4B here, and 0xC5 becomes 0x85 in the next line.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) + 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) + 0x80);
  return "urn:uuid:" + hex_groups(hex_text(b));
}

std::string font_key(std::string_view name) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock at or before the epoch counts as 0, and the loop below then still writes one digit.
  // The digits are made by hand because std::to_string takes no 128-bit integer.
  unsigned __int128 n = ns.count() > 0 ? static_cast<unsigned __int128>(ns.count()) : 0;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n);
  return "{" + hex_groups(sha256_hex16(digits + "\n" + std::string(name), true)) + "}";
}

namespace {
// Two digits as one byte; "+d" reads the one digit; anything else is 0.
unsigned char hex_pair_byte(char a, char b) {
  if (a == '+') return hex_value(b) < 0 ? 0 : static_cast<unsigned char>(hex_value(b));
  if (hex_value(a) < 0 || hex_value(b) < 0) return 0;
  return static_cast<unsigned char>(hex_value(a) * 16 + hex_value(b));
}
}  // namespace

// Braces and dashes of the key are skipped. A key with fewer than 32 hex digits leaves the font
// unchanged, and since this is an XOR, a second call with the same key restores the bytes.
std::string obfuscate_font(std::string bytes, std::string_view key) {
  std::string digits;
  for (char c : key)
    if (hex_value(c) >= 0) digits += c;
  if (digits.size() < 32) return bytes;
  unsigned char k[16];
  // The pairs are taken from the end: k[0] comes from digits 30 and 31, k[15] from digits 0 and 1.
  for (int i = 0; i < 16; ++i) k[i] = hex_pair_byte(digits[2 * (15 - i)], digits[2 * (15 - i) + 1]);
  // The 16 key bytes are used twice to cover 32 bytes; a shorter input is changed up to its end.
  for (std::size_t i = 0; i < 32 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ k[i % 16]);
  return bytes;
}

}  // namespace zq::book
