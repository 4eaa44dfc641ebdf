// Reading scan files into pages, on pictures and PDFs the build drew (make_fixtures.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "zq/base/json.h"
#include "zq/base/shared_library.h"
#include "zq/ocr/read.h"

namespace zq::ocr {
namespace {
namespace fs = std::filesystem;

const fs::path FIX = ZARNI_OCR_FIXTURES;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zq-ocr-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// What one callback received: the page's index from 0, the page count of the file, and the page
// itself.
struct Seen {
  std::uint32_t index, count;
  ScanPage page;
};

// Reads a file, keeping every page; `answer` decides the callback's answer per index.
Status read_all(const fs::path& p, std::vector<Seen>& seen,
                std::function<Result<bool>(std::uint32_t)> answer = [](std::uint32_t) { return true; }) {
  // The page is stored before the answer is given, so a page whose answer is false or an error is
  // still in the list. The counts expected in the tests below include it.
  return read_scan_file(p, [&](std::uint32_t i, std::uint32_t n, ScanPage page) -> Result<bool> {
    seen.push_back({i, n, std::move(page)});
    return answer(i);
  });
}

// Dereferences the result without a check, so it is only for files that can be read.
std::string bytes_of(const fs::path& p) { return *read_file(p); }

TEST(ScanFileKind, ByExtensionInAnyCase) {
  struct Case {
    const char* path;
    std::optional<std::string> kind;
  };
  // Only the last extension of the last path part counts, in lower case: "x.pdf.bak" and
  // "dir.png/file" have no kind. "jpeg" and "jpg" stay distinct here.
  const Case cases[] = {{"Page.JPEG", "jpeg"}, {"scan.Pdf", "pdf"}, {"a/b.png", "png"}, {"x.jpg", "jpg"},
                        {"notes.txt", std::nullopt}, {"noext", std::nullopt}, {"dir.png/file", std::nullopt},
                        {"x.gif", std::nullopt}, {"x.pdf.bak", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(scan_file_kind(c.path), c.kind) << c.path;
}

TEST(ScanFileKind, PdfScaleCapsTheLongestSide) {
  // Ordinary pages get the full scale. A side of 2000 points is held to 4200 pixels, 2000 x 2.1,
  // whether it is the width or the height. A tiny page is not enlarged beyond the maximum.
  EXPECT_FLOAT_EQ(pdf_page_scale(595.28, 841.89), PDF_MAX_SCALE);
  EXPECT_FLOAT_EQ(pdf_page_scale(612, 792), PDF_MAX_SCALE);
  EXPECT_FLOAT_EQ(pdf_page_scale(2000, 1000), 2.1f);
  EXPECT_FLOAT_EQ(pdf_page_scale(1000, 2000), 2.1f);
  EXPECT_FLOAT_EQ(pdf_page_scale(0.5, 0.5), PDF_MAX_SCALE);
}

TEST(ReadScanFile, PicturesAreDecodedByContentAndStoredUnchanged) {
  TempDir d;
  fs::copy_file(FIX / "en.jpg", d.path / "Page.JPEG");
  // The stored extension follows the file's name and not its content, with "jpeg" shortened to
  // "jpg". Only the first pair spells out its type; the braced ones after it are built to match.
  for (auto [file, ext] : {std::pair{d.path / "Page.JPEG", "jpg"}, {FIX / "png-inside.jpg", "jpg"}, {FIX / "en.png", "png"}}) {
    std::vector<Seen> seen;
    ASSERT_TRUE(read_all(file, seen)) << file;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].index, 0u);
    EXPECT_EQ(seen[0].count, 1u);
    const ScanPage& p = seen[0].page;
    EXPECT_EQ(p.extension, ext);
    // The picture must be the file's own bytes, not a new encoding of the decoded pixels.
    EXPECT_EQ(std::string(p.picture.begin(), p.picture.end()), bytes_of(file));
    EXPECT_EQ(p.width, 1221u);
    EXPECT_EQ(p.height, 367u);
    // One byte for each pixel with no padding between rows. It must hold before the first pixel is
    // read and the darkest one is searched for.
    ASSERT_EQ(p.grey.size(), std::size_t(p.width) * p.height);
    // Black text on white: the corner is white and some pixels are dark.
    EXPECT_GT(p.grey[0], 240);
    EXPECT_LT(*std::min_element(p.grey.begin(), p.grey.end()), 60);
  }
}

TEST(ReadScanFile, FailuresNameTheFile) {
  TempDir d;
  std::ofstream(d.path / "noext") << "x";
  fs::copy_file(FIX / "damaged.pdf", d.path / "Broken.PDF");
  std::ofstream(d.path / "text.png") << "not a picture";
  struct Case {
    fs::path path;
    std::string code, name;
  };
  // An extension that is not known gives "unsupported" even though "noext" exists. With a known
  // extension, a damaged, false or absent file gives "unreadable". The name is the last path part
  // with its case kept, never the folder.
  const Case cases[] = {
      {FIX / "notes.txt", "err.scan.unsupported", "notes.txt"},
      {d.path / "noext", "err.scan.unsupported", "noext"},
      {d.path / "Broken.PDF", "err.scan.unreadable", "Broken.PDF"},
      {d.path / "text.png", "err.scan.unreadable", "text.png"},
      {d.path / "gone.jpg", "err.scan.unreadable", "gone.jpg"},
  };
  for (const auto& c : cases) {
    std::vector<Seen> seen;
    auto r = read_all(c.path, seen);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), AppError(c.code).set_param("name", c.name)) << c.path;
    EXPECT_TRUE(seen.empty());
  }
}

