// The book and export commands through the real dispatcher on a real vault: argument refusals,
// the exact book file, chapter order, the save dialog's suggestions, files written by the exports
// and read back (libzip), a PDF printed by WebKitGTK under the test display (pdfinfo), and what
// a cancelled dialog or a missing folder leaves behind; the text of Bengali PDFs read back with
// pdftotext.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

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
  // What a PDF's text reads as, white space left out (line breaks fall where the page width puts them).
  static std::string pdf_text(const fs::path& pdf) {
    std::string text;
    FILE* p = popen(("pdftotext -enc UTF-8 '" + pdf.string() + "' -").c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    if (p) pclose(p);
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\f' || c == '\t'; });
    return text;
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

TEST_F(BooksCommands, NothingOutsideTheVaultIsReadWrittenOrRemovedAsABook) {
  // Outside the vault: a folder with a book file, and a lone book file.
  const fs::path outside = base / "outside";
  const std::string outside_book = "{\"title\": \"Outside\", \"author\": \"Someone\"}";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "folder" / ".book.json") << outside_book;
  std::ofstream(outside / "folder" / "secret.md") << "---\n{}\n---\n\nsecret";
  std::ofstream(outside / ".book.json") << outside_book;
  // In the vault: a book folder that is a link out, one that is a link to a folder of the vault
  // (followed as before), a book file that is a link out and one that is a named pipe.
  fs::create_directories(root / "books");
  fs::create_directory_symlink(outside / "folder", root / "books/linked");
  note("02-notes/real/one.md", "one two");
  ok("set_book", {{"folder", "02-notes/real"}, {"title", "Real"}, {"author", ""}});
  fs::create_directory_symlink(root / "02-notes/real", root / "books/inner");
  fs::create_directories(root / "books/file-out");
  fs::create_symlink(outside / ".book.json", root / "books/file-out/.book.json");
  fs::create_directories(root / "books/pipe");
  ASSERT_EQ(::mkfifo((root / "books/pipe/.book.json").c_str(), 0600), 0);

  for (const char* command : {"read_book", "unset_book"})
    EXPECT_EQ(code(command, {{"folder", "books/linked"}}), "err.vault.outside") << command;
  EXPECT_EQ(code("set_book", {{"folder", "books/linked"}, {"title", "T"}, {"author", ""}}), "err.vault.outside");
  EXPECT_EQ(code("set_book_align", {{"folder", "books/linked"}, {"align", "justify"}}), "err.vault.outside");
  EXPECT_EQ(code("order_chapters", {{"folder", "books/linked"}, {"paths", {"secret.md"}}}), "err.vault.outside");
  EXPECT_EQ(code("book_html", {{"folder", "books/linked"}}), "err.vault.outside");
  EXPECT_EQ(file(outside / "folder" / ".book.json"), outside_book);

  // The link inside the vault is followed: the same book under another path.
  Json inner = ok("read_book", {{"folder", "books/inner"}});
  EXPECT_EQ(inner["title"], "Real");
  EXPECT_EQ(inner["words"], 2);

  // A book file that is no file of its folder is no book; a new one replaces the link itself.
  for (const char* folder : {"books/file-out", "books/pipe"})
    EXPECT_EQ(ok("read_book", {{"folder", folder}}), Json(nullptr)) << folder;
  EXPECT_EQ(ok("set_book", {{"folder", "books/file-out"}, {"title", "Mine"}, {"author", ""}})["title"], "Mine");
  EXPECT_FALSE(fs::is_symlink(root / "books/file-out/.book.json"));
  EXPECT_EQ(file(outside / ".book.json"), outside_book);

  // The real book once (under whichever of its two paths is met first), the replaced one, and
  // neither the folder outside nor the pipe.
  std::vector<std::string> listed = ok("list_books");
  ASSERT_EQ(listed.size(), 2u) << Json(listed).dump();
  EXPECT_TRUE(listed[0] == "02-notes/real" || listed[0] == "books/inner") << listed[0];
  EXPECT_EQ(listed[1], "books/file-out");
  EXPECT_TRUE(fs::exists(outside / "folder" / ".book.json"));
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
  // A temp file that a killed export left in the folder goes at the next export there; another
  // file that only looks like one stays.
  std::ofstream(base / ".zq-00000000abcd.tmp") << "left by a killed export";
  std::ofstream(base / ".zq-00000000abcd.tmp.keep") << "not ours";
  answer(out);
  EXPECT_EQ(ok("export_book", {{"folder", "bk"}, {"kind", "Word"}}), out.string());  // "Word" is an EPUB
  EXPECT_FALSE(fs::exists(base / ".zq-00000000abcd.tmp"));
  EXPECT_TRUE(fs::exists(base / ".zq-00000000abcd.tmp.keep"));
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

// Target names of 250 bytes (the file system takes 255): every export writes through a temp file
// whose short name fits beside them, and leaves nothing else behind.
TEST_F(BooksCommands, ExportsToANameOf250Bytes) {
  fs::create_directories(root / "bk");
  ok("set_book", {{"folder", "bk"}, {"title", "Book"}, {"author", ""}});
  note("bk/one.md", "বাংলা words");
  const fs::path out = base / "out";
  fs::create_directories(out);
  std::vector<std::pair<std::string, std::string>> kinds = {{"epub", "epub"}, {"word", "docx"}};
  const bool display = std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr);
  if (display) kinds.emplace_back("pdf", "pdf");
  for (const auto& [kind, ext] : kinds) {
    const fs::path target = out / (std::string(249 - ext.size(), 'n') + "." + ext);
    ASSERT_EQ(target.filename().string().size(), 250u);
    answer(target);
    auto r = call_turning("export_book", {{"folder", "bk"}, {"kind", kind}});
    ASSERT_TRUE(r.ok) << kind << " " << r.value.dump();
    EXPECT_EQ(r.value, target.string());
    EXPECT_GT(fs::file_size(target), 0u) << kind;
  }
  if (display) {
    const fs::path note_pdf = out / (std::string(246, 'p') + ".pdf");
    answer(note_pdf);
    auto r = call_turning("export_pdf", {{"path", "bk/one.md"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(file(note_pdf).substr(0, 5), "%PDF-");
  }
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(out)) files += e.is_regular_file();
  EXPECT_EQ(files, display ? 4u : 2u);
}

// Quotes opened 100,000 deep on one line, and 50,000 emphasis marks on each side of the words.
std::string deep_quotes() { return std::string(100000, '>') + " quoted words\n"; }
std::string deep_emphasis() { return std::string(50000, '*') + "strong words" + std::string(50000, '*') + "\n"; }

TEST_F(BooksCommands, DeeplyNestedChaptersAreShownCountedAndExported) {
  fs::create_directories(root / "bk");
  ok("set_book", {{"folder", "bk"}, {"title", "Deep"}, {"author", ""}});
  note("bk/a.md", deep_quotes());
  note("bk/b.md", deep_emphasis());
  EXPECT_EQ(ok("read_book", {{"folder", "bk"}})["words"], 4);
  const std::string html = ok("book_html", {{"folder", "bk"}}).get<std::string>();
  EXPECT_NE(html.find("<p>quoted words</p>"), std::string::npos);
  EXPECT_NE(html.find("strong words</strong>"), std::string::npos);
  for (const char* kind : {"epub", "word"}) {
    const fs::path out = base / (std::string("deep.") + kind);
    answer(out);
    EXPECT_EQ(ok("export_book", {{"folder", "bk"}, {"kind", kind}}), out.string()) << kind;
    EXPECT_EQ(file(out).substr(0, 2), "PK") << kind;
  }
  const fs::path docx = base / "note.docx";
  answer(docx);
  EXPECT_EQ(ok("export_word", {{"path", "bk/a.md"}}), docx.string());
  EXPECT_EQ(file(docx).substr(0, 2), "PK");
}

TEST_F(BooksCommands, PdfOfADeeplyNestedBook) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under tools/test-env)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  fs::create_directories(root / "bk");
  ok("set_book", {{"folder", "bk"}, {"title", "Deep"}, {"author", ""}});
  note("bk/a.md", deep_quotes());
  note("bk/b.md", deep_emphasis());
  const fs::path pdf = base / "Deep.pdf";
  answer(pdf);
  auto r = call_turning("export_book", {{"folder", "bk"}, {"kind", "pdf"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(file(pdf).substr(0, 5), "%PDF-");
}

// Copying from and searching in a Bengali PDF gives back its words: conjuncts (স্ব, ক্ষ, ন্দ্র, জ্ঞ),
// vowel signs drawn before their consonant (ে, ৈ) or around it (ো, ৌ), bold and italic runs, justified
// lines and English beside them.
TEST_F(BooksCommands, BengaliPdfsReadBackAsTheirText) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under tools/test-env)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  note("02-notes/স্বাধীনতা.md",
       "# আমাদের দেশের স্বাধীনতা সংগ্রাম\n\n"
       "বাংলাদেশের মুক্তিযুদ্ধ ১৯৭১ সালে সংঘটিত হয়েছিল। এই যুদ্ধে লক্ষ লক্ষ মানুষ প্রাণ দিয়েছিলেন, এবং "
       "**স্বাধীনতার** জন্য তাঁদের ত্যাগ আমরা কখনো ভুলব না। কৌশল, ক্ষমতা, জ্ঞান, উজ্জ্বল, রাষ্ট্র, শ্রদ্ধা, "
       "নৈতিক — *সবই আমাদের ভাষার অংশ।* English words in the note too.\n");
  const fs::path pdf = base / "note.pdf";
  answer(pdf);
  auto r = call_turning("export_pdf", {{"path", "02-notes/স্বাধীনতা.md"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(pdf_text(pdf),
            "স্বাধীনতা"
            "আমাদেরদেশেরস্বাধীনতাসংগ্রাম"
            "বাংলাদেশেরমুক্তিযুদ্ধ১৯৭১সালেসংঘটিতহয়েছিল।এইযুদ্ধেলক্ষলক্ষমানুষপ্রাণদিয়েছিলেন,এবংস্বাধীনতারজন্যতাঁদের"
            "ত্যাগআমরাকখনোভুলবনা।কৌশল,ক্ষমতা,জ্ঞান,উজ্জ্বল,রাষ্ট্র,শ্রদ্ধা,নৈতিক—সবইআমাদেরভাষারঅংশ।English"
            "wordsinthenotetoo.");

  fs::create_directories(root / "bk");
  ok("set_book", {{"folder", "bk"}, {"title", "আমাদের কথা"}, {"author", "রবীন্দ্রনাথ ঠাকুর"}});
  ok("set_book_align", {{"folder", "bk"}, {"align", "justify"}});
  note("bk/প্রথম.md",
       "রবীন্দ্রনাথ ঠাকুর লিখেছিলেন “আমার সোনার বাংলা, আমি তোমায় ভালোবাসি”। চিরদিন তোমার আকাশ, তোমার বাতাস, "
       "আমার প্রাণে বাজায় বাঁশি। ও মা, ফাগুনে তোর আমের বনে ঘ্রাণে পাগল করে।\n\n"
       "> কর্মসূচি ও পরিকল্পনা\n");
  note("bk/দ্বিতীয়.md", "- অর্থনৈতিক উন্নয়ন\n- শিক্ষা ও স্বাস্থ্য\n- বৌদ্ধ ঐতিহ্য\n");
  ok("order_chapters", {{"folder", "bk"}, {"paths", {"bk/প্রথম.md", "bk/দ্বিতীয়.md"}}});
  const fs::path book = base / "book.pdf";
  answer(book);
  r = call_turning("export_book", {{"folder", "bk"}, {"kind", "pdf"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(pdf_text(book),
            "আমাদেরকথা"
            "রবীন্দ্রনাথঠাকুর"
            "প্রথম"
            "রবীন্দ্রনাথঠাকুরলিখেছিলেন“আমারসোনারবাংলা,আমিতোমায়ভালোবাসি”।চিরদিনতোমারআকাশ,তোমারবাতাস,"
            "আমারপ্রাণেবাজায়বাঁশি।ওমা,ফাগুনেতোরআমেরবনেঘ্রাণেপাগলকরে।"
            "কর্মসূচিওপরিকল্পনা"
            "দ্বিতীয়"
            "অর্থনৈতিকউন্নয়নশিক্ষাওস্বাস্থ্যবৌদ্ধঐতিহ্য");
}

}  // namespace
