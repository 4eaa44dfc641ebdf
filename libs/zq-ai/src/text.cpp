// White_Space, character-counted cuts and quotes made single.
#include "zq/ai/text.h"

namespace zq::ai {

bool has_white_space(std::string_view s) {
  // next_char moves i past the character it reads, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();)
    if (is_white_space(next_char(s, i))) return true;
  return false;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

// The result is a view into s, valid only while that text lives. A shorter s comes back whole.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
  return s.substr(0, i);
}

std::string without_quotes(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '"') c = '\'';
  return out;
}

}  // namespace zq::ai
