// Small byte-level helpers of the tokenizer: UTF-8 lengths and repair, base64.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::ml {

// Length of the UTF-8 sequence starting at s[i] when it is a valid one, else 0.
std::size_t utf8_len(std::string_view s, std::size_t i);
// The text with every invalid UTF-8 sequence replaced by U+FFFD (fast when it is valid).
std::string valid_utf8_text(std::string_view s);
// Standard base64 (padding optional, white space skipped); none when the text is not base64.
std::optional<std::string> base64_decode(std::string_view s);

inline constexpr std::string_view META_SPACE = "\xE2\x96\x81";  // U+2581 LOWER ONE EIGHTH BLOCK

}  // namespace zq::ml
