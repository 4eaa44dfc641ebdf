// Small byte-level helpers of the tokenizer: base64 reading, the meta space; UTF-8 is read with
// the base's well-formed reading (zq/base/text.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zq/base/text.h"

namespace zq::ml {

// Standard base64 (padding optional, white space skipped); none when the text is not base64.
std::optional<std::string> base64_decode(std::string_view s);

inline constexpr std::string_view META_SPACE = "\xE2\x96\x81";  // U+2581 LOWER ONE EIGHTH BLOCK

}  // namespace zq::ml
