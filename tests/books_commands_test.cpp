// The book and export commands through the real dispatcher on a real vault: argument refusals,
// the exact book file, chapter order, the save dialog's suggestions, files written by the exports
// and read back (libzip), a PDF printed by WebKitGTK under the test display (pdfinfo), and what
// a cancelled dialog or a missing folder leaves behind.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>

#include "commands/export.h"
#include "zq/i18n.h"
#include "zq/vault/book_file.h"
#include "support/notes_fixture.h"

using namespace zarni;
using namespace zarni::testing;
using zq::Json;

namespace {

class BooksCommands : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto r = call("create_default_vault");
    ASSERT_TRUE(r.ok) << r.value.dump();
    root = base / "Documents/Zarni";
  }
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << " " << r.value.dump();
    return r.value;
  }
  std::string code(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << " " << r.value.dump();
    return r.value.is_object() ? r.value.value("code", "") : "argument: " + r.value.dump();
  }
  // An asynchronous command that may print: the main loop turns until it answers.
  Reply call_turning(const std::string& name, Json args) {
    std::atomic<bool> done{false};
    Reply reply;
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [&](bool ok, std::string json) {
      reply = {ok, Json::parse(json)};
      done = true;
      g_main_context_wakeup(nullptr);
    };
    EXPECT_TRUE(table->invoke_handler(inv));
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return reply;
  }
  void note(const std::string& path, const std::string& body) {
    fs::create_directories((root / path).parent_path());
    ASSERT_TRUE(zq::write_file_atomic(root / path, "---\n{}\n---\n\n" + body));
  }
  void answer(std::optional<fs::path> p) {
    std::lock_guard l(shell.list.lock);
    shell.list.answers.push_back(std::move(p));
  }
  fs::path root;
};

