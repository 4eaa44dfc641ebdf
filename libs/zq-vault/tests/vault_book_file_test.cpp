// The book record file: its one written layout, the forgiving reader, and the chapter order
// kept in step when a note is renamed.
#include "vault_fixture.h"
#include "zq/base/json.h"
#include "zq/vault/book_file.h"

using namespace vault_test;
namespace fs = std::filesystem;

// Checks the book record at three levels: text to record and back in memory, reading and writing
// inside a vault folder, and the update of the chapter order after a rename. The reader is all or
// nothing, so one bad member gives the default record and not a partly filled one. The rename step
// is stricter: it leaves an unreadable file, or one that does not list the old name, exactly as it
// stands.
TEST(BookFile, WrittenLayout) {
  zq::BookFile b;
  // Without a target the member is still written, as null, while the two alignment members are
  // absent until set.
  EXPECT_EQ(zq::book_file_text(b), "{\n  \"title\": \"\",\n  \"author\": \"\",\n  \"order\": [],\n  \"target_words\": null\n}\n");
  b.title = "বই \"one\"";
  b.order = {"a.md", "b.md"};
  b.target_words = 5000;
  b.align = zq::Align::Justify;
  b.heading_align = zq::HeadingAlign::Center;
  EXPECT_EQ(zq::book_file_text(b),
            "{\n  \"title\": \"বই \\\"one\\\"\",\n  \"author\": \"\",\n  \"order\": [\n    \"a.md\",\n    \"b.md\"\n  ],\n"
            "  \"target_words\": 5000,\n  \"align\": \"justify\",\n  \"heading_align\": \"center\"\n}\n");
  EXPECT_EQ(zq::parse_book_file(zq::book_file_text(b)), b);
}

TEST(BookFile, Reading) {
  zq::BookFile def;
  // The last value is 2^32, one more than an unsigned 32-bit number can hold. A repeated member
  // and text after the closing brace also count as broken.
  for (std::string broken : {"{", "{\"title\": 1}", "{\"target_words\": -1}", "{\"target_words\": 1.5}",
                             "{\"title\": \"a\", \"title\": \"b\"}", "{} x", "{\"order\": [1]}", "\"text\"",
                             "{\"target_words\": 4294967296}"})
    EXPECT_EQ(zq::parse_book_file(broken), def) << broken;
  auto b = zq::parse_book_file(R"({"align": " Justify ", "heading_align": "CENTER", "target_words": 0, "other": 1})");
  EXPECT_EQ(b.align, zq::Align::Justify);
  EXPECT_EQ(b.heading_align, zq::HeadingAlign::Center);
  // Zero is a target in its own right and is not folded into "no target".
  EXPECT_EQ(b.target_words, 0u);
  // "center" is valid by itself, but the number in the other member drops the whole record, so the
  // alignment falls back to left.
  EXPECT_EQ(zq::parse_book_file(R"({"align": "center", "heading_align": 3})").align, zq::Align::Left);
  // The array form is read by position: title, author, order.
  auto arr = zq::parse_book_file(R"(["T", "A", ["x.md"]])");
  EXPECT_EQ(arr.title, "T");
  EXPECT_EQ(arr.order, std::vector<std::string>{"x.md"});
}

TEST(BookFile, OrderHoldsOnlyPlainNamesUpToTheLimit) {
  zq::BookFile def;
  // One entry that is not a plain file name discards the title "T" as well. A backslash counts as
  // a separator here, whatever the platform.
  for (std::string broken :
       {R"({"title": "T", "order": ["a.md", "../02-notes/victim.md"]})",
        R"({"title": "T", "order": ["/home/someone/x.md"]})", R"({"title": "T", "order": ["part/a.md"]})",
        R"({"title": "T", "order": ["..\\a.md"]})", R"({"title": "T", "order": [".."]})",
        R"({"title": "T", "order": [""]})", R"(["T", "A", ["a.md", "."]])"})
    EXPECT_EQ(zq::parse_book_file(broken), def) << broken;

  // Past the limit entries are left out; a repeated name stays and counts.
  zq::Json order = zq::Json::array();
  // Even positions get a name of their own and odd ones repeat "a.md". The checks on the last two
  // entries below therefore rely on the limit being an even number.
  for (std::size_t i = 0; i < zq::BOOK_ORDER_LIMIT + 5; ++i) order.push_back(i % 2 ? "a.md" : std::to_string(i) + ".md");
  auto bounded = zq::parse_book_file(zq::Json{{"order", order}}.dump());
  ASSERT_EQ(bounded.order.size(), zq::BOOK_ORDER_LIMIT);
  EXPECT_EQ(bounded.order[0], "0.md");
  EXPECT_EQ(bounded.order[1], "a.md");
  EXPECT_EQ(bounded.order[3], "a.md");
  EXPECT_EQ(bounded.order.back(), "a.md");
  EXPECT_EQ(bounded.order[zq::BOOK_ORDER_LIMIT - 2], std::to_string(zq::BOOK_ORDER_LIMIT - 2) + ".md");
  EXPECT_EQ(zq::parse_book_file(zq::book_file_text(bounded)), bounded);
}