// A JPEG whose frame header declares 60000 x 60000 pixels (3.6 gigapixels) is refused from its
// header: decoding it would first allocate gigabytes.
TEST(ReadScanFile, HugeDeclaredPictureIsRefusedUnread) {
  std::string jpg = bytes_of(FIX / "en.jpg");
  std::size_t sof = std::string::npos;
  // Starts after the two bytes that open every JPEG and looks for the baseline (c0) or progressive
  // (c2) frame marker. The loop bound keeps the eight bytes after the marker, the last of them
  // changed below, inside the string.
  for (std::size_t i = 2; i + 9 < jpg.size(); ++i)
    if (std::uint8_t(jpg[i]) == 0xff && (std::uint8_t(jpg[i + 1]) == 0xc0 || std::uint8_t(jpg[i + 1]) == 0xc2)) {
      sof = i;
      break;
    }
  ASSERT_NE(sof, std::string::npos);
  // After the marker come two bytes of length and one of precision, so the height is at offset 5
  // and the width at 7. 60000 is 0xea60, written as ea and then 60.
  for (std::size_t k : {sof + 5, sof + 7}) {  // height, then width, big-endian
    jpg[k] = char(60000 >> 8);
    jpg[k + 1] = char(60000 & 0xff);
  }
  TempDir d;
  // Binary mode keeps the bytes as they are.
  std::ofstream(d.path / "huge.jpg", std::ios::binary) << jpg;
  std::vector<Seen> seen;
  auto r = read_all(d.path / "huge.jpg", seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError("err.scan.unreadable").set_param("name", "huge.jpg"));
}

