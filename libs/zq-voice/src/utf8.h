// The UTF-8 steps of the text rules, as the base library reads them: a malformed byte reads as
// U+FFFD and moves on by one.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "zq/base/text.h"

namespace zq::voice::utf8 {

using Cp = zq::Scalar;

inline Cp next(std::string_view s, std::size_t at) { return zq::scalar_at(s, at); }
inline bool is_space(char32_t c) { return zq::is_white_space(c); }
inline bool is_bengali(char32_t c) { return c >= 0x0980 && c <= 0x09ff; }

}  // namespace zq::voice::utf8
