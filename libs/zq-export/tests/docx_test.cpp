// Word files of a note and of a book on a real vault: the styles and numbering, the event table's
// rules on small fixtures, pictures in EMU, script runs, the embedded fonts undone back to the
// carried files, python-docx reading every file back and LibreOffice converting one to PDF.
#include <regex>
#include <set>

#include "export_fixture.h"
#include "zq/export/export.h"

using namespace export_test;
namespace bk = zq::book;

namespace {

// A name that is not there gives a marker text instead of a failure of its own, so the find that
// follows fails and the printed output tells which part was absent.
std::string part(const std::vector<bk::Part>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return p.bytes;
  return "<missing " + std::string(name) + ">";
}

// Matches do not overlap, because the search goes on after the whole match. The text looked for
// must not be empty: an empty match would never move the position and the loop would not end.
std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The body paragraphs of document.xml, one text per paragraph.
std::vector<std::string> paragraphs(const std::string& doc) {
  std::vector<std::string> out;
  // The lazy match stops at the first closing tag, and "<w:p>" with its bracket does not match
  // "<w:pPr>". The dot takes no line breaks, so a paragraph that holds one is not counted. The
  // iterator keeps a pointer to the expression, which is why it is a named local.
  std::regex p("<w:p>.*?</w:p>|<w:p/>");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), p); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

}  // namespace

class DocxTest : public ExportTest {
 protected:
  // Builds the parts in memory, without writing a file. A failed export is recorded with EXPECT,
  // since ASSERT cannot be used in a function that returns a value, and an empty list goes back so
  // that the result is never read without a value.
  std::vector<bk::Part> note_parts(std::string_view body, bool justify = false, bool center = false) {
    auto p = bk::note_docx_parts(*vault, "02-notes/n.md", "Title", justify, center, body);
    EXPECT_TRUE(p);
    return p ? *p : std::vector<bk::Part>{};
  }
  std::string doc(std::string_view body, bool justify = false, bool center = false) {
    return part(note_parts(body, justify, center), "word/document.xml");
  }
};

