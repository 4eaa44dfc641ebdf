// The book view on a real vault: the written book file, the chapter order, the word count, the
// listing of books (hidden folders, nesting, a link back to a parent) and the book commands' bodies.
#include "zq/export/book.h"

#include "export_fixture.h"

using namespace export_test;
namespace bk = zq::book;

// Checks the book functions from plain text helpers up to whole books in a temporary vault. The
// vault tests write notes and .book.json files under root, call the bk functions on the vault,
// then compare the returned view, the stored file or the exact error. Several go on changing the
// same folder, so later expectations depend on the earlier steps.
TEST(CountWords, Cases) {
  // Slashes, pipes and dashes split words, and a piece made only of punctuation counts as nothing,
  // so "x ..." is 1. A change of markup also splits: "word**bold**" is 2. Image alt text is left
  // out even inside a link, while code text counts. The table gives a, b, c, d, e and f, hence 6.
  struct Case {
    std::string md;
    std::uint64_t words;
  } cases[] = {
      {"one/two|three — four–five", 5},
      {"— / |", 0},
      {"x ...", 1},
      {"word**bold**", 2},
      {"![a picture of words](p.png)", 0},
      {"[![alt text](p.png) link words](x)", 2},
      {"```\ncode block words\n```", 3},
      {"<!-- align: center -->\nAligned para", 2},
      {"বাংলা ভাষা ১২৩", 3},
      {"`inline code` and", 3},
      {"- [x] done task", 2},
      {"| a b | c |\n|---|---|\n| d | e f |", 6},
      {"snake_case word", 2},
      {"[[Other note]]", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(bk::count_words(c.md), c.words) << c.md;
}

TEST(EscapeHtml, EntitiesOnceApostropheKept) {
  // The ampersand of an existing entity is escaped like any other, so "&lt;" becomes "&amp;lt;",
  // and the entities produced for the other characters must not be escaped again.
  EXPECT_EQ(bk::escape_html("&lt; <a href=\"x\">'"), "&amp;lt; &lt;a href=&quot;x&quot;&gt;'");
}

TEST_F(ExportTest, SetBookWritesTheExactFileAndTrims) {
  fs::create_directories(root / "03-projects/novel");
  // A target of 0 means no target and is stored as null.
  auto b = bk::set_book(*vault, "03-projects/novel", " T ", "A", 0);
  ASSERT_TRUE(b) << b.error().code();
  EXPECT_EQ(zq::read_file(root / "03-projects/novel/.book.json").value(),
            "{\n  \"title\": \"T\",\n  \"author\": \"A\",\n  \"order\": [],\n  \"target_words\": null\n}\n");
  zq::Json j = *b;
  // The returned view carries more than the file: alignments at their default of left appear here
  // but are not written, and chapters and words come from the folder.
  EXPECT_EQ(zq::compact(j),
            R"({"folder":"03-projects/novel","title":"T","author":"A","target_words":null,"align":"left","heading_align":"left","chapters":[],"words":0})");
  // A title that trims to nothing falls back to the last part of the folder path.
  b = bk::set_book(*vault, "03-projects/novel", "   ", "", 5000);
  EXPECT_EQ(b->title, "novel");
  EXPECT_EQ(b->target_words, 5000u);
  // A path leaving the vault has its own error, distinct from the one for a folder that does not
  // exist inside it.
  EXPECT_EQ(bk::set_book(*vault, "../..", "x", "", std::nullopt).error(), zq::err("err.vault.outside", "path", "../.."));
  EXPECT_EQ(bk::set_book(*vault, "02-notes/none", "x", "", std::nullopt).error(),
            zq::err("err.book.none", "path", "02-notes/none"));
}

TEST_F(ExportTest, ChaptersFollowTheStoredOrderThenByteOrder) {
  note("b/b.md", "two words");
  note("b/a.md", "one");
  note("b/c.md", "three more words");
  // The extension match is case-sensitive, a bare ".md" has no title to show, and the folder x.md
  // below is no chapter despite its ending.
  note("b/Notes.MD", "not a chapter");
  note("b/.md", "not a chapter");
  note("b/a.b.md", "dotted");
  fs::create_directories(root / "b/x.md");
  zq::BookFile f;
  // Listed names come first: the missing gone.md is skipped and the repeated a.md appears twice.
  // The unlisted a.b.md and b.md then follow in byte order.
  f.order = {"c.md", "gone.md", "a.md", "a.md"};
  ASSERT_TRUE(zq::write_book_file(root, "b", f));
  auto b = bk::read_book(*vault, "b");
  ASSERT_TRUE(b && *b);
  std::vector<std::string> titles;
  for (const auto& c : (*b)->chapters) titles.push_back(c.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"c", "a", "a", "a.b", "b"}));
  EXPECT_EQ((*b)->chapters[0].path, "b/c.md");
  // Words are summed over the chapter list, so the repeated chapter counts twice: 3 + 1 + 1 + 1 +
  // 2 = 8.
  EXPECT_EQ((*b)->words, 3u + 1 + 1 + 1 + 2);
  // The stored order keeps the missing name.
  EXPECT_EQ((*zq::read_book_file(root, "b"))->order.size(), 4u);
  // A folder text ending in "/" gives two slashes before the name.
  EXPECT_EQ((*bk::read_book(*vault, "b/"))->chapters[0].path, "b//c.md");

  // Only the last part of each path is stored, whatever folder precedes it; "" and "x/.." yield no
  // file name and are dropped. The new list replaces the old one, so gone.md disappears and
  // unlisted chapters are not added.
  auto o = bk::order_chapters(*vault, "b", {"elsewhere/b.md", "", "x/..", "b/c.md"});
  ASSERT_TRUE(o) << o.error().code();
  EXPECT_EQ((*zq::read_book_file(root, "b"))->order, (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_EQ(o->chapters[0].title, "b");
}

TEST_F(ExportTest, ReadBookWithoutAFileAndOrderWithoutABook) {
  fs::create_directories(root / "plain");
  // The outer result succeeds and holds an empty optional: a folder without a book file is an
  // answer, not an error.
  EXPECT_EQ(*bk::read_book(*vault, "plain"), std::nullopt);
  EXPECT_EQ(bk::order_chapters(*vault, "plain", {"a.md"}).error(), zq::err("err.book.none"));
  EXPECT_FALSE(fs::exists(root / "plain/.book.json"));
  // A book file that is a folder is no book; "{}" is the default record titled by the folder.
  fs::create_directories(root / "plain/.book.json");
  EXPECT_EQ(*bk::read_book(*vault, "plain"), std::nullopt);
  fs::remove(root / "plain/.book.json");
  ASSERT_TRUE(zq::write_file_atomic(root / "plain/.book.json", "{}"));
  EXPECT_EQ((*bk::read_book(*vault, "plain"))->title, "plain");
  ASSERT_TRUE(zq::write_file_atomic(root / "plain/.book.json", "{\"title\": \" spaced \"}"));
  // Reading keeps the title's spaces as stored; trimming belongs to set_book.
  EXPECT_EQ((*bk::read_book(*vault, "plain"))->title, " spaced ");
  fs::remove(root / "plain/.book.json");
  // With no book file present, setting an alignment creates one, unlike order_chapters, which
  // refuses.
  auto a = bk::set_book_align(*vault, "plain", zq::Align::Justify);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "plain");
  EXPECT_EQ(a->align, zq::Align::Justify);
  auto h = bk::set_book_heading_align(*vault, "plain", zq::HeadingAlign::Center);
  // Each alignment setter must keep the value the other one stored.
  EXPECT_EQ(h->align, zq::Align::Justify);
  EXPECT_EQ(h->heading_align, zq::HeadingAlign::Center);
  ASSERT_TRUE(bk::unset_book(*vault, "plain"));
  ASSERT_TRUE(bk::unset_book(*vault, "plain"));  // already gone: no failure
  // A missing folder is an error, although a missing book file in an existing folder is not.
  EXPECT_EQ(bk::unset_book(*vault, "missing").error(), zq::err("err.book.none", "path", "missing"));
  EXPECT_EQ(bk::unset_book(*vault, "../..").error(), zq::err("err.vault.outside", "path", "../.."));
}

TEST_F(ExportTest, ListBooksSkipsHiddenFoldersFindsNestedOnesAndNeverLoops) {
  // One book lies inside another, so the search must continue below a folder already found to be a
  // book.
  for (auto f : {"03-projects/novel", "03-projects/novel/part", ".hidden/book", "02-notes/other"}) {
    fs::create_directories(root / f);
    ASSERT_TRUE(zq::write_file_atomic(root / f / ".book.json", "{}"));
  }
  // Following this link would reach novel again through its own subfolder, listing it under ever
  // longer paths.
  fs::create_directory_symlink(root / "03-projects", root / "03-projects/novel/part/back");
  auto books = bk::list_books(*vault);
  // The result is in path order, though 02-notes/other was created last.
  EXPECT_EQ(books, (std::vector<std::string>{"02-notes/other", "03-projects/novel", "03-projects/novel/part"}));
}

TEST_F(ExportTest, BookForExportAndTheBookView) {
  fs::create_directories(root / "bk");
  ASSERT_TRUE(bk::set_book(*vault, "bk", "A & <B>", "", std::nullopt));
  // A book with no chapters gives a different error from a folder that is no book, as plain shows
  // below.
  EXPECT_EQ(bk::book_for_export(*vault, "bk").error(), zq::err("err.book.empty"));
  EXPECT_EQ(bk::book_html(*vault, "bk").error(), zq::err("err.book.empty"));
  fs::create_directories(root / "plain");
  EXPECT_EQ(bk::book_html(*vault, "plain").error(), zq::err("err.book.none"));
  png("attachments/p.png", 4, 4);
  // The image path starts at the vault root, not at the note's folder bk.
  note("bk/one.md", "# Start\n\n![pic](attachments/p.png)\n");
  auto html = bk::book_html(*vault, "bk");
  ASSERT_TRUE(html) << html.error().code();
  EXPECT_TRUE(html->starts_with("<header class=\"book-cover\"><h1>A &amp; &lt;B&gt;</h1></header>")) << *html;
  EXPECT_EQ(html->find("book-author"), std::string::npos);
  // The chapter's h1 comes from the file name, so the note's own "# Start" moves down to h2. Left
  // alignment adds no class, which is why the class attribute is just "book-chapter" here.
  EXPECT_NE(html->find("<section class=\"book-chapter\"><h1>one</h1>"), std::string::npos) << *html;
  EXPECT_NE(html->find("<h2 id=\"start\">\nStart\n</h2>"), std::string::npos);
  // The image is given by its resolved absolute path, so the expected value is made canonical too,
  // in case root itself passes through a link.
  EXPECT_NE(html->find("data-file=\"" + fs::canonical(root / "attachments/p.png").string() + "\""), std::string::npos) << *html;
  ASSERT_TRUE(bk::set_book(*vault, "bk", "T", "Me", std::nullopt));
  ASSERT_TRUE(bk::set_book_align(*vault, "bk", zq::Align::Justify));
  ASSERT_TRUE(bk::set_book_heading_align(*vault, "bk", zq::HeadingAlign::Center));
  html = bk::book_html(*vault, "bk");
  EXPECT_NE(html->find("<p class=\"book-author\">Me</p>"), std::string::npos);
  // Both alignments become classes on the section, text alignment before headings.
  EXPECT_NE(html->find("class=\"book-chapter justify center-headings\""), std::string::npos);
}

TEST_F(ExportTest, DeeplyNestedChaptersAreCountedAndShown) {
  fs::create_directories(root / "bk");
  ASSERT_TRUE(bk::set_book(*vault, "bk", "Deep", "", std::nullopt));
  // Nesting this deep could exhaust the stack in code that recurses once per level, so counting
  // and rendering both have to get through it.
  note("bk/a.md", deep_quotes(100000, "three quoted words"));
  note("bk/b.md", deep_emphasis(50000, "two more"));
  auto b = bk::read_book(*vault, "bk");
  ASSERT_TRUE(b && *b);
  // Three quoted words plus two emphasised ones; the markers themselves add nothing to the count.
  EXPECT_EQ((*b)->words, 5u);
  auto html = bk::book_html(*vault, "bk");
  ASSERT_TRUE(html) << html.error().code();
  // The text must still reach the page, not be cut off at some depth.
  EXPECT_NE(html->find("three quoted words"), std::string::npos);
  EXPECT_NE(html->find("two more</strong>"), std::string::npos);
}
