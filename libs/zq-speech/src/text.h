// UTF-8 helpers of the speech library: decoding with replacement and Unicode white space.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::speech {

// The code points of a text; invalid sequences become U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);
bool is_unicode_space(char32_t c);
// The text with invalid sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
// White space (Unicode) trimmed from both ends.
std::string trim_unicode(std::string_view text);
// ASCII white space trimmed from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace zq::speech
