// Scan commands and the scan job. Every scan folder is read and rewritten under ScanState's
// `files` lock; the job slot under `job_lock`; never both at once.
#include "commands/scan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "commands.h"
#include "commands/folders.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "zq/base/files.h"
#include "zq/base/text.h"
#include "zq/i18n.h"
#include "zq/ocr/models.h"
#include "zq/ocr/read.h"
#include "zq/vault/vault.h"

namespace zarni {
namespace fs = std::filesystem;
namespace ocr = zq::ocr;
using zq::AppError;
using zq::Json;
using zq::f32_json;
using zq::Result;

namespace {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Each payload carries a "kind" that tells the listener what happened: "page" from store_page,
// then one of "done", "stopped" or "failed" from scan_thread.
void send(App& app, const Json& payload) { app.emit("scan", zq::compact(payload)); }


Json doubt_json(const ocr::Doubt& d) {
  return Json{{"word", d.word},        {"certainty", d.certainty}, {"left", f32_json(d.left)},
              {"top", f32_json(d.top)}, {"width", f32_json(d.width)}, {"height", f32_json(d.height)}};
}

// The id of the scan being read, if any (a reservation has none).
std::optional<std::string> reading_id(ScanState& st) {
  // The id is copied out under the lock, so callers can compare it after job_lock is released and
  // need not hold it together with the files lock.
  std::lock_guard l(st.job_lock);
  if (st.job && !st.job->id.empty()) return st.job->id;
  return std::nullopt;
}

// The literal is the four characters of the Windows extended-length path prefix. The loop also
// removes a repeated prefix, and a path without one comes back unchanged.
std::string strip_extended_prefix(std::string s) {
  while (s.starts_with("\\\\?\\")) s.erase(0, 4);
  return s;
}

// Turns the result of scan_languages back into its short code: two languages give "both", one
// gives "en" or "bn". The list must not be empty because front() is read; scan_languages returns
// at least one entry.
std::string language_of_record(const std::vector<ocr::OcrLanguage>& langs) {
  if (langs.size() == 2) return "both";
  return langs.front() == ocr::OcrLanguage::English ? "en" : "bn";
}

// The job slot held by one import from its busy test on: released when the import ends before
// its job starts, filled with the scan's id when it does.
class Reservation {
 public:
  // Building the object claims nothing yet; the slot is held only after take() answers true.
  Reservation(ScanState& st, StopFlag stop) : st_(st), stop_(std::move(stop)) {}
  ~Reservation() {
    // False after a refused take() or after start(), so the destructor leaves another import's
    // job, or this import's running job, in place.
    if (!held_) return;
    std::lock_guard l(st_.job_lock);
    // A reservation has an empty id, so the owner is recognised by the address of its stop flag,
    // which import_scan makes afresh for each import.
    if (st_.job && st_.job->stop == stop_) st_.job.reset();
  }
  // The busy test: false when a scan runs or another import holds the slot.
  bool take() {
    // Testing and filling happen under one lock. If they were split, two imports could both see an
    // empty slot and both go on.
    std::lock_guard l(st_.job_lock);
    if (st_.job) return false;
    st_.job = ScanJob{"", stop_};
    held_ = true;
    return true;
  }
  // Hands the slot over to the job thread: from here scan_thread empties it, not this object. The
  // stop flag stays the same, so stop_scan reaches the flag that the thread polls.
  void start(const std::string& id) {
    std::lock_guard l(st_.job_lock);
    st_.job = ScanJob{id, stop_};
    held_ = false;
  }

