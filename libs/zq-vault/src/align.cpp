/*
 * Turns alignment words into enum values, from plain text or JSON, and picks the word out of an
 * HTML comment line. The JSON readers share one template that takes the text parser as a function
 * pointer, so both routes accept the same case-sensitive spellings. A mismatch gives nullopt from
 * text, an error message from JSON.
 */
#include "zq/vault/align.h"

#include "zq/base/text.h"

namespace zq {

std::optional<Align> parse_align(std::string_view s) {
  if (s == "left") return Align::Left;
  if (s == "justify") return Align::Justify;
  return std::nullopt;
}

std::optional<HeadingAlign> parse_heading_align(std::string_view s) {
  if (s == "left") return HeadingAlign::Left;
  if (s == "center") return HeadingAlign::Center;
  return std::nullopt;
}

std::optional<std::string> parse_align_marker(std::string_view line) {
  std::string_view t = trim_ws(line);
  // Under 7 characters the opening and closing marks would share dashes: "<!-->" passes both tests
  // at 5, and the size - 7 below would wrap around.
  if (t.size() < 7 || !t.starts_with("<!--") || !t.ends_with("-->")) return std::nullopt;
  std::string_view inner = trim_ws(t.substr(4, t.size() - 7));
  if (!inner.starts_with("align:")) return std::nullopt;
  std::string_view word = trim_ws(inner.substr(6));
  for (std::string_view w : {"left", "center", "right", "justify"})
    if (word == w) return std::string(w);
  return std::nullopt;
}

namespace {

template <class T>
std::expected<T, std::string> read_enum(const Json& v, std::optional<T> (*parse)(std::string_view), const char* a,
                                        const char* b, const char* type) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1) {
    // An object with one key names the variant by that key, so {"left": null} reads like "left"; a
    // payload other than null is refused.
    if (!v.begin().value().is_null())
      return std::unexpected(std::string("invalid type: ") + json_unexpected(v.begin().value()) + ", expected unit");
    // Outlives this branch because name is dereferenced after it.
    static thread_local std::string key;
    key = v.begin().key();
    name = &key;
  } else {
    return std::unexpected("invalid type: " + json_unexpected(v) + ", expected enum " + type);
  }
  if (auto r = parse(*name)) return *r;
  return std::unexpected("unknown variant `" + *name + "`, expected `" + a + "` or `" + b + "`");
}

}  // namespace

std::expected<Align, std::string> read_align(const Json& v) {
  return read_enum<Align>(v, parse_align, "left", "justify", "Align");
}
std::expected<HeadingAlign, std::string> read_heading_align(const Json& v) {
  return read_enum<HeadingAlign>(v, parse_heading_align, "left", "center", "HeadingAlign");
}

}  // namespace zq
