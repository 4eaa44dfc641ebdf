// The scan area: importing pictures and PDF files into a scan, the scan job that reads them page
// by page (Tesseract for print, the AI for handwriting), reviewing and checking pages, the note
// made from a scan, and the OCR language files as the models area sees them.
// Invariants: ScanState's two locks (`job_lock` over the job slot, `files` around every read and
// read-modify-write of a scan folder) are never held together. The slot is reserved by an
// import's busy test (a job with an empty id), so two imports can never both run; it is released
// when that import is cancelled or fails, and the job thread empties it only while it still holds
// that thread's own job. The job thread is joined before the next one starts and when the state
// ends; it touches no other area's state.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/models/catalogue.h"
#include "zq/ocr/engine.h"
#include "zq/ocr/page_ai.h"
#include "zq/ocr/record.h"
#include "zq/vault/vault.h"

namespace zarni {

class CommandTable;
class App;

struct ScanJob {
  std::string id;  // empty while an import holds the slot for its dialog and page count
  std::shared_ptr<std::atomic<bool>> stop;
};

struct ScanState {
  std::mutex job_lock;
  std::optional<ScanJob> job;  // guarded by job_lock
  std::mutex files;            // held around every reading and rewriting of a scan folder

  // The AI core, for handwritten pages and page checks; set by the composition root. Without it
  // those steps answer "err.ai.off".
  std::shared_ptr<zq::ocr::PageAiSource> ai;

  ScanState() = default;
  ScanState(const ScanState&) = delete;
  // Stops a running scan and waits for its thread.
  ~ScanState();

  bool is_busy();

  // The job thread; guarded by thread_lock.
  std::mutex thread_lock;
  std::thread worker;
};

enum class Writing { Print, Hand, Both };

// "both": Bengali and English; "en": English; anything else Bengali.
std::vector<zq::ocr::OcrLanguage> scan_languages(std::string_view language);
// With `writing` present it decides alone ("hand", "both", else print); else `handwriting`.
Writing scan_writing(const std::optional<std::string>& writing, bool handwriting);

// The language files the OCR engine needs, from the models area's catalogue.
zq::ocr::OcrFiles ocr_files(App& app);

// The files come from the open dialog alone, never from the page. Answers the new scan's id, or
// null when no file was chosen.
zq::Result<zq::Json> import_scan(App& app, std::string_view language, bool handwriting,
                                 const std::optional<std::string>& writing);
void stop_scan(App& app);
zq::Result<zq::Json> scan_info(App& app);
zq::Result<zq::Json> read_scan(App& app, std::string_view id);
zq::Result<zq::Json> save_scan_page(App& app, std::string_view id, std::uint64_t page, const std::string& text,
                                    bool approved);
zq::Result<zq::Json> check_scan_page(App& app, std::string_view id, std::uint64_t page, const std::string& text,
                                     std::uint64_t ask);
zq::Result<zq::Json> delete_scan(App& app, std::string_view id);
zq::Result<zq::Json> finish_scan(App& app, std::string_view id);

// The note's body: one "## <page heading>" section per approved page, numbered among all pages.
std::string approved_pages_text(const std::vector<zq::ocr::PageRecord>& pages);

// The note at a vault path, or none when it cannot be read for any reason.
std::optional<zq::Note> read_note_if_any(const zq::Vault& vault, std::string_view path);

void register_scan(CommandTable& table);

// The scan area's AI steps served by the AI core (handwriting, page checks, their cancel flags).
std::shared_ptr<zq::ocr::PageAiSource> make_scan_ai(App& app);

}  // namespace zarni
