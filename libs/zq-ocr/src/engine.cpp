// OcrEngine on Tesseract's C interface, opened on the first scan through a table of the functions
// it calls (zq/base/shared_library.h), and the doubtful words from its TSV rows.
#include "zq/ocr/engine.h"

#include <tesseract/capi.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "zq/base/json.h"
#include "zq/base/shared_library.h"
#include "zq/base/text.h"
#include "zq/models/catalogue.h"
#include "zq/ocr/tidy.h"

namespace zq::ocr {
namespace {

// Turns a grey page into tidied text and a list of words the recogniser was unsure of.
// OcrEngine::create checks the model files, then the library's function table, and only then
// initialises a handle; the other calls through tess() rely on that table being loaded. read_page
// runs one page at a time through the handle under lock_, taking the plain text and the TSV rows
// from the same recognition. The rows pass through doubt_from_tsv_row, which keeps words of low
// confidence and turns their pixel boxes into fractions of the page.
struct TesseractTable {
  decltype(&::TessBaseAPICreate) TessBaseAPICreate;
  decltype(&::TessBaseAPIDelete) TessBaseAPIDelete;
  decltype(&::TessBaseAPIInit3) TessBaseAPIInit3;
  decltype(&::TessBaseAPISetPageSegMode) TessBaseAPISetPageSegMode;
  decltype(&::TessBaseAPISetImage) TessBaseAPISetImage;
  decltype(&::TessBaseAPISetSourceResolution) TessBaseAPISetSourceResolution;
  decltype(&::TessBaseAPIGetUTF8Text) TessBaseAPIGetUTF8Text;
  decltype(&::TessBaseAPIGetTsvText) TessBaseAPIGetTsvText;
  decltype(&::TessBaseAPIClear) TessBaseAPIClear;
  decltype(&::TessBaseAPIEnd) TessBaseAPIEnd;
  decltype(&::TessDeleteText) TessDeleteText;
};

// The bind function fills each entry of TesseractTable from the one library in the list, libs[0].
// A function added to the table needs its own line here as well, or its pointer is never bound.
const EngineTable<TesseractTable>& tesseract_slot() {
  auto bind = [](const std::vector<SharedLibrary>& libs, TesseractTable& t, std::string& error) {
    ZQ_BIND(libs[0], t, TessBaseAPICreate, error);
    ZQ_BIND(libs[0], t, TessBaseAPIDelete, error);
    ZQ_BIND(libs[0], t, TessBaseAPIInit3, error);
    ZQ_BIND(libs[0], t, TessBaseAPISetPageSegMode, error);
    ZQ_BIND(libs[0], t, TessBaseAPISetImage, error);
    ZQ_BIND(libs[0], t, TessBaseAPISetSourceResolution, error);
    ZQ_BIND(libs[0], t, TessBaseAPIGetUTF8Text, error);
    ZQ_BIND(libs[0], t, TessBaseAPIGetTsvText, error);
    ZQ_BIND(libs[0], t, TessBaseAPIClear, error);
    ZQ_BIND(libs[0], t, TessBaseAPIEnd, error);
    ZQ_BIND(libs[0], t, TessDeleteText, error);
  };
  return engine_table<TesseractTable>(std::array<std::string, 1>{ZARNI_TESSERACT_SONAME}, bind);
}

// The table once OcrEngine::create found it loaded: no handle exists before that.
const TesseractTable& tess() { return tesseract_slot().fns; }

// Text handed out by Tesseract is allocated inside the library and has to go back through
// TessDeleteText, not delete[]. A unique_ptr skips its deleter for null, so a failed call needs no
// special handling.
struct TextDeleter {
  void operator()(char* p) const { tess().TessDeleteText(p); }
};
using TessText = std::unique_ptr<char[], TextDeleter>;

// Strips the four ASCII blanks only and returns a view into the same characters, so the caller's
// text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The whole field has to be a number: "+12.5 " gives 12.5, while "12px" and an empty field give
// none. The plus sign is removed by hand because from_chars does not accept one, and from_chars
// keeps the decimal point independent of the locale.
std::optional<float> read_float(std::string_view field) {
  field = trim(field);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  float v = 0;
  auto r = std::from_chars(field.data(), field.data() + field.size(), v);
  if (r.ec != std::errc() || r.ptr != field.data() + field.size() || field.empty()) return std::nullopt;
  return v;
}

// Unicode Alphabetic or any numeric type.
bool letter_or_digit(char32_t c) {
  const UChar32 u = UChar32(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// next_cp moves i on past each code point it returns, which is what ends the loop. Empty text has
// no letter.
bool has_letter_or_digit(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (letter_or_digit(next_cp(s, i))) return true;
  return false;
}

// The clamp keeps the conversion to one byte in range. Rounding comes after the 70 limit is
// tested, so a doubt of 69.6 is stored as 70.
std::uint8_t certainty_of(float confidence) {
  float r = std::round(confidence);  // halves away from zero
  return std::uint8_t(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

// In this lookup and the next two, a value other than English counts as Bengali.
std::string_view tesseract_code(OcrLanguage l) { return l == OcrLanguage::English ? "eng" : "ben"; }
std::string_view ocr_model_id(OcrLanguage l) { return l == OcrLanguage::English ? "scan-en" : "scan-bn"; }
std::string_view ocr_model_name(OcrLanguage l) {
  return l == OcrLanguage::English ? "Tesseract (English)" : "Tesseract (Bengali)";
}

// Sorting before unique() is needed because unique() removes only neighbouring duplicates; it also
// gives the same text for the same languages in whatever order they come. The plus sign is
// Tesseract's own separator for several languages. An empty list gives empty text.
std::string language_text(std::span<const OcrLanguage> languages) {
  std::vector<OcrLanguage> sorted(languages.begin(), languages.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  for (auto l : sorted) {
    if (!out.empty()) out += '+';
    out += tesseract_code(l);
  }
  return out;
}

OcrFiles builtin_ocr_files() { return {models::ocr_model("bn").file, models::ocr_model("en").file}; }

AppError scan_read_error(std::string reason) { return err_reason("err.scan.read", std::move(reason)); }

AppError model_missing_error(OcrLanguage l) {
  return AppError("err.scan.model_missing")
      .set_param("id", std::string(ocr_model_id(l)))
      .set_param("name", std::string(ocr_model_name(l)));
}

// Makes a doubt from one word row of Tesseract's TSV, or none when the row is no word, is certain
// enough or cannot be read. On a page 1500 pixels wide, a word at left 300, width 150 and
// confidence 42.6 becomes left 0.2, width 0.1 and certainty 43. The page sizes are divisors and
// must not be zero; read_page passes at least 1.
std::optional<Doubt> doubt_from_tsv_row(std::string_view row, bool english_only, float page_width, float page_height) {
  std::vector<std::string_view> f;
  std::size_t pos = 0;
  // Empty fields are kept, so the column numbers used below stay right.
  for (;;) {
    std::size_t tab = row.find('\t', pos);
    f.push_back(row.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  // Level 5 marks a word; pages, blocks, paragraphs and lines have lower levels. The heading row
  // starts with a column name and drops out here too.
  if (f.size() < 12 || f[0] != "5") return std::nullopt;
  auto confidence = read_float(f[10]);
  if (!confidence) return std::nullopt;
  // The word gets the same tidying as the page's text, so a mended misreading is not listed in its
  // raw form.
  std::string word = tidy_text(f[11], english_only);
  // The limit itself counts as certain: 69.9 is a doubt, 70 is not. Tesseract gives -1 where a row
  // has no confidence.
  if (*confidence < 0 || *confidence >= 70.0f) return std::nullopt;
  if (!has_letter_or_digit(word)) return std::nullopt;
  auto left = read_float(f[6]), top = read_float(f[7]), width = read_float(f[8]), height = read_float(f[9]);
  if (!left || !top || !width || !height) return std::nullopt;
  Doubt d;
  d.word = std::move(word);
  d.certainty = certainty_of(*confidence);
  d.left = *left / page_width;
  d.top = *top / page_height;
  d.width = *width / page_width;
  d.height = *height / page_height;
  return d;
}

// End releases the recogniser's data and must come before Delete, which frees the handle itself.
void OcrEngine::ApiDeleter::operator()(tesseract::TessBaseAPI* api) const {
  tess().TessBaseAPIEnd(api);
  tess().TessBaseAPIDelete(api);
}

// read_page holds the same lock for the whole of a page, so the handle is not released in the
// middle of one.
OcrEngine::~OcrEngine() {
  std::lock_guard l(lock_);
  api_.reset();
}

// A missing model is reported before the library is looked at, and the first one in the caller's
// order is named.
Result<std::unique_ptr<OcrEngine>> OcrEngine::create(const std::filesystem::path& models_folder,
                                                     std::vector<OcrLanguage> languages, const OcrFiles& files) {
  for (auto l : languages)
    if (!models::files_complete(models_folder, {files.of(l)})) return std::unexpected(model_missing_error(l));
  if (const auto& loaded = tesseract_slot().state; !loaded) return std::unexpected(scan_read_error(loaded.error()));
  const TesseractTable& t = tess();
  std::unique_ptr<OcrEngine> engine(new OcrEngine());
  try {
    engine->api_.reset(t.TessBaseAPICreate());
    const std::string data = models_folder.string();
    const std::string langs = language_text(languages);
    // Anything but zero means the models could not be loaded.
    if (t.TessBaseAPIInit3(engine->api_.get(), data.c_str(), langs.c_str()) != 0) {
      engine->api_.reset();
      return std::unexpected(scan_read_error("Failed to initialize Tesseract"));
    }
    t.TessBaseAPISetPageSegMode(engine->api_.get(), tesseract::PSM_AUTO);
  } catch (const std::exception& e) {
    return std::unexpected(scan_read_error(std::string("Tesseract threw an exception: ") + e.what()));
  }
  engine->languages_ = std::move(languages);
  return engine;
}

Result<PageReading> OcrEngine::read_page(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height) {
  std::lock_guard l(lock_);
  if (!api_) return std::unexpected(scan_read_error("Uninitialized error"));
  // The product is taken in size_t, since 70000 by 70000 would wrap in 32 bits. The INT32_MAX
  // limits guard the casts to int below.
  if (grey.size() < std::size_t(width) * height || width > std::uint32_t(INT32_MAX) || height > std::uint32_t(INT32_MAX))
    return std::unexpected(scan_read_error("Failed to set image"));
  PageReading out;
  try {
    const TesseractTable& t = tess();
    // One byte per pixel and rows without padding, so the row length in bytes equals the width.
    t.TessBaseAPISetImage(api_.get(), grey.data(), int(width), int(height), 1, int(width));
    // Bare pixels carry no resolution. It has to be set after SetImage, as it applies to the image
    // just given.
    t.TessBaseAPISetSourceResolution(api_.get(), 300);
    // This call runs the recognition; the TSV call further down reuses its result.
    TessText text(t.TessBaseAPIGetUTF8Text(api_.get()));
    if (!text) return std::unexpected(scan_read_error("OCR operation failed"));
    std::string_view raw(text.get());
    if (!valid_utf8(raw)) return std::unexpected(scan_read_error("Invalid UTF-8 in Tesseract output"));
    // all_of is true for an empty list, so an engine without languages counts as English only.
    const bool english_only =
        std::all_of(languages_.begin(), languages_.end(), [](OcrLanguage x) { return x == OcrLanguage::English; });
    TessText tsv(t.TessBaseAPIGetTsvText(api_.get(), 0));
    if (!tsv) return std::unexpected(scan_read_error("OCR operation failed"));
    std::string_view rows(tsv.get());
    if (!valid_utf8(rows)) return std::unexpected(scan_read_error("Invalid UTF-8 in Tesseract output"));
    out.text = tidy_text(raw, english_only);
    const float pw = std::max(float(width), 1.0f), ph = std::max(float(height), 1.0f);
    std::size_t pos = 0;
    // A last row without a newline is still read; after a final newline pos equals the size and
    // the loop ends.
    while (pos < rows.size()) {
      std::size_t nl = rows.find('\n', pos);
      std::string_view line = rows.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto d = doubt_from_tsv_row(line, english_only, pw, ph)) out.doubts.push_back(std::move(*d));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    t.TessBaseAPIClear(api_.get());  // the page's pixels are the caller's; nothing of them stays in the handle
  } catch (const std::exception& e) {
    return std::unexpected(scan_read_error(std::string("Tesseract threw an exception: ") + e.what()));
  }
  return out;
}

}  // namespace zq::ocr