TEST_F(VaultTest, BookFileOnDisk) {
  fs::create_directories(file("03-projects/novel"));
  // A folder without a record is a success holding nothing, unlike a missing folder or a path
  // leading outside, which are errors.
  EXPECT_EQ(*zq::read_book_file(root, "03-projects/novel"), std::nullopt);
  EXPECT_EQ(zq::read_book_file(root, "../x").error(), zq::err("err.vault.outside", "path", "../x"));
  EXPECT_EQ(zq::read_book_file(root, "03-projects/none").error(), zq::err("err.book.none", "path", "03-projects/none"));
  zq::BookFile b;
  b.order = {"1.md"};
  // Written with a backslash and read back with a slash: both spellings reach the same folder.
  ASSERT_TRUE(zq::write_book_file(root, "03-projects\\novel", b));
  EXPECT_EQ(**zq::read_book_file(root, "03-projects/novel"), b);
  spit(file("03-projects/novel/.book.json"), "{ broken");
  // A broken file on disk gives a default record, not an empty optional, so callers can still tell
  // that a file exists.
  EXPECT_EQ(**zq::read_book_file(root, "03-projects/novel"), zq::BookFile{});
}

TEST_F(VaultTest, BookOrderFollowsARenameInItsOwnFolderOnly) {
  fs::create_directories(file("03-projects/novel"));
  zq::BookFile b;
  b.order = {"a.md", "b.md"};
  ASSERT_TRUE(zq::write_book_file(root, "03-projects/novel", b));
  zq::rename_in_book_order(root, "03-projects/novel/a.md", "02-notes/a.md");  // moved away: unchanged
  EXPECT_EQ((*zq::read_book_file(root, "03-projects/novel"))->order, b.order);
  zq::rename_in_book_order(root, "03-projects/novel/a.md", "03-projects/novel/z.md");
  // The new name takes the old one's position, so the chapter sequence survives the rename.
  EXPECT_EQ((*zq::read_book_file(root, "03-projects/novel"))->order, (std::vector<std::string>{"z.md", "b.md"}));
  // An unreadable book file is not replaced by an empty record.
  spit(file("03-projects/novel/.book.json"), "{ broken");
  // Reading gives a default record here, and writing that back would wipe the text a user might
  // still repair by hand.
  zq::rename_in_book_order(root, "03-projects/novel/z.md", "03-projects/novel/y.md");
  EXPECT_EQ(slurp(file("03-projects/novel/.book.json")), "{ broken");
  zq::rename_in_book_order(root, "a.md", "b.md");  // the root is never a book
}

TEST_F(VaultTest, BookFileIsRewrittenOnlyWhenAnEntryWasReplaced) {
  // A hand-written file in another layout, with a member the program does not know.
  const std::string hand = "{\"order\": [\"a.md\"], \"extra\": true}";
  spit(file("03-projects/novel/.book.json"), hand);
  zq::rename_in_book_order(root, "03-projects/novel/other.md", "03-projects/novel/new.md");
  // Comparing bytes catches even a harmless-looking rewrite, which would change the layout.
  EXPECT_EQ(slurp(file("03-projects/novel/.book.json")), hand);
  zq::rename_in_book_order(root, "03-projects/novel/a.md", "03-projects/novel/b.md");
  EXPECT_EQ((*zq::read_book_file(root, "03-projects/novel"))->order, std::vector<std::string>{"b.md"});
  // No temp file is left beside it.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(file("03-projects/novel"))) entries += !e.is_directory();
  // The one entry is the record itself: the update works on the order alone and creates neither
  // "a.md" nor "b.md".
  EXPECT_EQ(entries, 1u);
}
