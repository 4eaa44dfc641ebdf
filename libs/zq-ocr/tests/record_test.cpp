// The scan record: the writer's exact text, the strict reader, ids and page names, the folder.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <random>

#include "zq/base/json.h"
#include "zq/ocr/record.h"

namespace zq::ocr {
namespace {
namespace fs = std::filesystem;

// A new folder for each test, deleted with all its content when the test ends. Links inside it are
// removed without touching what they point to.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zq-ocr-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Must stay in step with SAMPLE_TEXT, which is this record written out. The fields not set here,
// such as the second page's approval and doubts, show what the defaults look like in the text. The
// total of 3 against two pages shows that the two need not agree.
Record sample() {
  Record r;
  r.title = "খাতা \"এক\"";
  r.language = "both";
  r.total = 3;
  PageRecord p1;
  p1.image = "page-001.png";
  p1.text = "প্রথম লাইন\n\tdui\\ \x01 end\b\f\r";
  p1.approved = true;
  // The fractions cover both ways of writing a number: 0.000001 is still written in plain digits,
  // while 5e-7 and 1e-10 take an exponent.
  p1.doubts = {{"ঐক্য", 42, 0.25f, 1.0f, 0.000001f, 5e-7f}, {"word", 0, 0.0f, 0.1f, 0.3333333f, 1e-10f}};
  PageRecord p2;
  p2.image = "page-002.jpg";
  p2.text = "";
  r.pages = {p1, p2};
  r.note = "04-sources/খাতা.md";
  return r;
}

// A raw string, so each backslash in it is one in the file. Key order, the indent of two blanks
// and the absence of a final newline are all part of the comparison.
constexpr std::string_view SAMPLE_TEXT = R"({
  "title": "খাতা \"এক\"",
  "language": "both",
  "handwriting": false,
  "with_print": false,
  "total": 3,
  "pages": [
    {
      "image": "page-001.png",
      "text": "প্রথম লাইন\n\tdui\\ \u0001 end\b\f\r",
      "approved": true,
      "doubts": [
        {
          "word": "ঐক্য",
          "certainty": 42,
          "left": 0.25,
          "top": 1.0,
          "width": 0.000001,
          "height": 5e-7
        },
        {
          "word": "word",
          "certainty": 0,
          "left": 0.0,
          "top": 0.1,
          "width": 0.3333333,
          "height": 1e-10
        }
      ]
    },
    {
      "image": "page-002.jpg",
      "text": "",
      "approved": false,
      "doubts": []
    }
  ],
  "note": "04-sources/খাতা.md"
})";

TEST(ScanRecord, WriterGivesTheExactTextAndReadingBackWritesTheSameBytes) {
  const std::string text = scan_record_text(sample());
  EXPECT_EQ(text, SAMPLE_TEXT);
  auto back = record_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample());
  // Writing again after reading must not change a byte, so a record that is opened and saved
  // without edits stays the same file.
  EXPECT_EQ(scan_record_text(*back), text);
}

TEST(ScanRecord, NewRecordHasEmptyPagesOnOneLineAndNullNote) {
  Record r;
  r.title = "t";
  r.language = "bn";
  // An empty list stays on the line of its key, and an absent note is written as null instead of
  // being left out.
  EXPECT_EQ(scan_record_text(r),
            "{\n  \"title\": \"t\",\n  \"language\": \"bn\",\n  \"handwriting\": false,\n  \"with_print\": false,\n"
            "  \"total\": 0,\n  \"pages\": [],\n  \"note\": null\n}");
}

TEST(ScanRecord, BoxFractionsSurviveTheRoundTripToTheBit) {
  std::mt19937 gen(7);
  // The bit patterns of floats from 0 up rise with their values, and 0x3f800000 is 1.0, so this
  // range holds exactly the fractions a box can have. Drawing patterns instead of values also
  // brings up the very small numbers. The fixed seed makes each run the same.
  std::uniform_int_distribution<std::uint32_t> bits(0, 0x3f800000);  // 0 to 1.0 and every float below
  for (int i = 0; i < 20000; ++i) {
    float v = std::bit_cast<float>(bits(gen));
    std::string s = record_float(v);
    // A point or an exponent must be there, so that the number is not written like a whole one.
    ASSERT_NE(s.find_first_of(".e"), std::string::npos) << s;
    float back = std::strtof(s.c_str(), nullptr);
    // Compares the bits, so that even a difference in the last place fails.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << s;
  }
  // The change to an exponent lies between these two values. A whole number gets ".0".
  EXPECT_EQ(record_float(0.000001f), "0.000001");
  EXPECT_EQ(record_float(5e-7f), "5e-7");
  EXPECT_EQ(record_float(2.0f), "2.0");
}

