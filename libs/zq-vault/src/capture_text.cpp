// Quick-capture text rules. The escaping goes beyond the plain list of Markdown characters where
// a typed line would otherwise be read as structure: a number of any length followed by "." or
// ")" (an ordered list), a lone run of "=" or "-" (a heading underline) and "&" (an entity).
#include "zq/vault/capture_text.h"

#include <vector>

#include "zq/base/text.h"

namespace zq::capture {
namespace {

// Byte offset of the end of the first n characters.
size_t prefix_bytes(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += zq::well_formed_at(s, i).len;
    --n;
  }
  return i;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A whole line of one repeated character: a setext heading underline when under a line.
bool is_run_of(std::string_view s, char ch) {
  if (s.empty()) return false;
  for (char c : s)
    if (c != ch) return false;
  return true;
}

std::string percent_encode_angles(std::string_view address) {
  std::string out;
  for (char c : address) {
    if (c == '<') {
      out += "%3C";
    } else if (c == '>') {
      out += "%3E";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const zq::Scalar c = zq::well_formed_at(s, i);
    if (!zq::is_white_space(c.cp)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward remembering where the last non-white character ended: UTF-8 cannot be
  // decoded backwards safely when it may hold invalid bytes.
  size_t i = 0, end = 0;
  while (i < s.size()) {
    const zq::Scalar c = zq::well_formed_at(s, i);
    i += c.len;
    if (!zq::is_white_space(c.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += zq::well_formed_at(s, i).len;
  return n;
}

std::optional<std::string> web_address(std::string_view text) {
  std::string_view t = trim(text);
  size_t rest;
  if (t.starts_with("https://")) {
    rest = 8;
  } else if (t.starts_with("http://")) {
    rest = 7;
  } else {
    return std::nullopt;
  }
  if (t.size() <= rest) return std::nullopt;
  for (size_t i = 0; i < t.size();) {
    const zq::Scalar c = zq::well_formed_at(t, i);
    i += c.len;
    if (zq::is_white_space(c.cp)) return std::nullopt;
  }
  if (t[rest] == '.' || t[rest] == '/') return std::nullopt;
  return std::string(t);
}

std::string capture_title(std::string_view text) {
  for (std::string_view line : split(text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '#' || line[i] == '*' ||
                               line[i] == '-' || line[i] == '>'))
      ++i;
    std::string_view candidate = trim(line.substr(i));
    if (candidate.empty()) continue;
    if (char_count(candidate) <= 60) return std::string(candidate);
    std::string_view cut = candidate.substr(0, prefix_bytes(candidate, 60));
    size_t space = cut.rfind(' ');
    if (space != std::string_view::npos && char_count(cut.substr(0, space)) > 30) cut = cut.substr(0, space);
    return std::string(trim_end(cut)) + "\u2026";
  }
  return {};
}

bool is_list_line(std::string_view line) {
  std::string_view s = trim_start(line);
  if (s.starts_with("- ") || s.starts_with("* ")) return true;
  size_t digits = 0;
  while (digits < s.size() && is_digit(s[digits])) ++digits;
  if (digits < 1 || digits > 3) return false;
  std::string_view after = s.substr(digits);
  return after.starts_with(". ") || after.starts_with(") ");
}

std::string escape_markdown(std::string_view line) {
  std::string_view s = trim_start(line);
  std::string out;
  out.reserve(s.size() + 8);
  if (s.starts_with(">") || s.starts_with("#") || s.starts_with("+") || s.starts_with("---") ||
      s.starts_with("===") || is_run_of(trim_end(s), '=') || is_run_of(trim_end(s), '-'))
    out += '\\';
  // A number of any length before "." or ")" and a space (or the line's end) starts an ordered
  // list in Markdown; the list rule above only recognises up to three digits as the user's list.
  size_t ordinal_mark = std::string_view::npos;
  size_t digits = 0;
  while (digits < s.size() && is_digit(s[digits])) ++digits;
  if (digits > 0 && digits < s.size() && (s[digits] == '.' || s[digits] == ')') &&
      (digits + 1 == s.size() || s[digits + 1] == ' ' || s[digits + 1] == '\t'))
    ordinal_mark = digits;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '*': case '<': case '[': case '\\': case ']': case '_': case '`': case '|': case '~': case '&':
        out += '\\';
        break;
      default:
        if (i == ordinal_mark) out += '\\';
    }
    out += c;
  }
  return out;
}

std::string capture_body(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      t += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      t += text[i];
    }
  }
  std::vector<std::string> paragraphs;
  for (std::string_view para : split(t, "\n\n")) {
    std::vector<std::string_view> lines;
    for (std::string_view line : split(para, "\n")) {
      line = trim_end(line);
      if (!line.empty()) lines.push_back(line);
    }
    if (lines.empty()) continue;
    std::string out;
    bool prev_list = false;
    for (size_t k = 0; k < lines.size(); ++k) {
      bool list = is_list_line(lines[k]);
      if (k > 0) {
        if (!prev_list && !list) {
          out += "\\\n";
        } else if (prev_list && list) {
          out += "\n";
        } else {
          out += "\n\n";
        }
      }
      if (list) {
        std::string_view s = trim_start(lines[k]);
        size_t space = s.find(' ');
        std::string_view mark = s.substr(0, space + 1);
        if (mark.starts_with('*')) {
          out += "- ";
        } else {
          for (char c : mark) out += c == ')' ? '.' : c;
        }
        out += escape_markdown(s.substr(space + 1));
      } else {
        out += escape_markdown(lines[k]);
      }
      prev_list = list;
    }
    paragraphs.push_back(std::move(out));
  }
  std::string body;
  for (size_t k = 0; k < paragraphs.size(); ++k) {
    if (k > 0) body += "\n\n";
    body += paragraphs[k];
  }
  body += '\n';
  return body;
}

std::string placeholder_body(std::string_view address) { return "<" + percent_encode_angles(address) + ">\n"; }

std::string link_destination(std::string_view address) {
  std::string out;
  for (char c : percent_encode_angles(address)) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zq::capture
