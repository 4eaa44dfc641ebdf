// Tidying recognised text: the page's lines become paragraphs of single-blank-separated words,
// and, unless the scan reads English only, a few typical misreadings of Bengali are mended (ঐ
// and ঔ read as another letter with candrabindu at the start of known stems, the danda read as
// the currency sign) and the blank before "।", "," and ";" is dropped. Never fails.
#pragma once
#include <string>
#include <string_view>

namespace zq::ocr {

std::string tidy_text(std::string_view text, bool english_only);

}  // namespace zq::ocr