 private:
  ScanState& st_;
  StopFlag stop_;
  // True only between a successful take() and start().
  bool held_ = false;
};

// Everything the scan job thread owns.
struct ScanWork {
  App* app;
  std::vector<fs::path> files;
  std::vector<ocr::OcrLanguage> languages;
  // Filled for print only; with a reader set it keeps its default value.
  ocr::OcrFiles ocr_files;
  std::shared_ptr<ocr::PageAi> reader;  // none: print, read by OCR
  bool with_print = false;
  fs::path folder;
  std::string id;
  // Shared with the job slot: stop_scan sets it through the slot while the thread reads it here.
  // Its address also tells the thread whether the slot is still its own.
  StopFlag stop;
};

// Stores one page read: its picture, then the record with the page appended, then the event.
Result<bool> store_page(ScanWork& w, const ocr::ScanPage& page, std::string text, std::vector<ocr::Doubt> doubts) {
  // The files lock covers the whole read, append and write. Without it, a save_scan_page call
  // running at the same time could be overwritten by the older record read here.
  ScanState& st = w.app->scan();
  std::lock_guard l(st.files);
  auto record = ocr::read_scan_record(w.folder);
  if (!record) return std::unexpected(record.error());
  // Numbered from the pages already stored, across all files of the scan: with two pages in the
  // record, the next picture gets number 3.
  const std::string name = ocr::page_image_name(record->pages.size() + 1, page.extension);
  std::string_view bytes(reinterpret_cast<const char*>(page.picture.data()), page.picture.size());
  // The picture is written before the record names it. If the record write then fails, an unused
  // picture is left behind, not a record pointing at a missing picture.
  if (auto wrote = zq::write_file_atomic(w.folder / name, bytes); !wrote)
    return std::unexpected(ocr::scan_io_error(wrote.error()));
  // A new page starts unapproved, so finish_scan leaves it out until save_scan_page approves it.
  record->pages.push_back(ocr::PageRecord{name, std::move(text), false, std::move(doubts)});
  if (auto wrote = ocr::write_scan_record(w.folder, *record); !wrote) return std::unexpected(wrote.error());
  // Sent only once the record is on disk, so a listener that calls read_scan on this event finds
  // the page.
  send(*w.app, Json{{"kind", "page"}, {"id", w.id}, {"read", record->pages.size()}, {"total", record->total}});
  return true;
}

// Reads every file; true when all were read to their end, false when stopped.
Result<bool> run_scan(ScanWork& w) {
  // Only one of these two gets set: the engine for print, or the work token when an AI reader is
  // present. The token lives until this function returns, so an error or a stop also ends the
  // piece of work.
  std::unique_ptr<ocr::OcrEngine> engine;
  std::shared_ptr<void> work;
  if (!w.reader) {
    auto folder = model_folder(*w.app, ModelFolderKind::Ocr);
    if (!folder) return std::unexpected(folder.error());
    auto made = ocr::OcrEngine::create(*folder, w.languages, w.ocr_files);
    if (!made) return std::unexpected(made.error());
    engine = std::move(*made);
  } else {
    work = w.reader->begin_work();  // the whole scan is one piece of AI work
  }
  // Returning false from the callback ends the current file only. This flag carries the stop to
  // the loop over the files and becomes the function's answer.
  bool completed = true;
  auto on_page = [&](std::uint32_t, std::uint32_t, ocr::ScanPage page) -> Result<bool> {
    // Tested before each page is read. With OCR, a page already being read is still finished and
    // stored; the stop takes effect at the next page.
    if (w.stop->load()) {
      completed = false;
      return false;
    }
    std::string text;
    std::vector<ocr::Doubt> doubts;
    if (engine) {
      auto reading = engine->read_page(page.grey, page.width, page.height);
      if (!reading) return std::unexpected(reading.error());
      text = std::move(reading->text);
      doubts = std::move(reading->doubts);
    } else {
      // The AI reader gets the stop flag itself, so it can give up in the middle of a page. An
      // empty answer is treated as a stop, and nothing is stored for that page.
      auto read = w.reader->read_page(page.picture, w.with_print, *w.stop);
      if (!read) return std::unexpected(read.error());
      if (!*read) {
        completed = false;
        return false;
      }
      text = std::move(**read);
    }
    return store_page(w, page, std::move(text), std::move(doubts));
  };
  for (const auto& file : w.files) {
    // Only an error matters here; whether the scan was stopped is read from `completed`. With
    // three files and a stop in the second, the third is never opened.
    if (auto r = ocr::read_scan_file(file, on_page); !r) return std::unexpected(r.error());
    if (!completed) break;
  }
  return completed;
}

void scan_thread(ScanWork w) {
  Result<bool> result = [&]() -> Result<bool> {
    // An exception leaving a thread function would terminate the program, so standard exceptions
    // are turned into an ordinary error and reported through the "failed" event.
    try {
      return run_scan(w);
    } catch (const std::exception& e) {
      return std::unexpected(ocr::scan_io_error(e.what()));
    }
  }();
  ScanState& st = w.app->scan();
  {
    // The slot is emptied before the last event goes out, so a listener that starts a new import
    // on "done" does not get "err.scan.busy" from this job. The flag comparison keeps the thread
    // from clearing a slot that is not its own.
    std::lock_guard l(st.job_lock);
    if (st.job && st.job->stop == w.stop) st.job.reset();
  }
  // An error sends "failed", true sends "done" and false sends "stopped". Pages stored before a
  // failure or a stop stay in the scan folder.
  if (!result)
    send(*w.app, Json{{"kind", "failed"}, {"id", w.id}, {"error", zq::error_in_event(result.error())}});
  else
    send(*w.app, Json{{"kind", *result ? "done" : "stopped"}, {"id", w.id}});
}

// A cancelled dialog and an empty choice both come back as nullopt, which import_scan answers with
// null instead of an error.
std::optional<std::vector<fs::path>> choose_scan_files(App& app) {
  std::vector<FileFilter> filters{{zq::i18n::translate("native.dialog.scan_kind"), {"pdf", "png", "jpg", "jpeg"}}};
  auto picked = app.runtime.blocking([&app, &filters] {
    return app.shell.dialogs().pick_files(zq::i18n::translate("native.dialog.scan"), filters);
  });
  if (picked.empty()) return std::nullopt;
  return picked;
}

// The scan's folder, made exclusively: a clash with an existing folder takes the next second.
Result<std::pair<std::string, fs::path>> new_scan_folder(const fs::path& root) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 is clamped to 0, so an id never contains a minus sign.
  std::int64_t secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // Made only inside the vault: an "attachments" or "scans" that is a link leading out stops it
  // before a page lands there.
  auto made = zq::make_folders_within(root, ocr::SCANS_FOLDER);
  if (!made) return std::unexpected(ocr::scan_io_error(made.error()));
  const fs::path& scans = *made;
  std::error_code ec;
  for (;; ++secs) {
    std::string id = "scan-" + std::to_string(secs);
    fs::path folder = scans / id;
    // create_directory answers false without an error when the folder already exists. If
    // "scan-1700000000" is taken, the loop tries "scan-1700000001". A real error has to return, or
    // the loop would run on without end.
    if (fs::create_directory(folder, ec)) return std::pair{id, folder};
    if (ec) return std::unexpected(ocr::scan_io_error(ec.message()));
  }
}

// The id comes from the caller, so the path is built by ocr::scan_folder, which can refuse it;
// callers check the result before touching the disk.
Result<fs::path> folder_of(App& app, std::string_view id) {
  auto vault = app.app_state().vault();
  if (!vault) return std::unexpected(vault.error());
  return ocr::scan_folder(vault->root(), id);
}

}  // namespace

