// The note file form: finding the front matter, reading its keys, and writing it back so that
// every value, unknown keys included, reads back the same.
#include <gtest/gtest.h>

#include <random>

#include "zq/vault/note.h"

using zq::Meta;
using zq::split_front_matter;

namespace {

// The result is dereferenced without a check, so this is only for metas that can be written.
std::string render(const Meta& m, std::string_view body) { return *zq::render_note_file(m, body); }

}  // namespace

TEST(FrontMatter, TextsWithoutFrontMatterAreAllBody) {
  // Anything that is not clean front matter comes back whole as the body, so no text is lost. The
  // cases cover a missing closing fence, something before the opening one, broken YAML, a repeated
  // key and a known key of the wrong kind. A "---" followed by a space or tab does not close the
  // block.
  for (std::string text : {"", "---", "---\n", "\xEF\xBB\xBF---\ntitle: a\n---\n\nx", " ---\ntitle: a\n---\n",
                           "\n---\ntitle: a\n---\n", "----\ntitle: a\n----\n", "---\ntitle: a\n--- \n...\n    ---\n",
                           "---\ntitle: a\ntitle: b\n---\n\nx", "---\nx: 1\n--- \ny: 2\n---\n\nbody",
                           "---\n[unclosed\n---\n\nx", "---\ntags: [2024]\n---\n\nx", "---\ntitle: [a]\n---\n",
                           "---\n- a list\n---\n", "---\ntitle: a\n--- \n---\n\nB", "---\ntitle: a\n---\t\n---\n\nB"}) {
    auto s = split_front_matter(text);
    EXPECT_EQ(s.meta, Meta{}) << text;
    EXPECT_EQ(s.body, text);
  }
}

TEST(FrontMatter, FencesAndLineEnds) {
  // An empty block is valid front matter. The blank line after the closing fence belongs to the
  // file form and not to the body.
  auto s = split_front_matter("---\n---\n\nHello");
  EXPECT_EQ(s.meta, Meta{});
  EXPECT_EQ(s.body, "Hello");
  // Fences and the blank line may end in CRLF, and the body keeps its own line ends unchanged.
  auto crlf = split_front_matter("---\r\ntitle: T\r\ntags:\r\n- a\r\n---\r\n\r\nline\r\nnext");
  EXPECT_EQ(crlf.meta.title, "T");
  EXPECT_EQ(crlf.meta.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(crlf.body, "line\r\nnext");
  EXPECT_EQ(split_front_matter("---\ntitle: a\n---").body, "");
  // Only line ends are dropped before the body; its indentation stays.
  EXPECT_EQ(split_front_matter("---\n# only a comment\n\n---\n\n  indented").body, "  indented");
}

TEST(FrontMatter, ReadingKnownKeys) {
  // A plain number is read as the title's text, and a null as no value. Tags given as one text are
  // split at commas, trimmed, and empty parts dropped: " a, b,, c " gives three tags. Align values
  // ignore case and outer spaces.
  auto m = split_front_matter(
               "---\ntitle: 2024\ncreated: ~\nupdated: 2024-01-02T03:04:05+06:00\ntags: ' a, b,, c '\n"
               "align: '  Justify '\nheading_align: CENTER\n---\n\nx")
               .meta;
  EXPECT_EQ(m.title, "2024");
  EXPECT_EQ(m.created, std::nullopt);
  EXPECT_EQ(m.updated, "2024-01-02T03:04:05+06:00");
  EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m.align, zq::Align::Justify);
  EXPECT_EQ(m.heading_align, zq::HeadingAlign::Center);
  // In a real list an empty tag is kept, unlike in the comma form.
  EXPECT_EQ(split_front_matter("---\ntags: [a, '', b]\n---\n").meta.tags, (std::vector<std::string>{"a", "", "b"}));
  // An unknown align value falls back to the default, whereas tags of the wrong kind, below, make
  // the whole block count as body.
  for (std::string other : {"right", "center", "true", "3", "[justify]"})
    EXPECT_EQ(split_front_matter("---\nalign: " + other + "\n---\n").meta.align, zq::Align::Left) << other;
  for (std::string refused : {"tags: 3", "tags: true", "tags: {a: b}", "tags: [a, 1]", "tags: [a, ~]"}) {
    std::string text = "---\n" + refused + "\n---\n\nx";
    EXPECT_EQ(split_front_matter(text).body, text) << refused;
  }
}

TEST(FrontMatter, TagsThatLookLikeOtherValuesStayTexts) {
  Meta m;
  m.title = "Plan";
  // Written without quotes, many of these would read back as a number, boolean, null, mapping,
  // list item or comment.
  m.tags = {"2024", "true", "~", "", "a: b", "null", "- x", "#c", "1.5e3", "yes", "ক খ", "q\"uote", "line\nbreak"};
  std::string text = render(m, "Body");
  auto back = split_front_matter(text);
  EXPECT_EQ(back.meta, m) << text;
  EXPECT_EQ(back.body, "Body");
}

