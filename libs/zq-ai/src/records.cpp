// The argument records' readers over one generic record reader.
#include "zq/ai/records.h"

#include <algorithm>

namespace zq::ai {

namespace {

std::string wrong_type(const Json& v, std::string_view expected) {
  return "invalid type: " + json_unexpected(v) + ", expected " + std::string(expected);
}

// Turns the optional error text into an expected. On a failure the value, which may be half
// filled, is dropped.
template <class T>
std::expected<T, std::string> as_expected(ReadFailure failure, T value) {
  if (failure) return std::unexpected(*failure);
  return value;
}

}  // namespace

// Reads an object by field name or an array by field position, so the order of fields matters for
// the array form. It stops at the first failure, and fields read before it keep their new values.
ReadFailure read_record(const Json& value, std::string_view record, const std::vector<FieldReader>& fields) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    // Sorting fixes which error is reported when several fields are wrong: in a Task with two bad
    // fields, note is reported before text.
    std::sort(keys.begin(), keys.end());
    std::vector<bool> seen(fields.size(), false);
    for (const auto& key : keys) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A key that matches no field is passed over without an error.
        if (fields[i].name != key) continue;
        if (auto f = fields[i].read(value.at(key))) return f;
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      // A field without set_default is required; one that has it may be left out.
      if (!fields[i].set_default) return "missing field `" + std::string(fields[i].name) + "`";
      fields[i].set_default();
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    std::size_t n = value.size();
    // A longer array is refused before anything is read. A shorter one may pass if the rest have
    // defaults: for a Task, ["a"] reads text and then fails with "invalid length 1, expected 2
    // elements".
    if (n > fields.size())
      return "invalid length " + std::to_string(n) + ", expected " + std::to_string(fields.size()) + " elements";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < n) {
        if (auto f = fields[i].read(value.at(i))) return f;
      } else if (fields[i].set_default) {
        fields[i].set_default();
      } else {
        return "invalid length " + std::to_string(n) + ", expected " + std::to_string(fields.size()) + " elements";
      }
    }
    return std::nullopt;
  }
  return wrong_type(value, "struct " + std::string(record));
}

ReadFailure read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return wrong_type(value, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

// Accepts whole numbers from 0 upwards. A negative one is an invalid value, while 3.0 is a
// floating-point number and so an invalid type. Out changes only on success.
ReadFailure read_position(const Json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return std::nullopt;
  }
  // The unsigned case is handled first because this test holds for unsigned numbers too; values
  // held as signed, such as Json(3) made from an int, arrive here.
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(value.get<std::int64_t>());
      return std::nullopt;
    }
    return "invalid value: " + json_unexpected(value) + ", expected u64";
  }
  return wrong_type(value, "u64");
}

ReadFailure read_optional_position(const Json& value, std::optional<std::uint64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // A local number keeps out unchanged when the read fails.
  std::uint64_t n = 0;
  if (auto f = read_position(value, n)) return f;
  out = n;
  return std::nullopt;
}

namespace {

// Fills the same optional type as read_optional_position, but null is an error here: the number
// has to be present.
ReadFailure read_some_position(const Json& v, std::optional<std::uint64_t>& out) {
  std::uint64_t n = 0;
  if (auto f = read_position(v, n)) return f;
  out = n;
  return std::nullopt;
}

// The readers write straight into t through references, which is sound because read_record calls
// them before it returns. The empty third member makes each field required.
ReadFailure read_theme(const Json& v, Theme& t) {
  return read_record(v, "Theme",
                     {{"title", [&](const Json& j) { return read_text(j, t.title); }, {}},
                      {"text", [&](const Json& j) { return read_text(j, t.text); }, {}},
                      {"notes",
                       [&](const Json& j) {
                         return read_list<std::optional<std::uint64_t>>(j, t.notes, read_some_position);
                       },
                       {}}});
}

ReadFailure read_task(const Json& v, Task& t) {
  return read_record(v, "Task",
                     {{"text", [&](const Json& j) { return read_text(j, t.text); }, {}},
                      {"note", [&](const Json& j) { return read_some_position(j, t.note); }, {}}});
}

ReadFailure read_link_idea(const Json& v, LinkIdea& l) {
  return read_record(v, "LinkIdea",
                     {{"from", [&](const Json& j) { return read_some_position(j, l.from); }, {}},
                      {"to", [&](const Json& j) { return read_some_position(j, l.to); }, {}},
                      {"reason", [&](const Json& j) { return read_text(j, l.reason); }, {}}});
}

ReadFailure read_ref(const Json& v, NoteRef& r) {
  return read_record(v, "NoteRef",
                     {{"path", [&](const Json& j) { return read_text(j, r.path); }, {}},
                      {"title", [&](const Json& j) { return read_text(j, r.title); }, {}}});
}

ReadFailure read_manual(const Json& v, ManualPassage& p) {
  return read_record(v, "ManualPassage",
                     {{"title", [&](const Json& j) { return read_text(j, p.title); }, {}},
                      {"text", [&](const Json& j) { return read_text(j, p.text); }, {}}});
}

}  // namespace

std::expected<Review, std::string> read_review(const Json& value) {
  Review r;
  // The read is a statement of its own: inside the as_expected call, r could be moved out before
  // it was filled.
  auto f = read_record(
      value, "Review",
      {{"summary", [&](const Json& j) { return read_text(j, r.summary); }, {}},
       {"themes", [&](const Json& j) { return read_list<Theme>(j, r.themes, read_theme); }, {}},
       {"tasks", [&](const Json& j) { return read_list<Task>(j, r.tasks, read_task); }, {}},
       {"links", [&](const Json& j) { return read_list<LinkIdea>(j, r.links, read_link_idea); }, {}}});
  return as_expected(f, std::move(r));
}

std::expected<NoteRef, std::string> read_note_ref(const Json& value) {
  NoteRef r;
  auto f = read_ref(value, r);
  return as_expected(f, std::move(r));
}

// One bad element fails the whole list.
std::expected<std::vector<NoteRef>, std::string> read_note_refs(const Json& value) {
  std::vector<NoteRef> out;
  auto f = read_list<NoteRef>(value, out, read_ref);
  return as_expected(f, std::move(out));
}

std::expected<std::vector<ManualPassage>, std::string> read_manual_passages(const Json& value) {
  std::vector<ManualPassage> out;
  auto f = read_list<ManualPassage>(value, out, read_manual);
  return as_expected(f, std::move(out));
}

// Writes the keys read_review reads. A missing number becomes null here, which read_review would
// refuse.
Json review_json(const Review& review) {
  auto number = [](const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(); };
  Json themes = Json::array(), tasks = Json::array(), links = Json::array();
  for (const auto& t : review.themes) {
    Json notes = Json::array();
    // A theme's missing numbers are left out and not written as null: 2, none, 5 becomes [2,5].
    for (const auto& n : t.notes)
      if (n) notes.push_back(*n);
    themes.push_back(Json{{"title", t.title}, {"text", t.text}, {"notes", notes}});
  }
  for (const auto& t : review.tasks) tasks.push_back(Json{{"text", t.text}, {"note", number(t.note)}});
  for (const auto& l : review.links)
    links.push_back(Json{{"from", number(l.from)}, {"to", number(l.to)}, {"reason", l.reason}});
  return Json{{"summary", review.summary}, {"themes", themes}, {"tasks", tasks}, {"links", links}};
}

}  // namespace zq::ai