// The flag is raised before the join, or closing would wait for all remaining pages. job_lock is
// released in between because the ending thread takes it to empty the slot; holding it through the
// join would deadlock.
ScanState::~ScanState() {
  {
    std::lock_guard l(job_lock);
    if (job) job->stop->store(true);
  }
  std::lock_guard t(thread_lock);
  if (worker.joinable()) worker.join();
}

// Also true while an import only holds the slot for its dialog, unlike reading_id, which ignores a
// reservation.
bool ScanState::is_busy() {
  std::lock_guard l(job_lock);
  return job.has_value();
}

std::vector<ocr::OcrLanguage> scan_languages(std::string_view language) {
  if (language == "both") return {ocr::OcrLanguage::Bengali, ocr::OcrLanguage::English};
  if (language == "en") return {ocr::OcrLanguage::English};
  return {ocr::OcrLanguage::Bengali};
}

// The newer `writing` argument is not merged with the flag: "hand" with handwriting false gives
// Hand, and an unknown text gives Print even with handwriting true.
Writing scan_writing(const std::optional<std::string>& writing, bool handwriting) {
  if (!writing) return handwriting ? Writing::Hand : Writing::Print;
  if (*writing == "both") return Writing::Both;
  if (*writing == "hand") return Writing::Hand;
  return Writing::Print;
}