TEST_F(BooksCommands, ArgumentsAndTheBookFile) {
  fs::create_directories(root / "03-projects/novel");
  Json b = ok("set_book", {{"folder", "03-projects/novel"}, {"title", " T "}, {"author", "A"}, {"targetWords", 0}});
  EXPECT_EQ(b["target_words"], Json(nullptr));
  EXPECT_EQ(b["title"], "T");
  EXPECT_EQ(file(root / "03-projects/novel/.book.json"),
            "{\n  \"title\": \"T\",\n  \"author\": \"A\",\n  \"order\": [],\n  \"target_words\": null\n}\n");
  EXPECT_EQ(ok("set_book", {{"folder", "03-projects/novel"}, {"title", "T"}, {"author", ""}})["target_words"], Json(nullptr));
  EXPECT_EQ(ok("set_book", {{"folder", "03-projects/novel"}, {"title", "T"}, {"author", ""}, {"targetWords", 4294967295u}})
                ["target_words"],
            4294967295u);
  for (Json bad : {Json(4294967296ull), Json(-1), Json(1.5), Json("5")})
    EXPECT_TRUE(code("set_book", {{"folder", "03-projects/novel"}, {"title", "T"}, {"author", ""}, {"targetWords", bad}})
                    .starts_with("argument"))
        << bad.dump();
  EXPECT_TRUE(code("set_book_align", {{"folder", "03-projects/novel"}, {"align", "center"}}).starts_with("argument"));
  EXPECT_EQ(ok("set_book_heading_align", {{"folder", "03-projects/novel"}, {"headingAlign", "center"}})["heading_align"],
            "center");
  EXPECT_TRUE(code("set_book_heading_align", {{"folder", "03-projects/novel"}, {"headingAlign", "justify"}})
                  .starts_with("argument"));
  EXPECT_EQ(ok("set_book_align", {{"folder", "03-projects/novel"}, {"align", "justify"}})["align"], "justify");
  EXPECT_EQ(code("unset_book", {{"folder", "../.."}}), "err.vault.outside");
  EXPECT_EQ(code("read_book", {{"folder", "03-projects/none"}}), "err.book.none");

  note("03-projects/novel/b.md", "b words");
  note("03-projects/novel/a.md", "a");
  note("03-projects/novel/c.md", "one/two|three — four–five");
  Json o = ok("order_chapters", {{"folder", "03-projects/novel"}, {"paths", {"03-projects/novel/c.md", "gone.md"}}});
  std::vector<std::string> titles;
  for (const auto& c : o["chapters"]) titles.push_back(c["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(o["chapters"][0]["words"], 5);
  EXPECT_EQ(o["words"], 5 + 1 + 2);
  EXPECT_EQ(ok("list_books"), Json({"03-projects/novel"}));
  EXPECT_TRUE(ok("book_html", {{"folder", "03-projects/novel"}}).get<std::string>().starts_with("<header class=\"book-cover\">"));
  EXPECT_EQ(ok("unset_book", {{"folder", "03-projects/novel"}}), Json(nullptr));
  EXPECT_EQ(ok("read_book", {{"folder", "03-projects/novel"}}), Json(nullptr));
  EXPECT_EQ(ok("list_books"), Json::array());
  EXPECT_EQ(code("order_chapters", {{"folder", "03-projects/novel"}, {"paths", Json::array()}}), "err.book.none");
}

TEST_F(BooksCommands, AStoredOrderIsReadUpToItsLimitAndNamesOnlyTheFolder) {
  fs::create_directories(root / "03-projects/novel");
  note("03-projects/novel/a.md", "a");
  note("03-projects/novel/b.md", "b b");
  note("02-notes/victim.md", "not a chapter");
  // A name may stand in the order again and again; entries past the limit are not read.
  Json order = Json::array();
  for (std::size_t i = 0; i < zq::BOOK_ORDER_LIMIT + 100; ++i) order.push_back(i % 2 ? "b.md" : "a.md");
  ASSERT_TRUE(zq::write_file_atomic(root / "03-projects/novel/.book.json",
                                    Json{{"title", "Novel"}, {"author", ""}, {"order", order}}.dump()));
  Json b = ok("read_book", {{"folder", "03-projects/novel"}});
  ASSERT_EQ(b["chapters"].size(), zq::BOOK_ORDER_LIMIT);
  EXPECT_EQ(b["chapters"][0]["title"], "a");
  EXPECT_EQ(b["chapters"][1], (Json{{"path", "03-projects/novel/b.md"}, {"title", "b"}, {"words", 2}}));
  EXPECT_EQ(b["words"], zq::BOOK_ORDER_LIMIT / 2 * 3);
  // An entry that leads out of the folder makes the file read as a damaged one: the default book.
  ASSERT_TRUE(zq::write_file_atomic(root / "03-projects/novel/.book.json",
                                    R"({"title": "Novel", "order": ["b.md", "../../02-notes/victim.md"]})"));
  b = ok("read_book", {{"folder", "03-projects/novel"}});
  EXPECT_EQ(b["title"], "novel");
  EXPECT_EQ(b["chapters"].size(), 2u);
  EXPECT_EQ(b["chapters"][0]["title"], "a");
}

TEST_F(BooksCommands, SuggestedNamesAndCancelledDialogs) {
  EXPECT_EQ(book_export_source("A/B: C"), "A B  C.md");
  EXPECT_EQ(book_export_source("Vol. 2"), "Vol. 2.md");
  fs::create_directories(root / "bk");
  ok("set_book", {{"folder", "bk"}, {"title", "A/B: C"}, {"author", ""}});
  note("bk/one.md", "text");
  // Cancelled: null and nothing written; the title is the same for every format.
  for (const char* kind : {"pdf", "word", "epub", "Word", "docx"})
    EXPECT_EQ(ok("export_book", {{"folder", "bk"}, {"kind", kind}}), Json(nullptr)) << kind;
  EXPECT_EQ(ok("export_word", {{"path", "bk/one.md"}}), Json(nullptr));
  EXPECT_EQ(ok("export_pdf", {{"path", ""}}), Json(nullptr));  // no name: no dialog
  {
    std::lock_guard l(shell.list.lock);
    EXPECT_EQ(shell.list.titles.size(), 6u);
    for (const auto& t : shell.list.titles) EXPECT_EQ(t, zq::i18n::translate("native.dialog.export"));
  }
  fs::create_directories(root / "plain");
  EXPECT_EQ(code("export_book", {{"folder", "plain"}, {"kind", "pdf"}}), "err.book.none");
  std::lock_guard l(shell.list.lock);
  EXPECT_EQ(shell.list.titles.size(), 6u);  // refused before any dialog
}

TEST_F(BooksCommands, WordAndEpubFilesAndFailures) {
  fs::create_directories(root / "bk");
  ok("set_book", {{"folder", "bk"}, {"title", "Book"}, {"author", "Me"}});
  note("bk/one.md", "# One\n\nBangla: বাংলা।\n");
  const fs::path out = base / "book.epub";
  answer(out);
  EXPECT_EQ(ok("export_book", {{"folder", "bk"}, {"kind", "Word"}}), out.string());  // "Word" is an EPUB
  EXPECT_EQ(file(out).substr(30, 28), "mimetypeapplication/epub+zip");
  const fs::path docx = base / "note.docx";
  answer(docx);
  EXPECT_EQ(ok("export_word", {{"path", "bk/one.md"}}), docx.string());
  EXPECT_EQ(file(docx).substr(0, 2), "PK");
  answer("file://" + (base / "book%20two.docx").string());
  EXPECT_EQ(ok("export_book", {{"folder", "bk"}, {"kind", "word"}}), (base / "book two.docx").string());
  answer(base / "missing/folder/x.docx");
  EXPECT_EQ(code("export_word", {{"path", "bk/one.md"}}), "err.export.failed");
  EXPECT_FALSE(fs::exists(base / "missing"));
}

TEST_F(BooksCommands, PdfOfANoteAndOfABook) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under tools/test-env)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  note("02-notes/Plan.md", "# Heading\n\nবাংলা and words\n");
  const fs::path pdf = base / "Plan.pdf";
  answer(pdf);
  auto r = call_turning("export_pdf", {{"path", "02-notes/Plan.md"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, pdf.string());
  std::string info;
  {
    FILE* p = popen(("pdfinfo '" + pdf.string() + "'").c_str(), "r");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) info.append(buf, n);
    pclose(p);
  }
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
  answer(base / "missing/x.pdf");
  r = call_turning("export_pdf", {{"path", "02-notes/Plan.md"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "err.export.failed");
  EXPECT_FALSE(fs::exists(base / "missing"));

  fs::create_directories(root / "bk");
  ok("set_book", {{"folder", "bk"}, {"title", "Book"}, {"author", ""}});
  note("bk/one.md", "one");
  note("bk/two.md", "two");
  const fs::path book = base / "Book.pdf";
  answer(book);
  r = call_turning("export_book", {{"folder", "bk"}, {"kind", "pdf"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  std::string pages;
  {
    FILE* p = popen(("pdfinfo '" + book.string() + "' | grep Pages").c_str(), "r");
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) pages.append(buf, n);
    pclose(p);
  }
  EXPECT_NE(pages.find("3"), std::string::npos) << pages;  // the cover and one page per chapter
}

}  // namespace
