// tidy_text: lines to paragraphs, then the Bengali replacements and the blanks before marks.
#include "zq/ocr/tidy.h"

#include <cstdint>
#include <vector>

#include "zq/base/text.h"

namespace zq::ocr {
namespace {

// Works in one pass from left to right: the text between hits and each replacement go to a new
// string, so replaced text is not searched again. The search text must not be empty, because an
// empty one is found at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // Position 0 here means there was no hit, so the string stays as it was and the copy is dropped.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

struct Replacement {
  std::string_view from, to;
};
// Tesseract reads ঐ and ঔ as এ/গ with candrabindu; only at the start of these stems is that a misreading.
constexpr Replacement BENGALI_FIXES[] = {
    {"\u098F\u0981\u09A4\u09BF\u09B9", "\u0990\u09A4\u09BF\u09B9"},
    {"\u098F\u0981\u0995\u09CD\u09AF", "\u0990\u0995\u09CD\u09AF"},
    {"\u098F\u0981\u09B6\u09CD\u09AC", "\u0990\u09B6\u09CD\u09AC"},
    {"\u0997\u0981\u09AA\u09A8", "\u0994\u09AA\u09A8"},
    {"\u0997\u0981\u09B7\u09A7", "\u0994\u09B7\u09A7"},
    {"\u0997\u0981\u09A6\u09CD\u09A7", "\u0994\u09A6\u09CD\u09A7"},
    {"\u09F7", "\u0964"},
};
// These run after the fixes above, so a mark that only becomes U+0964 there loses the blank before
// it too.
constexpr std::string_view MARKS[] = {"\u0964", ",", ";"};

}  // namespace

std::string tidy_text(std::string_view text, bool english_only) {
  std::vector<std::string> paragraphs;
  // True while the last paragraph still takes lines; a blank line closes it. "a\nb\n\n\nc" gives
  // "a b", then "c", and the second blank line adds nothing.
  bool open = false;
  std::size_t pos = 0;
  // Equality is allowed so that empty text, or the end after a final newline, still counts as one
  // empty last line.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string words = zq::collapse_ws(line);
    if (words.empty()) {
      open = false;
    } else if (open) {
      paragraphs.back() += ' ';
      paragraphs.back() += words;
    } else {
      paragraphs.push_back(std::move(words));
      open = true;
    }
    if (last) break;
    pos = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) out += "\n\n";
    out += paragraphs[i];
  }
  if (english_only) return out;
  for (const auto& r : BENGALI_FIXES) replace_all(out, r.from, r.to);
  for (auto mark : MARKS) replace_all(out, " " + std::string(mark), mark);
  return out;
}

}  // namespace zq::ocr