TEST(ReadScanFile, PdfPageIsDrawnGreyAtThreeHundredDpi) {
  std::vector<Seen> seen;
  ASSERT_TRUE(read_all(FIX / "a4.pdf", seen));
  ASSERT_EQ(seen.size(), 1u);
  const ScanPage& p = seen[0].page;
  // A4 is about 595.28 by 841.89 points, and 300/72 pixels for each point gives 2480.3 by 3507.9.
  // The tolerance leaves room for rounding.
  EXPECT_NEAR(double(p.width), 2480, 2);
  EXPECT_NEAR(double(p.height), 3508, 2);
  EXPECT_EQ(p.extension, "png");
  // A PNG opens with 8 signature bytes, then 8 for the length and name of the header chunk, then 4
  // each for width and height. That puts the bit depth at byte 24 and the colour type at 25, so
  // there must be more than 26 bytes before they are read.
  ASSERT_GT(p.picture.size(), 26u);
  EXPECT_EQ(std::string(p.picture.begin() + 1, p.picture.begin() + 4), "PNG");
  EXPECT_EQ(p.picture[24], 8);  // bit depth
  EXPECT_EQ(p.picture[25], 0);  // colour type: grey
  auto back = decode_picture(p.picture);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, p.width);
  // PNG is lossless, so decoding the stored picture must give the very pixels that are handed to
  // the engine.
  EXPECT_EQ(back->grey, p.grey);
  EXPECT_EQ(p.grey[p.grey.size() / 2], 255);  // the white page
}

TEST(ReadScanFile, CallbackDecidesHowFarAPdfIsDrawn) {
  std::vector<Seen> seen;
  // Answering false ends the reading without an error: one page of fifty is handed over and the
  // result is still a success.
  ASSERT_TRUE(read_all(FIX / "fifty.pdf", seen, [](std::uint32_t) { return false; }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].count, 50u);

  seen.clear();
  // An error from the callback also ends the reading, but comes back unchanged as the result. It
  // is raised at index 2, so pages 0, 1 and 2 have been seen.
  auto r = read_all(FIX / "five.pdf", seen, [](std::uint32_t i) -> Result<bool> {
    if (i == 2) return std::unexpected(AppError("err.test.stop"));
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError("err.test.stop"));
  ASSERT_EQ(seen.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].index, i);
    EXPECT_EQ(seen[i].count, 5u);
  }

  seen.clear();
  // A PDF without pages is a success with no callback, not an unreadable file.
  ASSERT_TRUE(read_all(FIX / "nopages.pdf", seen));
  EXPECT_TRUE(seen.empty());
}

// The page drawer is opened beside the running program first. A copy of this test program with
// an empty file of that name beside it has the engine hidden: a good PDF then fails naming the
// missing engine, not the file (no "err.scan.unreadable" that would send the user to the file).
TEST(ReadScanFile, AMissingPageDrawerIsNamedAsAMissingEngine) {
  // The test runs in two roles. With the variable set it is the copied program and checks the
  // failure; without it, it makes the copy and starts it.
  if (std::getenv("ZARNI_TEST_PDF_ENGINE_HIDDEN")) {
    std::vector<Seen> seen;
    auto r = read_all(FIX / "a4.pdf", seen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "err.scan.read");
    const std::string* found = r.error().param("reason");
    const std::string reason = found ? *found : "";
    EXPECT_TRUE(reason.starts_with(std::string(ENGINE_MISSING) + ": ")) << reason;
    EXPECT_NE(reason.find("libzq-pdf-pages.so"), std::string::npos) << reason;
    EXPECT_TRUE(seen.empty());
    return;
  }
  TempDir d;
  std::error_code ec;
  // On Linux this link leads to the running program, whichever folder it was started from.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  fs::copy_file(self, d.path / "reader", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::ofstream(d.path / "libzq-pdf-pages.so").flush();
  // The variable sends the copy into the branch above, so it does not copy itself again, and the
  // filter keeps it to this one test. The quotes allow blanks in the temporary path, and the
  // output goes to a file so that a failure can be shown.
  const std::string command = "ZARNI_TEST_PDF_ENGINE_HIDDEN=1 '" + (d.path / "reader").string() +
                              "' --gtest_filter=ReadScanFile.AMissingPageDrawerIsNamedAsAMissingEngine >'" +
                              (d.path / "out.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << bytes_of(d.path / "out.txt");
  // The exit status alone is not enough: a filter that matches no test can also end with 0, so the
  // report must say that one test passed.
  EXPECT_NE(bytes_of(d.path / "out.txt").find("[  PASSED  ] 1 test"), std::string::npos) << bytes_of(d.path / "out.txt");
}

}  // namespace
}  // namespace zq::ocr
