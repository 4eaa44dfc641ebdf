// The OCR engine on the root's Tesseract with its Bengali and English data, and the doubtful
// words of TSV rows.
#include <gtest/gtest.h>

#include "zq/ocr/engine.h"
#include "zq/ocr/read.h"

namespace zq::ocr {
namespace {
namespace fs = std::filesystem;

// Both folders come from macros that the build must define as paths.
const fs::path FIX = ZARNI_OCR_FIXTURES;
const fs::path TESSDATA = ZARNI_TESSDATA;

// mkdtemp writes the unique name over the X's, so it needs a buffer of its own that can be
// changed. The destructor deletes the whole tree, but remove_all does not follow symbolic links,
// so language files linked into the folder survive.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zq-ocr-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The root's language files, with their own sizes.
OcrFiles root_files() {
  // Taking the sizes from the installed files keeps the tests independent of which data files the
  // root carries. file_size throws if one of them is absent.
  return {{"ben.traineddata", "", fs::file_size(TESSDATA / "ben.traineddata")},
          {"eng.traineddata", "", fs::file_size(TESSDATA / "eng.traineddata")}};
}

// Keeps the page of the last callback, which is enough for the one-picture files used here. A
// failed read is reported but does not stop the test, and an empty page comes back.
ScanPage page_of(const fs::path& p) {
  ScanPage out;
  auto r = read_scan_file(p, [&](std::uint32_t, std::uint32_t, ScanPage page) -> Result<bool> {
    out = std::move(page);
    return true;
  });
  EXPECT_TRUE(r);
  return out;
}

// Builds the twelve tab-separated columns of a word row. The box is fixed at left 100, top 50,
// width 200 and height 40; only level, confidence and text vary.
std::string row(std::string level, std::string conf, std::string text) {
  return level + "\t1\t1\t1\t1\t1\t100\t50\t200\t40\t" + conf + "\t" + text;
}

TEST(Doubts, FromTsvRows) {
  struct Case {
    std::string row;
    bool english_only;
    std::optional<std::string> word;
    int certainty;
  };
  // The limit of 70 is applied before rounding: 69.5 is a doubt whose certainty rounds to 70,
  // while 70 itself is none. Rows of another level, without a numeric confidence, with a bad box
  // or with a column missing give nothing, and neither do marks standing alone. The Bengali fix is
  // applied to the word only when the language is not English alone.
  const Case cases[] = {
      {row("5", "69.5", "hello"), true, "hello", 70},
      {row("5", "69.9", "hello"), true, "hello", 70},
      {row("5", "70", "hello"), true, std::nullopt, 0},
      {row("5", "70.0", "hello"), true, std::nullopt, 0},
      {row("5", "-1", ""), true, std::nullopt, 0},
      {row("5", " 12.4 ", "x1"), true, "x1", 12},
      {row("5", "0", "a"), true, "a", 0},
      {row("5", "10", "\u0964"), false, std::nullopt, 0},
      {row("5", "10", ","), false, std::nullopt, 0},
      {row("5", "10", "\u09F7"), false, std::nullopt, 0},
      {row("5", "10", "\u098F\u0981\u0995\u09CD\u09AF"), false, "\u0990\u0995\u09CD\u09AF", 10},
      {row("5", "10", "\u098F\u0981\u0995\u09CD\u09AF"), true, "\u098F\u0981\u0995\u09CD\u09AF", 10},
      {row("4", "10", "line"), true, std::nullopt, 0},
      {row("5", "ten", "word"), true, std::nullopt, 0},
      {"5\t1\t1\t1\t1\t1\t100\t50\t200\t40\t10", true, std::nullopt, 0},
      {"5\t1\t1\t1\t1\t1\tx\t50\t200\t40\t10\tword", true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto d = doubt_from_tsv_row(c.row, c.english_only, 1000, 500);
    // This has to stop the test on a mismatch, since the expected word is dereferenced below.
    ASSERT_EQ(d.has_value(), c.word.has_value()) << c.row;
    if (!d) continue;
    EXPECT_EQ(d->word, *c.word);
    EXPECT_EQ(d->certainty, c.certainty) << c.row;
    // The box becomes fractions of the 1000 by 500 page: 100/1000, 50/500, 200/1000 and 40/500.
    EXPECT_FLOAT_EQ(d->left, 0.1f);
    EXPECT_FLOAT_EQ(d->top, 0.1f);
    EXPECT_FLOAT_EQ(d->width, 0.2f);
    EXPECT_FLOAT_EQ(d->height, 0.08f);
  }
}

TEST(OcrEngine, LanguageTextAndMissingFiles) {
  using L = OcrLanguage;
  // The order asked for does not matter and a language given twice counts once.
  EXPECT_EQ(language_text(std::vector{L::English, L::Bengali}), "ben+eng");
  EXPECT_EQ(language_text(std::vector{L::English}), "eng");
  EXPECT_EQ(language_text(std::vector{L::Bengali, L::Bengali}), "ben");

  TempDir folder;
  // Nothing is installed here and English is asked for first, so English is the one named.
  auto none = OcrEngine::create(folder.path, {L::English, L::Bengali}, root_files());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AppError("err.scan.model_missing").set_param("id", "scan-en").set_param("name", "Tesseract (English)"));

  // A link is enough to make English count as installed, which leaves Bengali as the only language
  // that can be missing.
  fs::create_symlink(TESSDATA / "eng.traineddata", folder.path / "eng.traineddata");
  auto only_en = OcrEngine::create(folder.path, {L::Bengali, L::English}, root_files());
  ASSERT_FALSE(only_en);
  EXPECT_EQ(only_en.error(), model_missing_error(L::Bengali));
  EXPECT_EQ(*only_en.error().param("name"), "Tesseract (Bengali)");

  // A file of the wrong size is not installed, whatever Tesseract would make of it.
  auto files = root_files();
  // One byte more than the real file has is already a mismatch.
  files.english.size += 1;
  EXPECT_EQ(OcrEngine::create(folder.path, {L::English}, files).error(), model_missing_error(L::English));
}

TEST(OcrEngine, ReadsEnglishWordsWithBoxes) {
  auto engine = OcrEngine::create(TESSDATA, {OcrLanguage::English}, root_files());
  ASSERT_TRUE(engine) << engine.error().code();
  ScanPage p = page_of(FIX / "en.png");
  auto r = (*engine)->read_page(p.grey, p.width, p.height);
  ASSERT_TRUE(r) << *r.error().param("reason");
  for (const char* w : {"quick", "brown", "fox", "jumps", "lazy", "dozen", "liquor", "Sphinx", "quartz"})
    EXPECT_NE(r->text.find(w), std::string::npos) << w << " in " << r->text;
  // Three lines without a blank line between them are one paragraph.
  EXPECT_EQ(r->text.find('\n'), std::string::npos) << r->text;
  // The bound is 71 and not 70 because a confidence just under 70 rounds up to 70.
  for (const auto& d : r->doubts) {
    EXPECT_LT(d.certainty, 71);
    EXPECT_TRUE(d.left >= 0 && d.left < 1 && d.top >= 0 && d.top < 1) << d.word;
  }
  // The same engine reads the next page.
  ScanPage again = page_of(FIX / "en.jpg");
  auto r2 = (*engine)->read_page(again.grey, again.width, again.height);
  ASSERT_TRUE(r2);
  EXPECT_NE(r2->text.find("jumps"), std::string::npos);
}

TEST(OcrEngine, ReadsBengaliLinesExactly) {
  auto engine = OcrEngine::create(TESSDATA, {OcrLanguage::Bengali}, root_files());
  ASSERT_TRUE(engine);
  ScanPage p = page_of(FIX / "bn.png");
  auto r = (*engine)->read_page(p.grey, p.width, p.height);
  ASSERT_TRUE(r);
  // The whole text is compared, so a stray blank, a line break or one wrong letter fails the test.
  EXPECT_EQ(r->text, "আমার সোনার বাংলা আমি তোমায় ভালোবাসি চিরদিন তোমার আকাশ");
}

}  // namespace
}  // namespace zq::ocr