// Starts from the built-in files and replaces each language separately with the first catalogue
// entry of its kind, so one language can come from the catalogue while the other keeps its
// built-in file.
ocr::OcrFiles ocr_files(App& app) {
  ocr::OcrFiles files = ocr::builtin_ocr_files();
  const zq::models::Catalogue& cat = *app.models().catalogue;
  if (auto bn = cat.files(zq::models::ModelKind::ScanBn); !bn.empty()) files.bengali = bn.front();
  if (auto en = cat.files(zq::models::ModelKind::ScanEn); !en.empty()) files.english = en.front();
  return files;
}

// Checks the vault and the reader first, then takes the slot, opens the dialog, counts the pages,
// makes the folder with its first record and starts the thread. The early checks mean that a
// missing model is reported before the user is asked to pick files.
Result<Json> import_scan(App& app, std::string_view language, bool handwriting,
                         const std::optional<std::string>& writing) {
  auto vault = app.app_state().vault();
  if (!vault) return std::unexpected(vault.error());
  ScanWork w;
  w.app = &app;
  w.languages = scan_languages(language);
  const Writing how = scan_writing(writing, handwriting);
  ScanState& st = app.scan();
  if (how == Writing::Print) {
    auto folder = model_folder(app, ModelFolderKind::Ocr);
    if (!folder) return std::unexpected(folder.error());
    w.ocr_files = ocr_files(app);
    // Each requested language needs its own file: "both" fails if either one is missing, and the
    // error names the first one found missing.
    for (auto l : w.languages)
      if (!ocr::one_file_installed(w.ocr_files.of(l), *folder)) return std::unexpected(ocr::model_missing_error(l));
  } else {
    if (!st.ai) return std::unexpected(ocr::ai_unavailable());
    auto reader = st.ai->choose();
    if (!reader) return std::unexpected(reader.error());
    // Only a local back end depends on a vision model installed here; for the others this check is
    // skipped.
    if ((*reader)->local()) {
      auto vision = vision_model_status(app);
      if (!vision) return std::unexpected(vision.error());
      if (!vision->installed) return std::unexpected(AppError("err.scan.vision_missing"));
    }
    w.reader = std::move(*reader);
    w.with_print = how == Writing::Both;
  }

  w.stop = std::make_shared<std::atomic<bool>>(false);
  // Every early return below, such as a cancelled dialog or an unreadable file, frees the slot
  // through this object's destructor.
  Reservation slot(st, w.stop);
  if (!slot.take()) return std::unexpected(AppError("err.scan.busy"));

  auto files = choose_scan_files(app);
  if (!files || files->empty()) return Json();

  // The total is needed before reading starts because each "page" event reports progress against
  // it. Files that report 5 and 1 pages give 6.
  std::uint64_t total = 0;
  for (const auto& f : *files) {
    std::uint32_t count = 0;
    // The callback notes the file's page count from its first call and returns false, so the
    // remaining pages are not gone through. A file that cannot be read ends the import here,
    // before any folder exists.
    auto r = ocr::read_scan_file(f, [&count](std::uint32_t, std::uint32_t n, ocr::ScanPage) -> Result<bool> {
      count = n;
      return false;
    });
    if (!r) return std::unexpected(r.error());
    total += count;
  }

  auto made = new_scan_folder(vault->root());
  if (!made) return std::unexpected(made.error());
  std::tie(w.id, w.folder) = *made;
  ocr::Record record;
  const fs::path& first = files->front();
  // The title is the first file's name without its extension: "lesson.pdf" gives "lesson".
  // finish_scan later uses it to create the note.
  record.title = first.has_filename() ? zq::path_text(first.stem()) : std::string();
  record.language = language_of_record(w.languages);
  record.handwriting = how != Writing::Print;
  record.with_print = how == Writing::Both;
  // store_page reads this record back before adding each page, so it must be on disk before the
  // thread starts.
  record.total = total;
  // The folder is new and its id known to no one yet: no files lock is needed.
  if (auto wrote = ocr::write_scan_record(w.folder, record); !wrote) return std::unexpected(wrote.error());

  w.files = std::move(*files);
  // Copied because `w` is moved into the thread below, while the id is still needed for the slot
  // and the answer.
  const std::string id = w.id;
  // Held over both the join and the assignment of the new thread. Assigning to a std::thread that
  // is still joinable terminates the program.
  std::lock_guard t(st.thread_lock);
  if (st.worker.joinable()) st.worker.join();  // the last job has emptied the slot and is ending
  // Must come before the thread starts. Otherwise a very short scan could empty the slot first,
  // and start() would then fill it with a finished job that nothing clears.
  slot.start(id);
  st.worker = std::thread(scan_thread, std::move(w));
  return Json(id);
}