TEST_F(DocxTest, StylesNumberingAndTheFontsAreInPlace) {
  auto parts = note_parts("");
  const std::string styles = part(parts, "word/styles.xml");
  // Gives the offset of a style in the XML, so the comparisons below check the order in which the
  // styles are declared.
  auto at = [&](std::string_view id) { return styles.find("w:styleId=\"" + std::string(id) + "\""); };
  EXPECT_LT(at("Title"), at("Heading1"));
  EXPECT_LT(at("Heading1"), at("Heading2"));
  EXPECT_LT(at("Heading2"), at("Heading3"));
  EXPECT_NE(styles.find("w:cs=\"Noto Serif Bengali\""), std::string::npos);
  const std::string num = part(parts, "word/numbering.xml");
  // Two list definitions with nine levels each, 0 to 8, make the 18 levels counted below.
  EXPECT_EQ(count(num, "<w:abstractNum "), 2u);
  EXPECT_EQ(count(num, "<w:lvl "), 18u);
  // The left indent is 720 for each level counted from one: level 4 gives 5 * 720 = 3600, and
  // level 8 below gives 9 * 720 = 6480. In "%9." the digit picks the counter of the ninth level.
  EXPECT_NE(num.find("<w:lvl w:ilvl=\"4\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"◦\"/>"
                     "<w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"3600\" w:hanging=\"360\"/>"),
            std::string::npos);
  EXPECT_NE(num.find("<w:lvlText w:val=\"%9.\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"6480\""), std::string::npos);
  // The definitions are there for every note, but a w:num belongs to a list in the body, and this
  // body has none.
  EXPECT_EQ(count(num, "<w:num "), 0u);
  // An empty body: only the title paragraph.
  EXPECT_EQ(paragraphs(part(parts, "word/document.xml")).size(), 1u);

  // The three font parts come last; the keys in the table undo the obfuscation exactly.
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts[parts.size() - 3].name, "word/_rels/fontTable.xml.rels");
  EXPECT_EQ(parts[parts.size() - 3].bytes.size(), 429u);
  EXPECT_EQ(parts[parts.size() - 2].name, "word/fonts/font1.odttf");
  EXPECT_EQ(parts[parts.size() - 1].name, "word/fonts/font2.odttf");
  // The entries matched below use the r: prefix in r:id, and the XML is not well formed unless
  // that prefix is declared.
  const std::string table = part(parts, "word/fontTable.xml");
  EXPECT_NE(table.find("xmlns:r="), std::string::npos);
  std::smatch m;
  // Captures the two font keys for the checks below. The match holds iterators into the table, so
  // the table must stay a named string for as long as the captures are read.
  ASSERT_TRUE(std::regex_search(table, m, std::regex("w:embedRegular r:id=\"rIdFont1\" w:fontKey=\"(\\{[0-9A-F-]{36}\\})\" />"
                                                     "<w:embedBold r:id=\"rIdFont2\" w:fontKey=\"(\\{[0-9A-F-]{36}\\})\" /></w:font></w:fonts>$")));
  const std::string regular = zq::read_file(ZARNI_FONT_REGULAR).value(), bold = zq::read_file(ZARNI_FONT_BOLD).value();
  std::string undone = bk::obfuscate_font(parts[parts.size() - 2].bytes, m[1].str());
  EXPECT_EQ(undone, regular);
  // A TrueType file starts with the bytes 0, 1, 0, 0. The length is passed because the literal
  // would otherwise end at its first zero byte.
  EXPECT_EQ(undone.substr(0, 4), std::string("\0\1\0\0", 4));
  // The first 32 bytes are the ones the key changes. Without this check, a font embedded as it is
  // could not be told apart by its head.
  EXPECT_NE(parts[parts.size() - 2].bytes.substr(0, 32), regular.substr(0, 32));
  EXPECT_EQ(bk::obfuscate_font(parts.back().bytes, m[2].str()), bold);
  // The settings schema fixes the order of its elements, and the embedding switch has to come
  // after the zoom.
  EXPECT_NE(part(parts, "word/settings.xml").find("<w:zoom w:percent=\"100\"/><w:embedTrueTypeFonts />"), std::string::npos);
  EXPECT_NE(part(parts, "[Content_Types].xml").find("Extension=\"odttf\" /><Default "), std::string::npos);
  // One part per name.
  std::set<std::string> names;
  // The insert reports false for a name seen before. A repeated name would also go unseen by
  // part(), which returns the first match.
  for (const auto& p : parts) EXPECT_TRUE(names.insert(p.name).second) << p.name;
}

