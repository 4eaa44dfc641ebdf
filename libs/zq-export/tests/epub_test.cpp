// EPUB export of a real book, read back with libzip and checked by epubcheck: entry order,
// stored and deflated entries, the 1980 dates, the picture stored once, escaping, the language,
// the identifier and what a failure leaves behind.
#include <regex>

#include "export_fixture.h"
#include "zq/export/export.h"

using namespace export_test;
namespace bk = zq::book;

class EpubTest : public ExportTest {
 protected:
  // The title holds characters that XML must escape. Both chapters show the same picture, and the
  // second adds a title text, a picture that does not exist and a script link. An ASSERT that
  // fails here leaves only this helper, not the test that called it.
  void two_chapters() {
    fs::create_directories(root / "bk");
    ASSERT_TRUE(bk::set_book(*vault, "bk", "A & <B>", "", std::nullopt));
    png("attachments/pic.png", 8, 6);
    note("bk/01 One.md", "# Start\n\nSome words ![p](attachments/pic.png)\n\n- a\n- b\n\n| x | y |\n|---|---|\n| 1 | 2 |\n");
    note("bk/02 Two.md", "Again ![p](attachments/pic.png \"t\")\n\n![gone](attachments/missing.png)\n\n[bad](javascript:alert(1))\n");
  }
};

