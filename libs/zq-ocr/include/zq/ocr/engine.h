// The OCR engine of printed pages on Tesseract: made once per scan for its languages (the
// language data is loaded once, not per page) and used by that scan's one job thread; it gives
// each page's tidied text and its doubtful words (confidence below 70) with their boxes as
// fractions of the page. Every Tesseract call holds the engine's own lock; the handle is ended
// when the engine is dropped. Failures are "err.scan.read" {reason} with fixed texts.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/models/download.h"
#include "zq/ocr/record.h"

namespace tesseract {
class TessBaseAPI;
}

namespace zq::ocr {

// Ordered: Bengali before English.
enum class OcrLanguage : std::uint8_t { Bengali = 0, English = 1 };

std::string_view tesseract_code(OcrLanguage l);  // "ben", "eng"
std::string_view ocr_model_id(OcrLanguage l);    // "scan-bn", "scan-en"
std::string_view ocr_model_name(OcrLanguage l);  // "Tesseract (Bengali)", "Tesseract (English)"
// "ben", "eng" or "ben+eng": sorted, repeats dropped.
std::string language_text(std::span<const OcrLanguage> languages);

// The language file each language needs in the models folder, with its exact size.
struct OcrFiles {
  models::ModelFile bengali;
  models::ModelFile english;
  const models::ModelFile& of(OcrLanguage l) const { return l == OcrLanguage::English ? english : bengali; }
};
// The pinned files of the model catalogue.
OcrFiles builtin_ocr_files();

struct PageReading {
  std::string text;
  std::vector<Doubt> doubts;
};

// "err.scan.read" with the failure's text as "reason".
AppError scan_read_error(std::string reason);
// "err.scan.model_missing" {name, id} for a language whose file is not installed.
AppError model_missing_error(OcrLanguage l);

// The Doubt of one TSV row of Tesseract's word list, or none.
std::optional<Doubt> doubt_from_tsv_row(std::string_view row, bool english_only, float page_width, float page_height);

class OcrEngine {
 public:
  // Every language file must be installed before Tesseract is touched.
  static Result<std::unique_ptr<OcrEngine>> create(const std::filesystem::path& models_folder,
                                                   std::vector<OcrLanguage> languages, const OcrFiles& files);
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  Result<PageReading> read_page(std::span<const std::uint8_t> grey, std::uint32_t width, std::uint32_t height);
  const std::vector<OcrLanguage>& languages() const { return languages_; }

 private:
  struct ApiDeleter {
    void operator()(tesseract::TessBaseAPI* api) const;
  };
  OcrEngine() = default;
  std::vector<OcrLanguage> languages_;
  std::mutex lock_;  // held for every call on the handle
  std::unique_ptr<tesseract::TessBaseAPI, ApiDeleter> api_;
};

}  // namespace zq::ocr