// Only raises the flag and returns at once; the thread sends "stopped" when it notices. A
// reservation is left alone, since its import is not reading yet.
void stop_scan(App& app) {
  ScanState& st = app.scan();
  std::lock_guard l(st.job_lock);
  if (st.job && !st.job->id.empty()) st.job->stop->store(true);
}

Result<Json> scan_info(App& app) {
  auto models_folder = model_folder(app, ModelFolderKind::Ocr);
  if (!models_folder) return std::unexpected(models_folder.error());
  ScanState& st = app.scan();
  // Fetched before the files lock is taken below, because job_lock and files must not be held
  // together.
  const auto reading = reading_id(st);
  auto vault = app.app_state().vault();
  if (!vault) return std::unexpected(vault.error());

  struct Summary {
    std::string id;
    Json json;
  };
  std::vector<Summary> scans;
  const fs::path dir = vault->root() / std::string(ocr::SCANS_FOLDER);
  std::error_code ec;
  const fs::path croot = fs::canonical(vault->root(), ec);
  fs::directory_iterator it(dir, ec);
  // A scans folder that does not exist yet sets the error code, and the answer then has an empty
  // scan list instead of failing.
  if (!ec) {
    std::lock_guard l(st.files);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string id = zq::path_text(it->path().filename());
      // A folder that is a link leading out of the vault is not one of its scans.
      if (!zq::canonical_within(croot, it->path())) continue;
      auto record = ocr::read_scan_record(it->path());
      // A folder without a readable record is left out, so one damaged scan does not hide the
      // others.
      if (!record) continue;
      std::uint64_t approved = 0;
      for (const auto& p : record->pages) approved += p.approved ? 1 : 0;
      scans.push_back({id, Json{{"id", id},
                                {"title", record->title},
                                {"read", record->pages.size()},
                                {"total", record->total},
                                {"approved", approved},
                                {"reading", reading == id},
                                {"note", kept_note_path(record->note)}}});
    }
  }
  // Directory order is unspecified, so the list is sorted by id. Ids hold seconds with equally
  // many digits, so descending text order puts the newest first: "scan-1700000002" comes before
  // "scan-1700000001".
  std::stable_sort(scans.begin(), scans.end(), [](const Summary& a, const Summary& b) { return a.id > b.id; });
  Json list = Json::array();
  for (auto& s : scans) list.push_back(std::move(s.json));

  const ocr::OcrFiles files = ocr_files(app);
  Json models = Json::array();
  for (auto l : {ocr::OcrLanguage::Bengali, ocr::OcrLanguage::English}) {
    const auto& file = files.of(l);
    const auto kind = l == ocr::OcrLanguage::English ? zq::models::ModelKind::ScanEn : zq::models::ModelKind::ScanBn;
    models.push_back(Json{{"language", l == ocr::OcrLanguage::English ? "en" : "bn"},
                          {"name", ocr::ocr_model_name(l)},
                          {"installed", ocr::one_file_installed(file, *models_folder)},
                          {"present", ocr::one_file_bytes_present(file, *models_folder)},
                          {"total", file.size},
                          {"downloading", app.models().is_busy(kind)}});
  }
  return Json{{"models", std::move(models)}, {"scans", std::move(list)}};
}

