// The capture text rules: what counts as a web address, the title, and a body that shows the
// typed text unchanged when rendered as Markdown.
#include <gtest/gtest.h>

#include "zq/vault/capture_text.h"

using namespace zq::capture;

// Feeds literal strings to the capture text functions and compares exact results, with no vault on
// disk. Address, title, list and escape rules are pinned separately first. The body table then
// shows them combined: a list marker is rewritten, the rest of the line is escaped, and line ends
// become hard breaks or blank lines. Table rows print their input on failure, so the failing row
// can be found.
TEST(CaptureText, WebAddressAcceptsOnlyOneHttpAddress) {
  EXPECT_EQ(web_address("\n\nhttps://a/b/\n\n"), "https://a/b/");
  EXPECT_EQ(web_address("http://x"), "http://x");
  for (const char* t : {"https://", "http://", "https:///x", "https://.x", "HTTPS://a", "https://a b",
                        "ftp://a", "see https://a", "https://a\u00a0b", ""})
    EXPECT_EQ(web_address(t), std::nullopt) << t;
}

TEST(CaptureText, TitleSkipsMarkupAndShortensLongLines) {
  EXPECT_EQ(capture_title("## Plan for today\nmore"), "Plan for today");
  // The first line holds nothing but markup and the second is blank, so both are passed over and
  // the third gives the title.
  EXPECT_EQ(capture_title("#-*> \n  \n> * second line"), "second line");
  EXPECT_EQ(capture_title("---\n***"), "");
  EXPECT_EQ(capture_title("line\r\nnext"), "line");

  std::string sixty(60, 'x');
  EXPECT_EQ(capture_title(sixty), sixty);
  // 80 characters, the only space the 46th: cut at the space.
  std::string a = std::string(45, 'a') + " " + std::string(34, 'b');
  EXPECT_EQ(capture_title(a), std::string(45, 'a') + "\u2026");
  // The only space the 21st: too early to cut there, so 60 characters.
  std::string b = std::string(20, 'a') + " " + std::string(59, 'b');
  EXPECT_EQ(capture_title(b), b.substr(0, 60) + "\u2026");
  // Length counts characters, not bytes.
  std::string bn;
  for (int i = 0; i < 60; ++i) bn += "\u0995";
  // U+0995 takes three bytes in UTF-8, so this is 180 bytes yet still within the 60 characters
  // kept whole.
  EXPECT_EQ(capture_title(bn), bn);
  EXPECT_EQ(capture_title(bn + "\u0995"), bn + "\u2026");
}

TEST(CaptureText, ListLines) {
  // A number marker has one to three ASCII digits, then a dot or bracket and a space, so "1234. c"
  // and the Bengali or Devanagari digit forms stay text.
  struct Case {
    const char* line;
    bool list;
  } cases[] = {{"- a", true},   {"* a", true},    {"  2) b", true}, {"123. c", true}, {"1234. c", false},
               {"+ a", false},  {"-a", false},    {"1.5 kg", false}, {"\u0967. a", false}, {"", false}};
  for (auto& c : cases) EXPECT_EQ(is_list_line(c.line), c.list) << c.line;
}

TEST(CaptureText, EscapingKeepsTheTextAsTyped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a_b | c", "a\\_b \\| c"},
      {"+1", "\\+1"},
      {"---", "\\---"},
      {"  # not a heading", "\\# not a heading"},
      {"> quote", "\\> quote"},
      {"1.5 kg", "1.5 kg"},
      {"x*y [z] `c` ~d <e> \\f", "x\\*y \\[z\\] \\`c\\` \\~d \\<e> \\\\f"},
      // Beyond the plain character list: structure Markdown would otherwise find.
      {"2024. was a year", "2024\\. was a year"},
      {"2024) was", "2024\\) was"},
      {"2024.", "2024\\."},
      {"=", "\\="},
      {"==", "\\=="},
      {"-", "\\-"},
      {"--  ", "\\--  "},
      {"a = b - c", "a = b - c"},
      {"Tom &amp; Jerry", "Tom \\&amp; Jerry"},
  };
  // A dot after leading digits is escaped only before a space or the line end: "2024." changes,
  // "1.5 kg" does not.
  for (auto& c : cases) EXPECT_EQ(escape_markdown(c.in), c.out) << c.in;
}

TEST(CaptureText, Body) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Buy\nmilk", "Buy\\\nmilk\n"},
      {"* eggs\n  2) bread\nthen home", "- eggs\n2. bread\n\nthen home\n"},
      {"Buy\r\nmilk\rnow", "Buy\\\nmilk\\\nnow\n"},
      {"one\n\n\n\ntwo", "one\n\ntwo\n"},
      {"one\n  \ntwo", "one\\\ntwo\n"},
      {"## Title\ntext", "\\## Title\\\ntext\n"},
      {"intro\n- a\n- b", "intro\n\n- a\n- b\n"},
      {"Heading?\n=", "Heading?\\\n\\=\n"},
      {"- 2024. was", "- 2024\\. was\n"},
  };
  // The blank line after "2. bread" matters: without it Markdown would take "then home" as a
  // continuation of that list item.
  for (auto& c : cases) EXPECT_EQ(capture_body(c.in), c.out) << c.in;
}

TEST(CaptureText, AddressesThatWouldBreakLinks) {
  EXPECT_EQ(placeholder_body("https://a/b/"), "<https://a/b/>\n");
  // A raw ">" would end the autolink early, so angle brackets are percent-encoded.
  EXPECT_EQ(placeholder_body("https://a/<b>"), "<https://a/%3Cb%3E>\n");
  EXPECT_EQ(link_destination("https://a/x_(y)"), "https://a/x_\\(y\\)");
  EXPECT_EQ(link_destination("https://a/p)q<r>"), "https://a/p\\)q%3Cr%3E");
}

TEST(CaptureText, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000\u00a0 x y\u2029\t"), "x y");
  // The byte 0xff is never valid UTF-8; trimming stops there and keeps it, and counting takes it
  // as one character.
  EXPECT_EQ(trim("\xff x \xff"), "\xff x \xff");
  EXPECT_EQ(char_count("a\u0995\xff"), 3u);
}
