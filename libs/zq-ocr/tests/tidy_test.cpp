// tidy_text: paragraphs from lines, the Bengali replacements and the blanks before marks.
#include <gtest/gtest.h>

#include "zq/ocr/tidy.h"

namespace zq::ocr {
namespace {

// Each row runs through tidy_text on its own, so rows can be added or reordered freely.
TEST(Tidy, Cases) {
  struct Case {
    std::string in;
    bool english_only;
    std::string out;
  };
  // Rows that share an input but differ in english_only pin what the flag switches off: with true,
  // U+098F U+0981 and the blank before U+09F7 stay; with false they become U+0990 and a closed-up
  // U+0964. U+0997 U+0981 turns into U+0994 before U+09B7 but stays before U+0995 U+09BE, so the
  // following letters matter. The literal after \xA0 is split because c is a hex digit and would
  // extend the escape.
  const Case cases[] = {
      {"one two\r\nthree  four\n\n\n\nfive", false, "one two three four\n\nfive"},
      {"  lead\u00a0and\ttabs  \nnext\n", true, "lead and tabs next"},
      {"", false, ""},
      {" \n\t\n \r\n", false, ""},
      {"a ,b", true, "a ,b"},
      {"a ,b ; c", false, "a,b; c"},
      {"\u098F\u0981\u0995\u09CD\u09AF \u09F7", false, "\u0990\u0995\u09CD\u09AF\u0964"},
      {"\u098F\u0981\u0995\u09CD\u09AF \u09F7", true, "\u098F\u0981\u0995\u09CD\u09AF \u09F7"},
      {"\u0997\u0981\u09B7\u09A7", false, "\u0994\u09B7\u09A7"},
      {"\u098F\u0981\u09A4\u09BF\u09B9\u09CD\u09AF \u098F\u0981\u09B6\u09CD\u09AC\u09B0\u09CD\u09AF", false,
       "\u0990\u09A4\u09BF\u09B9\u09CD\u09AF \u0990\u09B6\u09CD\u09AC\u09B0\u09CD\u09AF"},
      {"\u0997\u0981\u09AA\u09A8\u09BF\u09AC\u09C7\u09B6 \u0997\u0981\u09A6\u09CD\u09A7\u09A4", false,
       "\u0994\u09AA\u09A8\u09BF\u09AC\u09C7\u09B6 \u0994\u09A6\u09CD\u09A7\u09A4"},
      {"\u098F\u0981", false, "\u098F\u0981"},
      {"\u0997\u0981\u0995\u09BE", false, "\u0997\u0981\u0995\u09BE"},
      {"what : why ?", false, "what : why ?"},
      {"\u0995\u09A5\u09BE \u0964", false, "\u0995\u09A5\u09BE\u0964"},
      {"line one-\nline two", false, "line one- line two"},
      // Stray bytes are characters of their own, never the white space their values would name.
      {"a\x85 b\xA0" "c\n\xC2", false, "a\x85 b\xA0" "c \xC2"},
  };
  // EXPECT_EQ carries on after a mismatch, and the streamed input tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(tidy_text(c.in, c.english_only), c.out) << c.in;
}

}  // namespace
}  // namespace zq::ocr
