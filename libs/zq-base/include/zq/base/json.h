// The JSON core: one ordered JSON type for answers, events and files; a strict reader that
// refuses repeated keys and trailing text; the exact number forms the files need.
#pragma once
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zq/base/error.h"
#include "zq/base/files.h"  // the records read and write whole files

namespace zq {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects any reader takes, from a file or from a service: every
// value read is shallow enough for the recursive walks and dumps that follow.
inline constexpr int JSON_MAX_DEPTH = 128;

// The failure of a text that nests arrays and objects deeper than JSON_MAX_DEPTH, found in one
// pass over the text before anything is built; none for a text within the bound (whether or not
// it is JSON at all).
std::optional<std::string> json_nesting_fault(std::string_view text);

// The failure of a text with a NUL byte anywhere: the parser takes a NUL as the end of its
// input, so whatever follows one would never be read; a NUL is text after the value. None for a
// text without one.
std::optional<std::string> json_nul_fault(std::string_view text);

// Parses exactly one JSON value (white space around it allowed, nothing else after it, a NUL byte
// included), nesting bounded. A key repeated
// inside an object at nesting depth <= `max_dup_depth` (1 = the top-level object) fails; deeper
// repeats keep the last value.
std::expected<Json, std::string> parse_strict(std::string_view text, int max_dup_depth = 1 << 20);

// How every JSON text from outside the program is read (a service's answer, an event of a stream,
// a model's reply, a downloaded file): one value, nesting bounded, a repeated key keeps its last
// value, nothing after it (a NUL byte included). Gives the parser's text when it is not JSON.
// `J` is either JSON type of the program.
template <class J = Json>
std::expected<J, std::string> parse_bounded(std::string_view text) {
  if (auto fault = json_nul_fault(text)) return std::unexpected(std::move(*fault));
  if (auto fault = json_nesting_fault(text)) return std::unexpected(std::move(*fault));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Compact text of a value (answers and event payloads). Non-finite floats are written as null.
inline std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Shortest decimal text that reads back as the same float, with ".0" after a whole number.
std::string format_f32(float v);
std::string format_f64(double v);
// A 32-bit float as a JSON number: the double of its shortest text (1.6, not the float's full
// binary expansion), so every answer and record shows the time as it was meant. Always a number
// the readers take back: an infinity is held at the largest float of its sign, NaN is 0.
Json f32_json(float v);
// A number read from outside as a 32-bit float: one past the float's range is held at the
// largest float of its sign instead of becoming an infinity; NaN is 0.
float f32_within(double v);

// A JSON string literal: quote, reverse solidus and control characters escaped, UTF-8 kept.
std::string quote(std::string_view s);

// The command error object: as a failed command's answer (code, message, params) and as it
// stands inside an event payload (code, params, message).
Json error_answer(const AppError& e);
Json error_in_event(const AppError& e);

// A text of the kinds a reader refuses, in the reader's wording: "null", "string \"x\"", "integer `3`".
std::string json_unexpected(const Json& v);

// A path as text, with anything that is not valid UTF-8 replaced by U+FFFD; whether a text is
// well-formed UTF-8. Both belong to zq/base/text.h and are declared here too for the records.
std::string path_text(const std::filesystem::path& p);
bool valid_utf8(std::string_view s);

}  // namespace zq
