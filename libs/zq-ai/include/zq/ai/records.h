// Readers of the records the page sends as command arguments: the weekly review it sends back,
// the note references beside it, and the manual passages of a help question. Each record is read
// from a JSON object (keys that name no field ignored, keys visited in byte order, the first bad
// value failing) or from an array of its field values in declaration order. A failure is a reason
// text naming the missing field, the array's wrong length, the record, or the value found and the
// one expected; the command layer answers it before the command body runs.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/ai/provider.h"
#include "zq/base/json.h"

namespace zq::ai {

struct NoteRef {
  std::string path;
  std::string title;
};
struct ManualPassage {
  std::string title;
  std::string text;
};

using ReadFailure = std::optional<std::string>;  // a reason, or none when the value was read

// One field of a record: its name, how its value is read, and its default when it may be left out.
struct FieldReader {
  std::string_view name;
  std::function<ReadFailure(const Json&)> read;
  std::function<void()> set_default;  // empty: the field is required
};
ReadFailure read_record(const Json& value, std::string_view record, const std::vector<FieldReader>& fields);

ReadFailure read_text(const Json& value, std::string& out);
ReadFailure read_position(const Json& value, std::uint64_t& out);
// A position or null (none).
ReadFailure read_optional_position(const Json& value, std::optional<std::uint64_t>& out);
template <class T>
ReadFailure read_list(const Json& value, std::vector<T>& out, const std::function<ReadFailure(const Json&, T&)>& element) {
  if (!value.is_array()) return "invalid type: " + json_unexpected(value) + ", expected a sequence";
  out.clear();
  for (const auto& e : value) {
    T item{};
    if (auto f = element(e, item)) return f;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

std::expected<Review, std::string> read_review(const Json& value);
std::expected<NoteRef, std::string> read_note_ref(const Json& value);
std::expected<std::vector<NoteRef>, std::string> read_note_refs(const Json& value);
std::expected<std::vector<ManualPassage>, std::string> read_manual_passages(const Json& value);

// The JSON form of a review as `weekly_review` answers it (keys in declaration order).
Json review_json(const Review& review);

}  // namespace zq::ai