Result<Json> read_scan(App& app, std::string_view id) {
  auto folder = folder_of(app, id);
  if (!folder) return std::unexpected(folder.error());
  ScanState& st = app.scan();
  // The lambda limits the files lock to the read itself; it is released before reading_id takes
  // job_lock below.
  Result<ocr::Record> record = [&] {
    std::lock_guard l(st.files);
    return ocr::read_scan_record(*folder);
  }();
  if (!record) return std::unexpected(record.error());
  const auto reading = reading_id(st);
  Json pages = Json::array();
  for (const auto& p : record->pages) {
    Json doubts = Json::array();
    for (const auto& d : p.doubts) doubts.push_back(doubt_json(d));
    pages.push_back(Json{{"image", strip_extended_prefix(zq::path_text(*folder / p.image))},
                         {"text", p.text},
                         {"approved", p.approved},
                         {"doubts", std::move(doubts)}});
  }
  return Json{{"id", id},
              {"title", record->title},
              {"language", record->language},
              {"handwriting", record->handwriting},
              {"total", record->total},
              {"pages", std::move(pages)},
              {"reading", reading == id},
              {"note", kept_note_path(record->note)}};
}

// Pages are counted from zero: with three stored pages, 0 to 2 are accepted and 3 answers
// "err.scan.missing".
Result<Json> save_scan_page(App& app, std::string_view id, std::uint64_t page, const std::string& text, bool approved) {
  auto folder = folder_of(app, id);
  if (!folder) return std::unexpected(folder.error());
  // Held from the read to the write, so that editing an early page while the job is still
  // appending later ones loses neither change.
  std::lock_guard l(app.scan().files);
  auto record = ocr::read_scan_record(*folder);
  if (!record) return std::unexpected(record.error());
  if (page >= record->pages.size()) return std::unexpected(AppError("err.scan.missing"));
  record->pages[page].text = text;
  record->pages[page].approved = approved;
  if (auto wrote = ocr::write_scan_record(*folder, *record); !wrote) return std::unexpected(wrote.error());
  return Json();
}

