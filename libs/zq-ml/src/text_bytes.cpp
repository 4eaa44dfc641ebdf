// The base64 reading of the tokenizer.
#include "text_bytes.h"

namespace zq::ml {

// Gathers six bits per character and emits a byte whenever eight are held, ending at the first
// '='; "TWE=" gives "Ma", its two leftover bits dropped.
std::optional<std::string> base64_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=') break;
    else if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t') continue;
    else return std::nullopt;
    // Old bits simply shift out of the unsigned accumulator; only the lowest bits count.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace zq::ml
