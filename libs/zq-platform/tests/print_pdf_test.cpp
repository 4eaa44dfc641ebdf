// Printing HTML to PDF from a worker thread while the main loop runs, as the export commands do:
// an A4 page read back with pdfinfo and pdftotext, a picture from a file address, and a missing
// folder that answers the fixed text and leaves nothing.
#include "zq/platform/print_pdf.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/printing.h"

namespace zq::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::on_worker;
using testing_support::run;

TEST(PrintPdf, A4FromAWorkerAndAMissingFolder) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under tools/test-env)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const fs::path dir = fs::path(testing::TempDir()) / ("print-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(std::system(("convert -size 40x30 xc:#cc3333 '" + (dir / "pic.png").string() + "'").c_str()), 0);
  const fs::path out = dir / "out.pdf";
  {
    std::ofstream old(out);
    old << "old";
  }
  const std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><h1>Printed heading</h1>"
      "<p>বাংলা text</p><img src=\"pic.png\"><script>document.body.append('script ran')</script></body></html>";
  const std::string base = "file://" + dir.string() + "/";
  auto r = on_worker([&] { return print_html_to_pdf(html, base, out); });
  ASSERT_TRUE(r) << r.error();
  const std::string info = run("pdfinfo '" + out.string() + "'");
  // The PDF writer under WebKitGTK gives the A4 page in whole points.
  EXPECT_NE(info.find("595 x 842 pts (A4)"), std::string::npos) << info;
  // The text starts inside the 20 mm (56.7 pt) margin on the left and at the top.
  const std::string box = run("pdftotext -bbox '" + out.string() + "' -");
  auto at = box.find("<word xMin=\"");
  ASSERT_NE(at, std::string::npos) << box;
  double x = std::stod(box.substr(at + 12)), y = std::stod(box.substr(box.find("yMin=\"", at) + 6));
  EXPECT_GE(x, 56.0);
  EXPECT_LT(x, 80.0);
  EXPECT_GE(y, 56.0);
  const std::string text = run("pdftotext '" + out.string() + "' -");
  EXPECT_NE(text.find("Printed heading"), std::string::npos) << text;
  EXPECT_EQ(text.find("script ran"), std::string::npos);
  EXPECT_NE(run("pdfimages -list '" + out.string() + "'").find("image"), std::string::npos);

  auto missing = on_worker([&] { return print_html_to_pdf(html, base, dir / "no/such/x.pdf"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the file could not be written");
  EXPECT_FALSE(fs::exists(dir / "no"));
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // the picture and the PDF: no temp file stays
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zq::platform