// Checks the text passed in, which may hold edits not yet saved; the record supplies only the
// picture and the doubtful words. The answer is not stored, so a correction is kept only through
// save_scan_page.
Result<Json> check_scan_page(App& app, std::string_view id, std::uint64_t page, const std::string& text,
                             std::uint64_t ask) {
  auto folder = folder_of(app, id);
  if (!folder) return std::unexpected(folder.error());
  ScanState& st = app.scan();
  fs::path picture;
  std::vector<ocr::Doubt> doubts;
  {
    // The lock covers just the record. Holding it during the AI call would block the scan job and
    // page saves until the answer came.
    std::lock_guard l(st.files);
    auto record = ocr::read_scan_record(*folder);
    if (!record) return std::unexpected(record.error());
    if (page >= record->pages.size()) return std::unexpected(AppError("err.scan.missing"));
    picture = *folder / record->pages[page].image;
    doubts = record->pages[page].doubts;
  }
  if (!st.ai) return std::unexpected(ocr::ai_unavailable());
  auto ai = st.ai->choose();
  if (!ai) return std::unexpected(ai.error());
  if ((*ai)->local()) {
    auto vision = vision_model_status(app);
    if (!vision) return std::unexpected(vision.error());
    if (!vision->installed) return std::unexpected(AppError("err.scan.vision_missing"));
  }
  auto bytes = zq::read_file(picture);
  if (!bytes) return std::unexpected(ocr::scan_io_error(bytes.error()));
  std::vector<std::uint8_t> data(bytes->begin(), bytes->end());
  ocr::PageCheckRequest request{text, std::move(doubts), zq::i18n::is_english() ? "English" : "Bengali"};

  // Registered under the caller's `ask` number, which lets the request be cancelled from outside.
  // It has to be matched by forget_request on every path below.
  auto cancel = st.ai->register_request(ask);
  auto work = (*ai)->begin_work();
  // There are three layers. An empty outer optional means the call threw, an error in the Result
  // comes from the back end, and an empty inner optional means there is no check to show and is
  // answered with null.
  std::optional<Result<std::optional<ocr::PageCheck>>> answer;
  std::string failure;
  // Exceptions are caught here so that the work token and the registered request are cleaned up
  // before any answer is returned.
  try {
    answer = app.runtime.blocking([&] { return (*ai)->check_page(data, request, *cancel); });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the check stopped unexpectedly";
  }
  work.reset();
  st.ai->forget_request(ask);
  if (!answer) return std::unexpected(zq::err_reason("err.ai.network", failure));
  if (!*answer) return std::unexpected(answer->error());
  if (!**answer) return Json();
  return Json{{"text", (**answer)->text}, {"summary", (**answer)->summary}};
}

Result<Json> delete_scan(App& app, std::string_view id) {
  auto folder = folder_of(app, id);
  if (!folder) return std::unexpected(folder.error());
  ScanState& st = app.scan();
  // The job thread would still be writing into the folder of a scan being read. Other scans can be
  // deleted meanwhile, since only the matching id is refused.
  if (reading_id(st) == id) return std::unexpected(AppError("err.scan.busy"));
  std::lock_guard l(st.files);
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) return std::unexpected(ocr::scan_io_error(ec.message()));
  return Json();
}

std::optional<zq::Note> read_note_if_any(const zq::Vault& vault, std::string_view path) {
  auto note = vault.read_note(path);
  if (!note) return std::nullopt;
  return std::move(*note);
}

// The text is built from the record alone, so calling it again after more approvals gives a
// complete new body, not an addition.
std::string approved_pages_text(const std::vector<ocr::PageRecord>& pages) {
  std::string out;
  std::uint64_t n = 0;
  const bool english = zq::i18n::is_english();
  for (const auto& p : pages) {
    // Counted before the approval test, so the headings keep the scan's own numbering: with page 2
    // of 3 unapproved, they carry 1 and 3.
    ++n;
    if (!p.approved) continue;
    out += "## ";
    out += zq::i18n::translate("native.scan.page", {{"n", zq::i18n::localise_digits(english, std::to_string(n))}});
    out += "\n\n";
    out += zq::trim_ws(p.text);
    out += "\n\n";
  }
  return out;
}

