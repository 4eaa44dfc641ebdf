// Quick-capture text rules: which text is a lone web address, the title taken from free text,
// and the Markdown body that shows the text exactly as it was typed (line structure made
// explicit, Markdown characters escaped). All functions are pure and total: any byte string is
// accepted; bytes that are not valid UTF-8 count as one character each and are kept.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zq::capture {

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_white(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Characters (scalar values) in a UTF-8 text.
size_t char_count(std::string_view s);

// The trimmed text when it is exactly one http(s) address, else none.
std::optional<std::string> web_address(std::string_view text);
// The title taken from the first usable line (possibly empty), at most 61 characters.
std::string capture_title(std::string_view text);
// The Markdown body of a trimmed capture, ending in one line feed.
std::string capture_body(std::string_view text);
bool is_list_line(std::string_view line);
std::string escape_markdown(std::string_view line);

// The placeholder body written for a captured address: an autolink and a line feed. Characters
// an autolink cannot hold ("<", ">") are percent-encoded so the link still works.
std::string placeholder_body(std::string_view address);
// A link destination that keeps working whatever the address holds ("(", ")", "<", ">", "\").
std::string link_destination(std::string_view address);

}  // namespace zq::capture
