// Note chunking: heading scopes, block and piece sizes, fences, markers and the plain-text rendering.
#include <gtest/gtest.h>

#include "zq/index/chunk.h"
#include "zq/index/text.h"

namespace {

using zq::index::Chunk;
using zq::index::chunk_note;

std::string sentences(std::size_t count, std::string_view sentence) {
  std::string s;
  for (std::size_t k = 0; k < count; ++k) {
    if (k) s += ' ';
    s += sentence;
  }
  return s;
}

TEST(Chunking, HeadingScopes) {
  struct Case {
    std::string body;
    std::vector<Chunk> want;
  };
  const std::vector<Case> cases = {
      {"p0\n\n# A\n\npa\n\n## B\n\npb", {{"T", "p0"}, {"T > A", "pa"}, {"T > A > B", "pb"}}},
      {"", {{"T", ""}}},
      {"\n\n   \n", {{"T", ""}}},
      {"# A\n## B\n", {{"T", ""}}},
      {"# A\n\nx\n\n### C\n\ny\n\n## B\n\nz", {{"T > A", "x"}, {"T > A > C", "y"}, {"T > A > B", "z"}}},
      {"#### deep\n  ## indented\nword", {{"T", "deep\nindented\nword"}}},
      {"# A\n\n### C\n\nx\n\n## \n\ny", {{"T > A > C", "x"}, {"T > A", "y"}}},
      {"# A *b* [[L]] ##\n\nx", {{"T > A *b* [[L]]", "x"}}},
      {"a\r\nb\r\n", {{"T", "a b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_note("T", c.body), c.want) << c.body;
}

TEST(Chunking, FencesAreWholeCodeBlocks) {
  auto c = chunk_note("T", "~~~\n# not a heading\n```\nstill code\n~~~\nafter");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "# not a heading\n```\nstill code\nafter");

  // An unclosed fence takes the rest of the note, uncut however long.
  std::string code = "```\n" + sentences(300, "x = 1. y");
  auto u = chunk_note("T", code + "\n\n# H\n\nmore");
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].heading_path, "T");
  EXPECT_GT(zq::index::char_count(u[0].text), 1500u);
}

TEST(Chunking, BlockSizes) {
  std::string a(500, 'a'), b(500, 'b'), c(600, 'c');
  auto shared = chunk_note("T", a + "\n\n" + b);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].text, a + "\n" + b);
  EXPECT_EQ(chunk_note("T", c + "\n\n" + b).size(), 2u);

  // Long prose is cut after the sentence end that brings a piece to 1000 characters.
  std::string sentence = std::string(98, 'w') + ".";  // 99 characters, then a space
  auto long_block = chunk_note("T", sentences(25, sentence));
  ASSERT_EQ(long_block.size(), 3u);
  EXPECT_EQ(zq::index::char_count(long_block[0].text), 11u * 100 - 1);  // the first end at >= 1000
  // Bengali prose is cut at the danda the same way.
  std::string bn = "আমি বাংলায় গান গাই এবং লিখি";
  while (zq::index::char_count(bn) < 98) bn += " লিখি";
  bn += "।";
  auto bengali = chunk_note("T", sentences(2600 / zq::index::char_count(bn) + 1, bn));
  EXPECT_GE(bengali.size(), 2u);
  EXPECT_TRUE(bengali[0].text.ends_with("।"));
  // No usable sentence end: one passage of all of it.
  EXPECT_EQ(chunk_note("T", std::string(2000, 'z')).size(), 1u);
  EXPECT_EQ(chunk_note("T", sentences(200, "a.b")).size(), 1u);
}

TEST(Chunking, PlainTextRendering) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"See [[Other note]] and ![alt words](x.png) here.", "See Other note and  here."},
      {"| h1 | h2 |\n|---|---|\n| a | b |", "h1 h2\na b"},
      {"- [x] done task\n- [ ] open", "done task\nopen"},
      {"**bold** _em_ ~~gone~~ [link](http://x \"t\")", "bold em gone link"},
      {"`[[kept]]` text", "[[kept]] text"},
      {"a<!-- c -->b <span>x</span>", "ab x"},
      {"line one\nline two  \nthree", "line one line two three"},
      {"&amp; &#2437; &unknown;", "& অ &unknown;"},
      {"***\n\n> quoted", "quoted"},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_note("T", c.body)[0].text, c.want) << c.body;
  // A passage of only a picture stays, empty.
  auto pic = chunk_note("T", "# A\n\n![p](p.png)\n\n# B\n\ntext");
  ASSERT_EQ(pic.size(), 2u);
  EXPECT_EQ(pic[0], (Chunk{"T > A", ""}));
}

TEST(Chunking, AlignmentMarkers) {
  auto c = chunk_note("T", "first\n<!-- align: center -->\nsecond");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "first\nsecond");
}

}  // namespace
