// UTF-8 steps of the speech library beyond the base ones (zq/base/text.h): a text's code points
// with replacement, and trimming.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::speech {

// The code points of a text; invalid sequences become U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);
// White space (Unicode) trimmed from both ends.
std::string trim_unicode(std::string_view text);
// ASCII white space trimmed from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace zq::speech
