// The speech library's UTF-8 steps, as the base library reads them (see zq/base/text.h).
#include "text.h"

#include "zq/base/text.h"

namespace zq::speech {

// Decodes and trims text for the speech library on top of the base library's UTF-8 scanning; the
// three functions share no state and can be called in any order.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const zq::Scalar c = zq::well_formed_at(s, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

std::string trim_unicode(std::string_view text) {
  if (zq::valid_utf8(text)) return std::string(zq::trim_ws(text));
  // The copy into a std::string is finished within this statement, while the repaired text is
  // still alive.
  return std::string(zq::trim_ws(zq::valid_text(text)));
}

std::string_view trim_ascii(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  // The result is a view into the caller's buffer and must not outlive it.
  return t;
}

}  // namespace zq::speech