// Can be run again on the same scan: the note named in the record is reused and its body replaced
// by the pages approved now. The files lock is held throughout, so pages cannot change between the
// text being built and the record being written.
Result<Json> finish_scan(App& app, std::string_view id) {
  auto vault = app.app_state().vault();
  if (!vault) return std::unexpected(vault.error());
  auto folder = ocr::scan_folder(vault->root(), id);
  if (!folder) return std::unexpected(folder.error());
  std::lock_guard l(app.scan().files);
  auto record = ocr::read_scan_record(*folder);
  if (!record) return std::unexpected(record.error());
  if (std::none_of(record->pages.begin(), record->pages.end(), [](const auto& p) { return p.approved; }))
    return std::unexpected(AppError("err.scan.none_approved"));
  std::optional<zq::Note> note;
  // If the earlier note can no longer be read, for instance because it was deleted, `note` stays
  // empty and a new one is created below.
  if (record->note) note = read_note_if_any(*vault, *record->note);
  if (!note) {
    auto made = vault->create_note("04-sources", record->title);
    if (!made) return std::unexpected(made.error());
    note = std::move(*made);
  }
  // The note's present tags are passed back in, so replacing the body does not drop tags added
  // since the last run.
  auto saved = vault->save_note(note->path, approved_pages_text(record->pages), note->tags);
  if (!saved) return std::unexpected(saved.error());
  record->note = saved->note.path;
  // The note's path is recorded before the commit. If the commit fails, the next run still finds
  // this note and does not create a second one.
  if (auto wrote = ocr::write_scan_record(*folder, *record); !wrote) return std::unexpected(wrote.error());
  if (auto committed = vault->commit("Scan " + std::string(id)); !committed)
    return std::unexpected(committed.error());
  return Json(saved->note);
}

void register_scan(CommandTable& table) {
  App& app = table.app();
  // Lets the models area ask whether a scan is running without knowing ScanState. The hook keeps a
  // reference to the app, so the app must outlive it.
  app.models().hooks.scan_busy = [&app] { return app.scan().is_busy(); };
  // Until this is set, handwriting imports and page checks answer with ocr::ai_unavailable().
  app.scan().ai = make_scan_ai(app);

  table.add("import_scan", [](Call& c) -> Answer {
    auto language = c.text("language");
    bool handwriting = false;
    // The argument may be absent or null, and both mean false. Any other type than a boolean is
    // recorded as a failure and stops the command at the test below.
    if (const Json* h = c.value("handwriting", true); h && !h->is_null()) {
      if (h->is_boolean())
        handwriting = h->get<bool>();
      else
        c.fail("handwriting", "invalid type: " + zq::json_unexpected(*h) + ", expected a boolean");
    }
    auto writing = c.opt_text("writing");
    // Argument faults are gathered on the call and tested once after all are read, so import_scan
    // never runs with a bad argument.
    if (c.bad()) return Json();
    return import_scan(c.app, language, handwriting, writing);
  });
  table.add("scan_info", [](Call& c) -> Answer { return scan_info(c.app); });
  table.add("read_scan", [](Call& c) -> Answer {
    auto id = c.text("id");
    if (c.bad()) return Json();
    return read_scan(c.app, id);
  });
  table.add("save_scan_page", [](Call& c) -> Answer {
    auto id = c.text("id");
    auto page = c.u64("page");
    auto text = c.text("text");
    auto approved = c.boolean("approved");
    if (c.bad()) return Json();
    return save_scan_page(c.app, id, page, text, approved);
  });
  table.add("check_scan_page", [](Call& c) -> Answer {
    auto id = c.text("id");
    auto page = c.u64("page");
    auto text = c.text("text");
    auto ask = c.u64("ask");
    if (c.bad()) return Json();
    return check_scan_page(c.app, id, page, text, ask);
  });
  table.add("finish_scan", [](Call& c) -> Answer {
    auto id = c.text("id");
    if (c.bad()) return Json();
    return finish_scan(c.app, id);
  });
  table.add("delete_scan", [](Call& c) -> Answer {
    auto id = c.text("id");
    if (c.bad()) return Json();
    return delete_scan(c.app, id);
  });
  table.add("stop_scan", [](Call& c) -> Answer {
    stop_scan(c.app);
    return Json();
  });
}

}  // namespace zarni