TEST_F(DocxTest, KeyBytesComeFromTheDigitPairsBackwards) {
  // XOR with zero leaves the key byte itself, so the output shows the key as it is applied. Forty
  // bytes are two rounds of the 16-byte key and eight more that must stay zero.
  std::string zeros(40, '\0');
  std::string o = bk::obfuscate_font(zeros, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // The last pair of the key, FF, lands on byte 0 and again on byte 16, where the second round
  // starts; EE lands on byte 1 and the first pair, 00, on byte 15. The casts matter where char is
  // signed, as 0xFF would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(o[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(o[16]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(o[15]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(o[1]), 0xEE);
  EXPECT_EQ(o.substr(32), std::string(8, '\0'));
  std::regex key("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  EXPECT_TRUE(std::regex_match(bk::font_key("regular"), key));
}

TEST_F(DocxTest, EventRules) {
  // Lists: two ordered lists, the second from 5, give numIds 1 and 2 with a start override of 5.
  std::string d = doc("1. a\n2. b\n\ntext\n\n5. c\n6. d\n");
  // The same text is built a second time, because the list definitions are in numbering.xml while
  // the string above holds only document.xml.
  auto parts = note_parts("1. a\n2. b\n\ntext\n\n5. c\n6. d\n");
  const std::string num = part(parts, "word/numbering.xml");
  // Both lists share definition 2 but get a w:num of their own. The start override makes each
  // count from its own first number; without it the second list could run on from the first
  // instead of starting at 5.
  EXPECT_NE(num.find("<w:num w:numId=\"1\"><w:abstractNumId w:val=\"2\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/>"),
            std::string::npos);
  EXPECT_NE(num.find("<w:num w:numId=\"2\"><w:abstractNumId w:val=\"2\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"5\"/>"),
            std::string::npos);
  EXPECT_NE(d.find("<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"2\"/></w:numPr>"), std::string::npos);

  // Script runs: "Bangla: বাংলা।" is two runs, the second in Noto Serif Bengali in all four slots.
  d = doc("Bangla: বাংলা।");
  // The space after the colon stays in the Latin run, which needs no font of its own. The closing
  // danda belongs to the Bengali run although Unicode lists it in the Devanagari block, so a test
  // for the Bengali block alone would split it off.
  EXPECT_NE(d.find("<w:r><w:t xml:space=\"preserve\">Bangla: </w:t></w:r><w:r><w:rPr><w:rFonts w:ascii=\"Noto Serif Bengali\" "
                   "w:hAnsi=\"Noto Serif Bengali\" w:eastAsia=\"Noto Serif Bengali\" w:cs=\"Noto Serif Bengali\"/></w:rPr>"
                   "<w:t xml:space=\"preserve\">বাংলা।</w:t></w:r>"),
            std::string::npos)
      << d;

  // Each case names a text that must occur in document.xml and one that must not. Together the
  // alignment cases say that a marker beats the centring of headings, that the later of two
  // markers wins, and that a code block uses a marker up without being aligned, so the paragraph
  // after it is not aligned either. A fourth-level heading falls back to Heading3.
  struct Case {
    std::string md;
    bool justify, center;
    std::string has, lacks;
  } cases[] = {
      {"<!-- align: right -->\nPara", false, false, "<w:jc w:val=\"right\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Para", ""},
      {"<!-- align: right -->\n# H", false, true, "<w:pStyle w:val=\"Heading1\"/><w:jc w:val=\"right\"/>", "\"center\"/></w:pPr><w:r><w:t xml:space=\"preserve\">H<"},
      {"<!-- align: center -->\n<!-- align: right -->\nP", false, false, "w:val=\"right\"", "w:val=\"center\"/></w:pPr><w:r><w:t xml:space=\"preserve\">P"},
      {"<!-- align: right -->\n```\ncode\n```\n\nafter", false, false, "Consolas", "w:val=\"right\""},
      {"plain\n\n- item\n\n> quoted", true, false, "<w:jc w:val=\"both\"/></w:pPr><w:r><w:rPr><w:i/><w:iCs/><w:color w:val=\"555555\"/>", ""},
      {"# One\n## Two\n### Three\n#### Four", false, false, "Heading3\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Four", "Heading4"},
      {"- [x] done\n- [ ] open", false, false, "☑ </w:t></w:r><w:r><w:t xml:space=\"preserve\">done", ""},
      {"- [x] done\n- [ ] open", false, false, "☐ </w:t></w:r><w:r><w:t xml:space=\"preserve\">open", ""},
      {"See [[Other note]]", false, false, "See Other note", "[["},
      {"[link](https://example.org/?a=1&b=2)", false, false, "<w:hyperlink r:id=", ""},
      {"[bad](javascript:alert(1))", false, false, "bad", "<w:hyperlink"},
      {"a <b>bold?</b>", false, false, "&lt;b&gt;</w:t></w:r><w:r><w:t xml:space=\"preserve\">bold?", ""},
      {"---", false, false, "<w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:color w:val=\"999999\"/></w:rPr><w:t xml:space=\"preserve\">────────────", ""},
      {"line  \nbreak", false, false, "<w:br/>", ""},
      {"~~gone~~ **bold** *it*", false, false, "<w:strike/>", ""},
  };
  for (const auto& c : cases) {
    std::string out = doc(c.md, c.justify, c.center);
    EXPECT_NE(out.find(c.has), std::string::npos) << c.md << "\n→ " << out;
    // An empty text is found in every string, so a case with nothing to exclude has to skip this
    // check.
    if (!c.lacks.empty()) {
      EXPECT_EQ(out.find(c.lacks), std::string::npos) << c.md << "\n→ " << out;
    }
  }

  // A code block of a, an empty line and b: two paragraphs.
  EXPECT_EQ(paragraphs(doc("```\na\n\nb\n```")).size(), 1u + 2u);
  // A nested item's first paragraph has level 1, its second paragraph an indent of 1440.
  d = doc("- top\n\n  - inner\n\n    more\n");
  // The indent checked next is 2 * 720 = 1440, the left edge of list level 1, so the second
  // paragraph lines up under the text of its item.
  EXPECT_NE(d.find("<w:ilvl w:val=\"1\"/>"), std::string::npos);
  EXPECT_NE(d.find("<w:ind w:left=\"1440\"/></w:pPr><w:r><w:t xml:space=\"preserve\">more"), std::string::npos) << d;
  // A table with an empty cell: the cell is there with one empty paragraph; header cells shaded and bold.
  d = doc("| h1 | h2 |\n|---|---|\n| x |  |\n");
  // Two header cells and two body cells. The empty one counts too, and it needs its paragraph
  // because a Word table cell without any is not valid.
  EXPECT_EQ(count(d, "<w:tc>"), 4u);
  EXPECT_EQ(count(d, "w:fill=\"ECEAF6\"/></w:tcPr>"), 2u);
  EXPECT_NE(d.find("<w:tc><w:p></w:p></w:tc>"), std::string::npos) << d;
  EXPECT_NE(d.find("<w:b/><w:bCs/></w:rPr><w:t xml:space=\"preserve\">h1"), std::string::npos);
  // Lists deeper than nine levels stay at level 8.
  std::string deep;
  // Eleven items, each two spaces deeper than the last, ask for levels 0 to 10. The numbering
  // defines levels 0 to 8, so a reference to level 9 or 10 would have no definition.
  for (int i = 0; i < 11; ++i) deep += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- l" + std::to_string(i) + "\n";
  d = doc(deep);
  EXPECT_NE(d.find("<w:ilvl w:val=\"8\"/>"), std::string::npos);
  EXPECT_EQ(d.find("<w:ilvl w:val=\"9\"/>"), std::string::npos);
}

TEST_F(DocxTest, BookChaptersShiftHeadingsAndShareOneBuilder) {
  // The first chapter ends with an alignment marker that has nothing after it, and both chapters
  // hold an ordered list, so state carried from one chapter to the next shows in the output.
  auto parts = bk::book_docx_parts(*vault, "B", "Author", false, true,
                                   {{"bk/a.md", "A", "# One\n## Two\n### Three\n#### Four\n\n1. x\n\n<!-- align: right -->"},
                                    {"bk/b.md", "B", "first para\n\n1. y\n"}});
  ASSERT_TRUE(parts);
  const std::string d = part(*parts, "word/document.xml");
  // Heading1 is kept for chapter titles, so a heading moves one level down and stops at Heading3:
  // level 1 becomes 2, and levels 2, 3 and 4 all become 3. The first pair spells out its type and
  // the braced ones after it take the same.
  for (auto [style, text] : {std::pair{"Heading2", "One"}, {"Heading3", "Two"}, {"Heading3", "Three"}, {"Heading3", "Four"}})
    EXPECT_NE(d.find(std::string("<w:pStyle w:val=\"") + style + "\"/><w:jc w:val=\"center\"/></w:pPr><w:r><w:t xml:space=\"preserve\">" + text),
              std::string::npos)
        << style << " " << text;
  // Chapter titles are Heading1 after a page break; the marker left at the end of a chapter
  // aligns the next chapter's first body paragraph; numbering ids continue.
  EXPECT_NE(d.find("<w:br w:type=\"page\"/></w:r></w:p><w:p><w:pPr><w:pStyle w:val=\"Heading1\"/><w:jc w:val=\"center\"/></w:pPr><w:r><w:t xml:space=\"preserve\">B"),
            std::string::npos);
  // The title of the second chapter was checked as centred above, so the waiting marker passes
  // over the title and is used by the body.
  EXPECT_NE(d.find("<w:jc w:val=\"right\"/></w:pPr><w:r><w:t xml:space=\"preserve\">first para"), std::string::npos) << d;
  // The list of the first chapter has id 1. If the ids began again, the two lists would share one
  // count.
  EXPECT_NE(d.find("<w:numId w:val=\"2\"/>"), std::string::npos);
  // Word gives font sizes in half points, so 32 is 16 points.
  EXPECT_NE(d.find("<w:sz w:val=\"32\"/><w:szCs w:val=\"32\"/></w:rPr><w:t xml:space=\"preserve\">Author"), std::string::npos);
  EXPECT_TRUE(d.find("<w:body><w:p><w:r><w:br/></w:r>") != std::string::npos);
}

// A note's own "#…" links go to bookmarks on its headings, named as the print view and the EPUB
// name the headings (across a book, each name once); other links stay outside links.
TEST_F(DocxTest, HeadingLinksGoToBookmarksOnTheHeadings) {
  // The first link stands before its heading, so the bookmark name must be known before the
  // heading is reached. The "&" is dropped and the space on each side becomes a hyphen, hence
  // "setup--run"; in the second chapter that name is taken and becomes "setup--run-1", and the
  // link there follows it.
  auto parts = bk::book_docx_parts(
      *vault, "B", "", false, false,
      {{"bk/a.md", "A", "[down](#setup--run) [web](https://example.org)\n\n# Setup & Run\n\n## ২০২৪ সালের পরিকল্পনা\n"},
       {"bk/b.md", "B", "# Setup & Run\n\n[up](#setup--run) [plans](#২০২৪-সালের-পরিকল্পনা)\n"}});
  ASSERT_TRUE(parts);
  const std::string d = part(*parts, "word/document.xml");
  const std::string rels = part(*parts, "word/_rels/document.xml.rels");
  // Bookmark ids run on through the book, 0 and 1 in the first chapter and 2 in the second,
  // because each start is paired with its end by id.
  for (const char* has :
       {"<w:hyperlink w:anchor=\"setup--run\"><w:r><w:rPr><w:color w:val=\"3B2F8F\"/><w:u w:val=\"single\"/></w:rPr>"
        "<w:t xml:space=\"preserve\">down</w:t></w:r></w:hyperlink>",
        "Setup &amp; Run</w:t></w:r><w:bookmarkStart w:id=\"0\" w:name=\"setup--run\"/><w:bookmarkEnd w:id=\"0\"/></w:p>",
        "<w:bookmarkStart w:id=\"1\" w:name=\"২০২৪-সালের-পরিকল্পনা\"/>",
        "<w:bookmarkStart w:id=\"2\" w:name=\"setup--run-1\"/>", "<w:hyperlink w:anchor=\"setup--run-1\">"})
    EXPECT_NE(d.find(has), std::string::npos) << has << "\n" << d;
  // A link to a heading of another chapter is no link of the note's own.
  EXPECT_EQ(d.find("w:anchor=\"২০২৪"), std::string::npos);
  // A web link goes through an entry in the relationships file, while a link inside the document
  // names its bookmark directly and must leave no entry there.
  EXPECT_NE(rels.find("Target=\"https://example.org\""), std::string::npos);
  EXPECT_EQ(rels.find("setup"), std::string::npos) << rels;
}

TEST_F(DocxTest, DeeplyNestedChapters) {
  // Nesting this deep would exhaust the stack if a step of the export called itself once per
  // level. The words must still come out with the style of a quote and of strong text.
  auto parts = bk::book_docx_parts(
      *vault, "B", "", false, false,
      {{"bk/a.md", "A", deep_quotes(100000, "quoted words")}, {"bk/b.md", "B", deep_emphasis(50000, "strong words")}});
  ASSERT_TRUE(parts);
  const std::string d = part(*parts, "word/document.xml");
  EXPECT_NE(d.find("<w:i/><w:iCs/><w:color w:val=\"555555\"/></w:rPr><w:t xml:space=\"preserve\">quoted words"),
            std::string::npos);
  EXPECT_NE(d.find("<w:b/><w:bCs/></w:rPr><w:t xml:space=\"preserve\">strong words"), std::string::npos);
}

TEST_F(DocxTest, PicturesAreSizedInEmuAndMissingOnesLeftOut) {
  // One picture is wider than the text and one fits. The third has the name of a PNG but not the
  // content, so its size cannot be read.
  png("attachments/big.png", 800, 600);
  png("attachments/small.png", 400, 300);
  file("attachments/broken.png", "not a picture");
  auto parts = note_parts("![a](attachments/big.png) ![b](attachments/small.png) ![c](attachments/broken.png) "
                          "![d](https://example.org/x.png) ![e](../../x.png)");
  const std::string d = part(parts, "word/document.xml");
  // A pixel is 9525 EMU, so 800 pixels would be 7620000 wide. The width is held to 5486400, which
  // is six inches, and the height shrinks with it: 5715000 * 0.72 = 4114800. The small picture
  // keeps its size: 400 * 9525 = 3810000.
  EXPECT_NE(d.find("<wp:extent cx=\"5486400\" cy=\"4114800\"/>"), std::string::npos);
  EXPECT_NE(d.find("<wp:extent cx=\"3810000\" cy=\"2857500\"/>"), std::string::npos);
  // The broken file, the web address and the path that leads out of the vault give no drawing.
  EXPECT_EQ(count(d, "<w:drawing>"), 2u);
  EXPECT_EQ(part(parts, "word/media/image1.png"), zq::read_file(root / "attachments/big.png").value());
}

TEST_F(DocxTest, WrittenFilesReadBackInPythonDocxAndLibreOffice) {
  png("attachments/pic.png", 120, 80);
  note("02-notes/Mixed.md",
       "# বাংলা শিরোনাম\n\nBangla: বাংলা।\n\n1. one\n2. two\n   - nested\n\n| a | b |\n|---|---|\n| ১ | 2 |\n\n"
       "![pic](attachments/pic.png)\n\n[site](https://example.org/?a=1&b=<2>)\n",
       "align: justify\n");
  const fs::path out = base / "note.docx";
  ASSERT_TRUE(bk::export_note_docx(*vault, "02-notes/Mixed.md", out));
  auto es = zip_entries(out);
  for (const auto& e : es) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;

  fs::create_directories(root / "bk");
  // The author is empty, which is why no paragraph in the author's size may appear below.
  ASSERT_TRUE(bk::set_book(*vault, "bk", "The Book", "", std::nullopt));
  note("bk/a.md", "# Inside\n\ntext");
  const fs::path book = base / "book.docx";
  ASSERT_TRUE(bk::export_book_docx(*vault, "bk", book));
  auto bp = zip_entries(book);
  const std::string bd = find_entry(bp, "word/document.xml")->bytes;
  EXPECT_NE(bd.find(std::string("<w:p>") + std::string(8 * 0, ' ') + "<w:r><w:br/></w:r><w:r><w:br/></w:r>"), std::string::npos);
  EXPECT_NE(bd.find("<w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Inside"), std::string::npos);
  EXPECT_EQ(bd.find("sz w:val=\"32\""), std::string::npos);  // no author paragraph

  // Prints one line per file: the styles of the first three paragraphs, then the number of tables
  // and of inline pictures. The note's line is compared; for the book it is enough that
  // python-docx opens and reads it.
  const std::string py =
      "import docx,sys\n"
      "for f in sys.argv[1:]:\n"
      "  d=docx.Document(f)\n"
      "  print([p.style.name for p in d.paragraphs][:3], len(d.tables), len(d.inline_shapes))\n";
  ASSERT_TRUE(zq::write_file_atomic(base / "read.py", py));
  auto [rc, said] = run("python3 '" + (base / "read.py").string() + "' '" + out.string() + "' '" + book.string() + "'");
  EXPECT_EQ(rc, 0) << said;
  EXPECT_NE(said.find("['Title', 'Heading 1', 'Normal'] 1 1"), std::string::npos) << said;

  // The checks above have already run by now; without LibreOffice the test ends here and is
  // reported as skipped.
  if (run("command -v soffice").first != 0) GTEST_SKIP() << "LibreOffice is not in the root";
  // LibreOffice keeps its profile under HOME, so HOME points at the test's own folder. The PDF
  // takes its name from the input, so note.docx becomes note.pdf.
  auto [crc, csaid] = run("cd '" + base.string() + "' && HOME='" + base.string() +
                          "' soffice --headless --convert-to pdf --outdir '" + base.string() + "' '" + out.string() + "'");
  EXPECT_EQ(crc, 0) << csaid;
  EXPECT_TRUE(fs::exists(base / "note.pdf")) << csaid;
}
