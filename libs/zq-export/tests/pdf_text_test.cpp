// Giving printed runs their text back, on PDFs WebKitGTK prints under the test display: a page whose
// Bengali comes from CSS (so the document's words cannot explain it and the print keeps the
// printer's own text) is given its text from words passed in, looks the same to pdftoppm
// afterwards, and is left byte for byte as it was when the words do not explain it, when it was
// given its text already, when it holds English only, or when the file is no PDF at all.
#include <glib.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "zq/export/pdf.h"
#include "support/printing.h"
#include "zq/platform/print_pdf.h"

namespace zq::book {
namespace {

namespace fs = std::filesystem;
using zq::platform::print_html_to_pdf;

using zq::platform::testing_support::on_worker;
using zq::platform::testing_support::run;

std::string bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string text_of(const fs::path& pdf) {
  std::string t = run("pdftotext -enc UTF-8 '" + pdf.string() + "' -");
  std::erase_if(t, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
  return t;
}

TEST(PdfText, RunsGetTheDocumentsWordsAndLookTheSame) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under tools/test-env)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const fs::path dir = fs::path(testing::TempDir()) / ("pdf-text-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // «আমাদের স্বাধীনতা» in regular and bold (which the printer draws through Type 3 fonts).
  const std::string css =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>"
      "p::before { content: \"\\0986\\09AE\\09BE\\09A6\\09C7\\09B0  "
      "\\09B8\\09CD\\09AC\\09BE\\09A7\\09C0\\09A8\\09A4\\09BE\"; }"
      "</style></head><body><p></p><p><b></b></p><h1>Plain heading</h1></body></html>";
  const fs::path raw = dir / "raw.pdf", fixed = dir / "fixed.pdf";
  auto r = on_worker([&] { return print_html_to_pdf(css, "file://" + dir.string() + "/", raw); });
  ASSERT_TRUE(r) << r.error();
  const std::string printed = bytes(raw);
  EXPECT_NE(text_of(raw), "আমাদেরস্বাধীনতাআমাদেরস্বাধীনতাPlainheading");

  fs::copy_file(raw, fixed);
  EXPECT_TRUE(restore_pdf_text(fixed, "<p>আমাদের স্বাধীনতা</p>"));
  EXPECT_EQ(text_of(fixed), "আমাদেরস্বাধীনতাআমাদেরস্বাধীনতাPlainheading");
  const std::string once = bytes(fixed);
  EXPECT_FALSE(restore_pdf_text(fixed, "<p>আমাদের স্বাধীনতা</p>"));  // runs given their text keep it
  EXPECT_EQ(bytes(fixed), once);
  ASSERT_EQ(std::system(("pdftoppm -r 50 -png '" + raw.string() + "' '" + (dir / "raw").string() +
                         "' && pdftoppm -r 50 -png '" + fixed.string() + "' '" + (dir / "fixed").string() + "'")
                            .c_str()),
            0);
  EXPECT_EQ(
      run("compare -metric AE '" + (dir / "raw-1.png").string() + "' '" + (dir / "fixed-1.png").string() + "' null:"),
      "0 (0)");

  // Words that share no glyph with the page explain nothing; an English page reads right already
  // (its ligatures read as their compatibility forms, ﬃ for ffi).
  EXPECT_FALSE(restore_pdf_text(raw, "<p>ঔ</p>"));
  EXPECT_EQ(bytes(raw), printed);
  const fs::path english = dir / "english.pdf";
  const std::string plain =
      "<!DOCTYPE html><html><body><h1>Printed heading</h1><p>office fluffy words</p></body></html>";
  ASSERT_TRUE(on_worker([&] { return print_html_to_pdf(plain, "file://" + dir.string() + "/", english); }));
  const std::string english_bytes = bytes(english);
  EXPECT_FALSE(restore_pdf_text(english, plain));
  EXPECT_EQ(bytes(english), english_bytes);

  const fs::path junk = dir / "junk.pdf";
  { std::ofstream(junk) << "%PDF-1.4 not really"; }
  EXPECT_FALSE(restore_pdf_text(junk, "<p>আমার</p>"));
  EXPECT_EQ(bytes(junk), "%PDF-1.4 not really");
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 6u);  // the three PDFs, the junk and the two pictures: no temp file stays
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zq::book