TEST(FrontMatter, UnknownKeysSurviveInKeyOrderAfterTheKnownOnes) {
  std::string text =
      "---\nsource: https://example.org/a?b=c#d\nAuthor: \"Ann\"\nyear: 2024\nquoted: '2024'\nflag: true\n"
      "nothing:\nlist: [1, 'two', {k: v}]\nnested:\n  b: 1\n  a: [x, y]\ntagged: !custom value\n"
      "text: !!str 12\nmulti: |\n  line one\n  line two\ntitle: T\n---\n\nbody";
  auto first = split_front_matter(text);
  ASSERT_EQ(first.body, "body");
  EXPECT_EQ(first.meta.title, "T");
  std::vector<std::string> keys;
  // The extra keys come out in byte order, so the capital in "Author" puts it before "flag". The
  // known key "title" is not among them.
  for (const auto& [k, v] : first.meta.extra) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Author", "flag", "list", "multi", "nested", "nothing", "quoted", "source",
                                            "tagged", "text", "year"}));
  std::string written = render(first.meta, first.body);
  // The title moves to the front although it came last, and "Ann" loses quotes it does not need.
  EXPECT_TRUE(written.starts_with("---\ntitle: T\nAuthor: Ann\n")) << written;
  auto second = split_front_matter(written);
  EXPECT_EQ(second.meta, first.meta) << written;
  // Writing what was read back gives the same bytes, so repeated saves do not keep changing the
  // file.
  EXPECT_EQ(render(second.meta, second.body), written);
  // Kinds are kept: the plain number stays a number, the quoted one a text.
  EXPECT_EQ(first.meta.extra.at("year").text, "2024");
  EXPECT_EQ(first.meta.extra.at("quoted").text, "\"2024\"");
  EXPECT_EQ(first.meta.extra.at("flag").text, "true");
  // An extra value is held as YAML source, not as its plain content: the tag stays, and the block
  // text below becomes one quoted line with escapes.
  EXPECT_EQ(first.meta.extra.at("text").text, "!!str \"12\"");
  EXPECT_EQ(first.meta.extra.at("multi").text, "\"line one\\nline two\\n\"");
}

TEST(FrontMatter, WritingLayout) {
  Meta m;
  // With nothing to write, the block holds an empty mapping. Left alignment is the default and is
  // not written.
  EXPECT_EQ(render(m, "x"), "---\n{}\n---\n\nx");
  m.heading_align = zq::HeadingAlign::Center;
  EXPECT_EQ(render(m, ""), "---\nheading_align: center\n---\n\n");
  Meta full;
  full.title = "a: b";
  full.created = "2024-01-02T03:04:05+06:00";
  full.tags = {"x"};
  full.align = zq::Align::Justify;
  EXPECT_EQ(render(full, "B"),
            "---\ntitle: \"a: b\"\ncreated: 2024-01-02T03:04:05+06:00\ntags:\n- x\nalign: justify\n---\n\nB");
}

TEST(FrontMatter, LeadingLineEndsOfABodyAreNotKept) {
  // The reader drops every line end after the closing fence, so a body cannot keep leading ones
  // through a write and a read.
  auto back = split_front_matter(render(Meta{}, "\n\nText"));
  EXPECT_EQ(back.body, "Text");
  EXPECT_EQ(zq::stored_body("\r\n\n  x"), "  x");
}

TEST(FrontMatter, NoteJson) {
  Meta m;
  m.tags = {"t"};
  m.updated = "u";
  m.title = "ignored";
  // The title comes from the file name, with only the last extension removed, and the one in the
  // meta is ignored.
  auto n = zq::Note::from_parts("02-notes/My.note.md", m, "b\"");
  EXPECT_EQ(zq::compact(zq::Json(zq::SaveResult{true, n})),
            R"({"changed":true,"note":{"path":"02-notes/My.note.md","title":"My.note","tags":["t"],"created":null,)"
            R"("updated":"u","align":"left","heading_align":"left","body":"b\""}})");
}

TEST(FrontMatter, RandomTextsRoundTrip) {
  // Texts built from the characters YAML gives meaning to, at every position.
  const std::vector<std::string> pieces = {"a", " ", "-", ":", ": ", "#", " #", "'", "\"", "[", "]", "{", "}", ",", "!",
                                           "&", "*", "|", ">", "%", "@", "`", "?", "~", "\t", "\n", "\\", "0", "1.5",
                                           "true", "null", "ক", "\xC2\xA0", "\xE2\x80\xA8", "---", "...", "="};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    auto text = [&] {
      std::string s;
      // The count starts at 0 to 4 and runs down through 0, so a text has one to five pieces and
      // is never empty.
      for (int n = rng() % 5; n >= 0; --n) s += pieces[rng() % pieces.size()];
      return s;
    };
    Meta m;
    m.title = text();
    m.created = text();
    m.tags = {text(), text(), text()};
    std::string written = render(m, "Body");
    auto back = split_front_matter(written);
    ASSERT_EQ(back.meta, m) << written;
    ASSERT_EQ(back.body, "Body");
  }
}
