// Books and notes printed as WebKitGTK prints them for the exports (under the test display), read
// back with poppler: code lines wrap whole at the margin, the cover stands where and as large as
// the book's print layout says, and Bengali words read back whole beside emoji, hyphens and the
// zero-width joiners.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <poppler-document.h>
#include <poppler-page.h>

#include <atomic>
#include <memory>
#include <thread>

#include "export_fixture.h"
#include "support/printing.h"
#include "zq/base/text.h"
#include "zq/export/book.h"
#include "zq/export/html.h"
#include "zq/export/pdf.h"

using namespace export_test;
namespace bk = zq::book;

namespace {

using zq::platform::testing_support::on_worker;

std::string without_white_space(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n' || c == '\f' || c == '\t'; });
  return s;
}

}  // namespace

class PrintTest : public ExportTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under tools/test-env)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ExportTest::SetUp();
  }
  // The note's body printed as export_pdf prints a note.
  fs::path print_note(const std::string& body, const std::string& name = "note.pdf") {
    zq::Note n;
    n.path = "02-notes/n.md";
    n.title = "n";
    n.body = body;
    const std::string html = "<article class=\"note\"><h1>n</h1>" + bk::markdown_to_html(*vault, n, bk::file_image_source) +
                             "</article>";
    const fs::path out = base / name;
    auto r = on_worker([&] { return bk::print_pdf(bk::print_document("bn", "n", html), "file://" + root.string() + "/", out); });
    EXPECT_TRUE(r) << r.error();
    return out;
  }
  // In reading order, or (raw) in the order drawn, which keeps a hyphen that ends a line.
  static std::string pdf_text(const fs::path& pdf, bool raw = false) {
    return run(std::string("pdftotext ") + (raw ? "-raw " : "") + "-enc UTF-8 '" + pdf.string() + "' -").second;
  }
};

TEST_F(PrintTest, LongCodeLinesWrapWhole) {
  const std::vector<std::string> lines = {
      "python3 analyse.py --input measurements/2024-06-run-17.csv --columns time,voltage --plot scatter-plot.png --log",
      "    for (std::size_t i = 0; i < readings.size(); ++i) total += readings[i].voltage * readings[i].current * 0.5;",
      "https://example.org/a/very/long/address/without/any/space/in/it/that/still/has/to/show/whole/on/the/printed/page.html",
      "short line",
  };
  std::string body = "Before the code.\n\n```\n";
  for (const auto& l : lines) body += l + "\n";
  body += "```\n\nAfter the code.\n";
  const std::string text = without_white_space(pdf_text(print_note(body), true));
  for (const auto& l : lines) EXPECT_NE(text.find(without_white_space(l)), std::string::npos) << l << "\n" << text;
}

// What pdftotext gives, as words between white space: a word read in pieces or with its signs
// out of order is not among them.
TEST_F(PrintTest, BengaliWordsBesideEmojiHyphensAndJoinersReadBack) {
  const std::vector<std::string> paragraphs = {
      "PNG-তে অসমর্থিত সংখ্যক চ্যানেল আছে",
      "নতুন টুল দিয়ে হাসি 😀 আর কান্না",
      "হাসি 😀",
      "ক্\u200Cষ আর ক্ষ আলাদা আর ক্\u200Dষ নয়",
      "দুই-তিনটি বাংলা-ইংরেজি শব্দ এবং ২০২৪-এর পরিকল্পনা",
  };
  std::string body;
  for (const auto& p : paragraphs) body += p + "\n\n";
  const std::string text = pdf_text(print_note(body));
  std::vector<std::string> read;
  for (auto w : zq::split_ws(text)) read.emplace_back(w);
  for (const auto& p : paragraphs)
    for (auto w : zq::split_ws(p)) {
      if (w == "😀") continue;  // no font in the root draws it
      EXPECT_NE(std::find(read.begin(), read.end(), w), read.end()) << w << "\n" << text;
    }
}

TEST_F(PrintTest, TheCoverStartsAThirdDownWithItsTitleAndAuthorSized) {
  fs::create_directories(root / "bk");
  ASSERT_TRUE(bk::set_book(*vault, "bk", "Cover", "Author", std::nullopt));
  note("bk/one.md", "Body text of the chapter.\n");
  auto html = bk::book_html(*vault, "bk", bk::file_image_source);
  ASSERT_TRUE(html);
  const fs::path out = base / "book.pdf";
  auto r = on_worker([&] { return bk::print_pdf(bk::print_document("en", "Cover", *html), "file://" + root.string() + "/", out); });
  ASSERT_TRUE(r) << r.error();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(out.string()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->pages(), 2);
  auto size_of = [&](int page, std::string_view word) -> std::pair<double, double> {
    std::unique_ptr<poppler::page> p(doc->create_page(page));
    for (auto& box : p->text_list(poppler::page::text_list_include_font)) {
      auto utf8 = box.text().to_utf8();
      if (std::string_view(utf8.data(), utf8.size()) == word)
        return {box.get_font_size(), box.bbox().top() / p->page_rect().height()};
    }
    ADD_FAILURE() << word << " is not on page " << page;
    return {0, 0};
  };
  const auto [title, title_at] = size_of(0, "Cover");
  const auto [author, author_at] = size_of(0, "Author");
  const double body = size_of(1, "Body").first;
  // The body is at the root font size; the title 2.4 times it, the author 1.3 times.
  EXPECT_NEAR(title / body, 2.4, 0.02) << title << " " << body;
  EXPECT_NEAR(author / body, 1.3, 0.02);
  // The title's line starts 35% down the sheet (its letters a little below the line's top).
  EXPECT_GT(title_at, 0.35) << title_at;
  EXPECT_LT(title_at, 0.38);
  EXPECT_GT(author_at, title_at);
}