TEST_F(EpubTest, TwoChaptersWithOnePictureTwice) {
  two_chapters();
  const fs::path out = base / "book.epub";
  ASSERT_TRUE(bk::export_epub(*vault, "bk", out));
  auto es = zip_entries(out);
  std::vector<std::string> names;
  for (const auto& e : es) names.push_back(e.name);
  // The EPUB container rules want "mimetype" as the first entry. The chapters and the picture are
  // named by number and not after their files, and content.opf comes after everything it lists.
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/title.xhtml",
                                             "OEBPS/chapter-001.xhtml", "OEBPS/chapter-002.xhtml",
                                             "OEBPS/images/picture-001.png", "OEBPS/nav.xhtml", "OEBPS/book.css",
                                             "OEBPS/fonts/NotoSerifBengali-Regular.ttf",
                                             "OEBPS/fonts/NotoSerifBengali-Bold.ttf", "OEBPS/content.opf"}));
  for (const auto& e : es) {
    // A reader must find the mimetype uncompressed. Pictures are stored too, as their formats are
    // already compressed.
    const bool stored = e.name == "mimetype" || e.name.starts_with("OEBPS/images/");
    EXPECT_EQ(e.method, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << e.name;
  }
  EXPECT_EQ(es[0].bytes, "application/epub+zip");
  // The exact sizes here and on the next line pin the whole text of both files. The style sheet is
  // the one of a book with no alignment set, which would add lines at its end.
  EXPECT_EQ(es[1].bytes.size(), 244u);
  EXPECT_EQ(find_entry(es, "OEBPS/book.css")->bytes.size(), 647u);
  EXPECT_EQ(find_entry(es, "OEBPS/images/picture-001.png")->bytes, zq::read_file(root / "attachments/pic.png").value());
  // A reference into the entry list, so the list must outlive it.
  const std::string& c2 = find_entry(es, "OEBPS/chapter-002.xhtml")->bytes;
  // The title text "t" is used for alt in place of the "p" in the brackets.
  EXPECT_NE(c2.find("<img src=\"images/picture-001.png\" alt=\"t\" />"), std::string::npos) << c2;
  EXPECT_EQ(c2.find("javascript"), std::string::npos);
  const std::string& opf = find_entry(es, "OEBPS/content.opf")->bytes;
  EXPECT_NE(opf.find("<dc:title>A &amp; &lt;B&gt;</dc:title>"), std::string::npos);
  EXPECT_EQ(opf.find("dc:creator"), std::string::npos);
  EXPECT_NE(opf.find("<dc:language>en</dc:language>"), std::string::npos);
  EXPECT_NE(opf.find("<item id=\"p1\" href=\"images/picture-001.png\" media-type=\"image/png\"/>"), std::string::npos);
  // The label is the file name without its extension, not the heading "Start" inside the chapter.
  EXPECT_NE(find_entry(es, "OEBPS/nav.xhtml")->bytes.find("<li><a href=\"chapter-001.xhtml\">01 One</a></li>"),
            std::string::npos);

  // zipinfo: every date 1980-01-01 00:00, "mimetype" with no extra field.
  auto [rc, info] = run("zipinfo -l '" + out.string() + "'");
  ASSERT_EQ(rc, 0) << info;
  std::size_t lines = 0;
  // Counts the listing lines with the earliest date a zip entry can hold. As many hits as entries
  // means that none has another date.
  for (std::size_t at = 0; (at = info.find("80-Jan-01 00:00", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, es.size()) << info;
  auto [rc2, verbose] = run("zipinfo -v '" + out.string() + "' mimetype");
  // With no extra field, the type text starts at byte 38 of the file, after a 30-byte header and
  // the 8-byte name, where tools look for it.
  EXPECT_NE(verbose.find("length of extra field:                          0 bytes"), std::string::npos) << verbose;

  // The shell finds epubcheck on the PATH and java runs that file as a jar, so it must be an
  // executable jar and not a plain script.
  auto [check, said] = run("java -jar \"$(command -v epubcheck)\" '" + out.string() + "'");
  EXPECT_EQ(check, 0) << said;
}

TEST_F(EpubTest, DeeplyNestedChapters) {
  fs::create_directories(root / "bk");
  ASSERT_TRUE(bk::set_book(*vault, "bk", "Deep", "", std::nullopt));
  note("bk/a.md", deep_quotes(100000, "quoted words"));
  note("bk/b.md", deep_emphasis(50000, "strong words"));
  const fs::path out = base / "deep.epub";
  ASSERT_TRUE(bk::export_epub(*vault, "bk", out));
  auto es = zip_entries(out);
  const Entry* a = find_entry(es, "OEBPS/chapter-001.xhtml");
  const Entry* b = find_entry(es, "OEBPS/chapter-002.xhtml");
  // The lookup gives a null pointer for an entry that is not there, so both are checked before
  // they are read.
  ASSERT_TRUE(a && b);
  // Every level of quoting is kept in the output, none is merged or cut off.
  EXPECT_EQ(count_of(a->bytes, "<blockquote>"), 100000u);
  EXPECT_NE(a->bytes.find("quoted words"), std::string::npos);
  EXPECT_NE(b->bytes.find("strong words</strong>"), std::string::npos);
}

TEST_F(EpubTest, IdentifiersLanguageAndStyleSheetLines) {
  // A random UUID has a 4 at the start of its third group and one of 8, 9, a or b at the start of
  // its fourth.
  std::regex v4("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = bk::epub_identifier("T", "A"), b = bk::epub_identifier("T", "A");
  EXPECT_TRUE(std::regex_match(a, v4)) << a;
  // The same title and author give a new identifier on each call, so it does not depend on them
  // alone.
  EXPECT_NE(a, b);
  zq::Note bn;
  bn.body = "বাংলা";  // five Bengali characters against five Latin ones: a tie is Bengali
  // Vowel signs count as characters, which makes five in the note. "Latin" has five letters and
  // "Latins" six, so one more Latin letter turns the result to English.
  EXPECT_EQ(bk::book_language("Latin", {bn}), "bn");
  EXPECT_EQ(bk::book_language("Latins", {bn}), "en");
  // The type comes from the extension, whatever its case. An extension outside the known ones
  // gives no type.
  EXPECT_EQ(bk::image_media_type("a/B.JPG"), "image/jpeg");
  EXPECT_EQ(bk::image_media_type("a/b.bmp"), std::nullopt);
  // A picture that cannot be read never enters the list, so no chapter names a missing entry.
  std::vector<bk::EpubImage> images;
  EXPECT_EQ(bk::epub_image_source(images, base / "missing.png"), std::nullopt);
  png("attachments/p.png", 2, 2);
  EXPECT_EQ(bk::epub_image_source(images, root / "attachments/p.png"), "src=\"images/picture-001.png\"");
  EXPECT_EQ(bk::epub_image_source(images, root / "attachments/p.png"), "src=\"images/picture-001.png\"");
  EXPECT_EQ(images.size(), 1u);

  fs::create_directories(root / "bk");
  ASSERT_TRUE(bk::set_book(*vault, "bk", "বই", "লেখক", std::nullopt));
  ASSERT_TRUE(bk::set_book_align(*vault, "bk", zq::Align::Justify));
  ASSERT_TRUE(bk::set_book_heading_align(*vault, "bk", zq::HeadingAlign::Center));
  png("attachments/Shot.JPEG", 3, 3);
  note("bk/a.md", "আমার সোনার বাংলা, আমি তোমায় ভালোবাসি। ![x](attachments/Shot.JPEG)");
  const fs::path out = base / "bn.epub";
  ASSERT_TRUE(bk::export_epub(*vault, "bk", out));
  auto es = zip_entries(out);
  const std::string& css = find_entry(es, "OEBPS/book.css")->bytes;
  // The two settings each add one line at the end of the sheet, the text line before the heading
  // line.
  EXPECT_TRUE(css.ends_with("p, li, blockquote { text-align: justify; }\nh1, h2, h3, h4, h5, h6 { text-align: center; }\n"));
  // The extension is put in lower case but not changed to "jpg".
  EXPECT_NE(find_entry(es, "OEBPS/images/picture-001.jpeg"), nullptr);
  const std::string& opf = find_entry(es, "OEBPS/content.opf")->bytes;
  EXPECT_NE(opf.find("<dc:creator>লেখক</dc:creator>\n<dc:language>bn</dc:language>"), std::string::npos) << opf;
  auto [check, said] = run("java -jar \"$(command -v epubcheck)\" '" + out.string() + "'");
  EXPECT_EQ(check, 0) << said;
}

TEST_F(EpubTest, FailuresLeaveTheOldFileAndNoPartialOne) {
  fs::create_directories(root / "bk");
  ASSERT_TRUE(bk::set_book(*vault, "bk", "T", "", std::nullopt));
  const fs::path out = base / "old.epub";
  ASSERT_TRUE(zq::write_file_atomic(out, "old"));
  // A book without chapters is refused, and the old file at the target must survive that, which is
  // checked below.
  EXPECT_EQ(bk::export_epub(*vault, "bk", out).error(), zq::err("err.book.empty"));
  note("bk/a.md", "text");
  // The parent folder does not exist. The export reports a failure and does not create the folder.
  auto missing = bk::export_epub(*vault, "bk", base / "no/such/folder/x.epub");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "err.export.failed");
  EXPECT_FALSE(fs::exists(base / "no"));
  EXPECT_EQ(zq::read_file(out).value(), "old");
  // Folders are not counted, so the old file is the only one allowed; a temporary file left behind
  // would make it two.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(base)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Notes link to their own headings ("#…", in English and Bengali, repeated headings, headings of
// the same name in two chapters) and to files the book does not hold: epubcheck takes the book,
// the heading links reach their headings, the others are their words, and web links stay.
TEST_F(EpubTest, HeadingLinksReachTheirHeadingsAndLinksToOtherFilesAreText) {
  fs::create_directories(root / "bk");
  ASSERT_TRUE(bk::set_book(*vault, "bk", "Links", "", std::nullopt));
  // This file really is in the book's folder, so its link becomes plain words because the EPUB
  // does not carry it, not because the target is missing.
  file("bk/notes.pdf", "%PDF-1.4");
  // The second "Intro" gets the name "intro-1", which one of the links uses. The link to "02
  // Two.md" names another chapter of this book and is still turned into words.
  note("bk/01 One.md",
       "[to setup](#setup--run) [to second](#intro-1) [to plans](#২০২৪-সালের-পরিকল্পনা) [nowhere](#missing)\n\n"
       "# Intro\n\ntext\n\n# Intro\n\n## Setup & Run\n\n## ২০২৪ সালের পরিকল্পনা\n\n"
       "[the pdf](notes.pdf) [two](02%20Two.md) [up](../elsewhere/x.md) [web](https://example.org/a#b) "
       "[mail](mailto:a@example.org)\n");
  note("bk/02 Two.md", "# Intro\n\n[back up](#intro)\n");
  const fs::path out = base / "links.epub";
  ASSERT_TRUE(bk::export_epub(*vault, "bk", out));
  auto [check, said] = run("java -jar \"$(command -v epubcheck)\" '" + out.string() + "'");
  EXPECT_EQ(check, 0) << said;
  // The exit code alone lets warnings pass, so the message is checked as well.
  EXPECT_NE(said.find("No errors or warnings detected"), std::string::npos) << said;

  auto es = zip_entries(out);
  const std::string& one = find_entry(es, "OEBPS/chapter-001.xhtml")->bytes;
  const std::string& two = find_entry(es, "OEBPS/chapter-002.xhtml")->bytes;
  // Headings move down one level, "#" to h2 and "##" to h3, and their ids are the names the links
  // use.
  for (const char* has : {"<h2 id=\"intro\">", "<h2 id=\"intro-1\">", "<h3 id=\"setup--run\">",
                          "<h3 id=\"২০২৪-সালের-পরিকল্পনা\">", "<a href=\"#setup--run\">to setup</a>",
                          "<a href=\"#intro-1\">to second</a>", "<a href=\"#২০২৪-সালের-পরিকল্পনা\">to plans</a>",
                          " nowhere</p>", "<p>the pdf two up <a", "<a href=\"https://example.org/a#b\">web</a>",
                          "<a href=\"mailto:a@example.org\">mail</a>"})
    EXPECT_NE(one.find(has), std::string::npos) << has << "\n" << one;
  for (const char* lacks : {"#missing", "notes.pdf", "Two.md", "elsewhere"})
    EXPECT_EQ(one.find(lacks), std::string::npos) << lacks;
  // The second chapter's "Intro" takes the book's next free id, and its own link follows it.
  EXPECT_NE(two.find("<h2 id=\"intro-2\">"), std::string::npos) << two;
  EXPECT_NE(two.find("<a href=\"#intro-2\">back up</a>"), std::string::npos) << two;
}