TEST(ScanRecord, ReaderRules) {
  const std::string base_page = R"({"image":"page-001.png","text":"x","approved":false})";
  // Wraps the pages in an otherwise complete record. The extra text goes in after the list of
  // pages, so it must bring its own leading comma.
  auto rec = [&](std::string pages, std::string extra = "") {
    return R"({"title":"t","language":"bn","total":1,"pages":[)" + pages + "]" + extra + "}";
  };
  struct Case {
    std::string name, text;
    bool readable;
  };
  // Each refused case breaks one rule in a record that is otherwise complete. Total must be a
  // whole number written without a point and not below 0, and certainty ends at 255. Unknown keys
  // are ignored, but a repeated one is refused at either level. An image must be a bare file name:
  // the raw string's two backslashes are one in the JSON, and that too counts as a folder
  // separator.
  const Case cases[] = {
      {"optional fields absent", rec(base_page), true},
      {"page without approved", rec(R"({"image":"a","text":"x"})"), false},
      {"text after the object", rec(base_page) + " x", false},
      {"white space after the object", rec(base_page) + " \n\t", true},
      {"certainty 256", rec(R"({"image":"a","text":"x","approved":true,"doubts":[{"word":"w","certainty":256,"left":0,"top":0,"width":0,"height":0}]})"), false},
      {"doubt without height", rec(R"({"image":"a","text":"x","approved":true,"doubts":[{"word":"w","certainty":1,"left":0,"top":0,"width":0}]})"), false},
      {"total -1", R"({"title":"t","language":"bn","total":-1,"pages":[]})", false},
      {"total 3.0", R"({"title":"t","language":"bn","total":3.0,"pages":[]})", false},
      {"title null", R"({"title":null,"language":"bn","total":1,"pages":[]})", false},
      {"note null", rec(base_page, R"(,"note":null)"), true},
      {"unknown and case-different keys", rec(base_page, R"(,"Title":"T","extra":{"a":[1,2]})"), true},
      {"repeated key", rec(base_page, R"(,"total":2)"), false},
      {"repeated key in a page", rec(R"({"image":"a","image":"b","text":"x","approved":false})"), false},
      {"handwriting as text", rec(base_page, R"(,"handwriting":"yes")"), false},
      {"record as an array", R"(["t","bn",true,true,2,[],null])", false},
      {"page as an array", rec(R"(["a","x",false])"), false},
      {"doubts not a list", rec(R"({"image":"a","text":"x","approved":true,"doubts":{}})"), false},
      {"not an object", "[]", false},
      {"not UTF-8", "{\"title\":\"\xff\",\"language\":\"bn\",\"total\":1,\"pages\":[]}", false},
      {"image absolute", rec(R"({"image":"/home/someone/secret.png","text":"x","approved":false})"), false},
      {"image up and out", rec(R"({"image":"../../../02-notes/a.png","text":"x","approved":false})"), false},
      {"image in a folder", rec(R"({"image":"sub/page-001.png","text":"x","approved":false})"), false},
      {"image behind a Windows folder", rec(R"({"image":"..\\page-001.png","text":"x","approved":false})"), false},
      {"image the parent", rec(R"({"image":"..","text":"x","approved":false})"), false},
      {"image empty", rec(R"({"image":"","text":"x","approved":false})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(record_from_json(c.text).has_value(), c.readable) << c.name;

  // Keys are matched by exact case, so "Title" is an unknown key: it does not replace the title,
  // and it is gone once the record is written again.
  auto r = record_from_json(rec(base_page, R"(,"Title":"T")"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->handwriting);
  EXPECT_FALSE(r->with_print);
  EXPECT_FALSE(r->note);
  EXPECT_TRUE(r->pages[0].doubts.empty());
  EXPECT_EQ(r->title, "t");
  const std::string again = scan_record_text(*r);
  EXPECT_EQ(again.find("Title"), std::string::npos);
  EXPECT_NE(again.find("\"doubts\": []"), std::string::npos);
  EXPECT_NE(again.find("\"note\": null"), std::string::npos);

  // Whole numbers are accepted for the box and come back as fractions, 0 as 0.0 and 1 as 1.0. 255
  // is the highest certainty that reads.
  auto zero = record_from_json(rec(R"({"image":"a","text":"x","approved":true,"doubts":[{"word":"w","certainty":255,"left":0,"top":1,"width":0.5,"height":1e-8}]})"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->pages[0].doubts[0].certainty, 255);
  const std::string written = scan_record_text(*zero);
  EXPECT_NE(written.find("\"left\": 0.0,"), std::string::npos);
  EXPECT_NE(written.find("\"top\": 1.0,"), std::string::npos);
  // Height is the last key of a doubt, so a newline and not a comma follows it.
  EXPECT_NE(written.find("\"height\": 1e-8\n"), std::string::npos);
}

TEST(ScanRecord, IdsAndPageNames) {
  // The ids accepted are made of ASCII letters, digits and hyphens. An underscore, a dot, a blank,
  // a slash or an accented letter is refused, and so is an empty id.
  for (std::string_view bad : {"", "a/b", "a\\b", "scan_1", "scän", "a.b", "a b", ".."}) EXPECT_FALSE(valid_scan_id(bad)) << bad;
  for (std::string_view good : {"scan-1766000000", "A-z-0"}) EXPECT_TRUE(valid_scan_id(good)) << good;
  // Three digits are the least, not the most: page 1000 gets four and is not cut.
  EXPECT_EQ(page_image_name(1, "png"), "page-001.png");
  EXPECT_EQ(page_image_name(12, "jpg"), "page-012.jpg");
  EXPECT_EQ(page_image_name(1000, "png"), "page-1000.png");
}

TEST(ScanFolder, BadIdsMissingFoldersAndFilesAnswerMissing) {
  TempDir vault;
  fs::create_directories(vault.path / "attachments/scans/scan-1");
  // A plain file in the place of a scan folder must count as missing.
  std::ofstream(vault.path / "attachments/scans/scan-2") << "a file";
  // This folder exists, so only the rule for ids can refuse "scan_1". The empty id and "../scans"
  // would likewise lead to the scans folder itself, which is there.
  fs::create_directories(vault.path / "attachments/scans/scan_1");
  for (std::string_view id : {"", "a/b", "scan_1", "scän", "scan-2", "scan-3", "../scans"}) {
    auto f = scan_folder(vault.path, id);
    ASSERT_FALSE(f) << id;
    EXPECT_EQ(f.error(), AppError("err.scan.missing")) << id;
  }
  auto ok = scan_folder(vault.path, "scan-1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, vault.path / "attachments/scans/scan-1");

  // Unreadable or absent records are missing scans.
  EXPECT_EQ(read_scan_record(*ok).error(), AppError("err.scan.missing"));
  // The page has no "approved", so the text is valid JSON but not a valid record; it gets the same
  // answer as no file at all.
  std::ofstream(*ok / "scan.json") << R"({"title":"t","language":"bn","total":1,"pages":[{"image":"a","text":"x"}]})";
  EXPECT_EQ(read_scan_record(*ok).error(), AppError("err.scan.missing"));

  // Writes over the bad record left by the step before, so replacing an existing file is tested
  // too.
  ASSERT_TRUE(write_scan_record(*ok, sample()));
  EXPECT_EQ(*read_scan_record(*ok), sample());
  EXPECT_EQ(*read_file(*ok / "scan.json"), SAMPLE_TEXT);
  for (const auto& e : fs::directory_iterator(*ok)) EXPECT_EQ(e.path().filename(), "scan.json");  // no temp file left

  // The writer does not create the folder; it reports an error instead. Only the presence of a
  // reason is checked, not its wording.
  auto w = write_scan_record(vault.path / "nowhere", sample());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "err.scan.read");
  EXPECT_NE(w.error().param("reason"), nullptr);
}

TEST(ScanFolder, LinksLeadingOutOfTheFolderAnswerMissing) {
  // Two separate folders, neither inside the other, so a link from one to the other really leaves
  // the vault.
  TempDir vault, elsewhere;
  std::ofstream(elsewhere.path / "secret.png") << "secret";
  const fs::path scans = vault.path / "attachments/scans";
  fs::create_directories(scans / "scan-1");
  Record r = sample();
  // Drops the second page, so that page-001.png is the only picture the record names.
  r.pages.resize(1);
  r.pages[0].image = "page-001.png";
  ASSERT_TRUE(write_scan_record(scans / "scan-1", r));
  // A picture still to be written, or one of the folder, reads.
  EXPECT_TRUE(read_scan_record(scans / "scan-1"));
  std::ofstream(scans / "scan-1" / "page-009.png") << "picture";
  // The link stays within the scan folder, so it is where a link ends that counts, not that it is
  // one.
  fs::create_symlink(scans / "scan-1" / "page-009.png", scans / "scan-1" / "page-001.png");
  EXPECT_TRUE(read_scan_record(scans / "scan-1"));
  // A picture that is a link out of the folder makes the record unusable.
  fs::remove(scans / "scan-1" / "page-001.png");
  // The first link had to be removed before this one, since create_symlink fails when the name is
  // taken. The record itself has not changed since it last read well, so only the new target can
  // cause the refusal.
  fs::create_symlink(elsewhere.path / "secret.png", scans / "scan-1" / "page-001.png");
  EXPECT_EQ(read_scan_record(scans / "scan-1").error(), AppError("err.scan.missing"));
  // So does a scan folder that is a link out of the vault; one to a folder inside it is kept.
  fs::create_directory_symlink(elsewhere.path, scans / "scan-2");
  // The id is well formed and the link leads to a real folder, so it is refused for its target
  // alone.
  EXPECT_EQ(scan_folder(vault.path, "scan-2").error(), AppError("err.scan.missing"));
  fs::create_directory_symlink(scans / "scan-1", scans / "scan-3");
  EXPECT_TRUE(scan_folder(vault.path, "scan-3"));
}

}  // namespace
}  // namespace zq::ocr
