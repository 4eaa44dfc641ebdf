// The note file and its records: `Meta` (the YAML front matter, unknown keys kept whole),
// `Note` (a note as the page sees it) and `SaveResult`, with their JSON forms.
//
// File form, byte for byte: "---\n", the YAML of the Meta (ending in "\n"), "---\n", "\n", the body.
// Invariants: `split_front_matter` never fails and never loses text (whatever is not a valid
// front matter stays in the body); `render_note_file` of what `split_front_matter` gave reads
// back to the same Meta and body (except the leading line ends of a body, which the file form
// cannot keep). Both are pure functions, safe on any thread.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/vault/align.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zq {

// A YAML value of an unknown front-matter key, kept as a canonical YAML flow text that reads
// back to the same value (plain scalars stay plain, quoted ones stay texts, tags are kept).
struct YamlValue {
  std::string text;
  bool operator==(const YamlValue&) const = default;
};

struct Meta {
  std::optional<std::string> title;
  std::optional<std::string> created;
  std::optional<std::string> updated;
  std::vector<std::string> tags;
  Align align = Align::Left;
  HeadingAlign heading_align = HeadingAlign::Left;
  std::map<std::string, YamlValue> extra;  // ordered by key bytes

  // The YAML text of the front matter (known keys first, then `extra`), ending in "\n";
  // "{}\n" when nothing is to be written. Fails only on a value that cannot be written.
  Result<std::string> to_yaml() const;
  // Reads one YAML document (the text between the fences); fails with the reader's message.
  static std::expected<Meta, std::string> from_yaml(std::string_view yaml);

  bool operator==(const Meta&) const = default;
};

struct SplitNote {
  Meta meta;
  std::string body;
};

SplitNote split_front_matter(std::string_view text);
std::expected<std::string, std::string> render_note_file(const Meta& meta, std::string_view body);

// The body as the file form keeps it: every CR and LF at its start removed.
std::string_view stored_body(std::string_view body);

struct Note {
  std::string path;  // vault-relative, "/" separated, with ".md"
  std::string title; // the file name without its last extension
  std::vector<std::string> tags;
  std::optional<std::string> created;
  std::optional<std::string> updated;
  Align align = Align::Left;
  HeadingAlign heading_align = HeadingAlign::Left;
  std::string body;

  static Note from_parts(std::string path, const Meta& meta, std::string body);
  bool operator==(const Note&) const = default;
};

struct SaveResult {
  bool changed = false;
  Note note;
};

// JSON forms (keys in this order): Note {path,title,tags,created,updated,align,heading_align,body};
// SaveResult {changed,note}.
void to_json(Json& j, const Note& n);
void to_json(Json& j, const SaveResult& r);

}  // namespace zq
