// Reading the JSON of one stream event without building a value: the text is checked whole
// once (the grammar, UTF-8, string escapes), then members are found and read straight from it.
// The check goes no deeper than MAX_DEPTH and keeps nothing, so a hostile line costs one pass
// over its bytes; a line it does not take (too deep, or not JSON at all) is for the full reader.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zq::ai::event_json {

inline constexpr int MAX_DEPTH = 32;

// Whether `text`, which is UTF-8 (as every line the HTTP client reads is), is one JSON value,
// white space around it allowed, nested at most MAX_DEPTH deep.
bool well_formed(std::string_view text);

// Whether `text` (UTF-8) is the first members of an object, each followed by its comma, as they
// stand before the members a fast path reads itself: `"key": value,` any number of times (none
// included), white space between the parts allowed, each value nested at most MAX_DEPTH deep.
bool well_formed_members(std::string_view text);

// The following take text that is well formed (at any depth). A "raw" value is the text of one
// value without the white space around it; an empty view stands for a value that is not there.

// The raw value of the last member named `key` of an object, or empty (also when not an object).
std::string_view member(std::string_view raw, std::string_view key);
// The same for several names in one walk over the object: out[k] for keys[k].
void members_into(std::string_view raw, const std::string_view* keys, std::string_view* out, std::size_t n);
template <std::size_t N>
std::array<std::string_view, N> members(std::string_view raw, const std::array<std::string_view, N>& keys) {
  std::array<std::string_view, N> out;
  members_into(raw, keys.data(), out.data(), N);
  return out;
}
inline bool is_object(std::string_view raw) { return !raw.empty() && raw.front() == '{'; }
inline bool is_string(std::string_view raw) { return !raw.empty() && raw.front() == '"'; }
// The first element of an array, or empty (also when not an array).
std::string_view first_element(std::string_view raw);
// The text of a string value, escapes resolved; empty when it is no string.
std::string string_of(std::string_view raw);
// Appends the text of a string value; false (nothing appended) when it is no string.
bool append_string(std::string& out, std::string_view raw);
// A whole number from 0 up to the largest std::size_t written without fraction or exponent.
std::optional<std::size_t> unsigned_of(std::string_view raw);
// The value itself with the white space around it taken off.
std::string_view value_of(std::string_view text);

}  // namespace zq::ai::event_json
