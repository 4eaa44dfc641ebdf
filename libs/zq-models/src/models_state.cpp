// The models area's state: status rows, the download job, deletion and the load-failure marks.
#include "zq/models/models_state.h"

#include <algorithm>

#include "zq/models/search_model.h"

namespace zq::models {
namespace fs = std::filesystem;

namespace {

// Keeps the queue of model downloads, the one thread that works through it, the deletion of models
// and the marks for models that failed to load. download() queues kinds and start_job_locked()
// starts job(), which takes them one by one through next_locked() and fetches each in
// download_kind(). The queue, the running kind, its stop flag and the deletion and moving marks
// are shared under one lock, while files are measured, fetched and deleted without it. Methods
// ending in _locked need the caller to hold that lock. A deletion and a download of the same kind
// wait for each other through changed_.
Json event(std::string_view kind) { return Json{{"kind", kind}}; }

AppError still_downloading() { return err_reason("err.ai.download", "the download is still running"); }

Json model_row(ModelKind k, const ModelStatus& s, std::string_view state) {
  auto lang = model_language(k);
  return Json{{"id", model_id(k)},
              {"kind", model_group(k)},
              {"language", lang ? Json(*lang) : Json(nullptr)},
              {"name", s.name},
              {"present", s.present},
              {"total", s.total},
              {"state", state}};
}

}  // namespace

ModelsState::~ModelsState() {
  {
    std::lock_guard l(lock);
    queue.clear();
    if (stop_) stop_->store(true);
  }
  // A job that waits for a deletion sleeps on changed_ and must be woken to see the flag. The join
  // comes after the lock is released because job() takes the lock again before it ends.
  changed_.notify_all();
  if (job_.joinable()) job_.join();
}

Result<fs::path> ModelsState::kind_folder(const ModelsHost& host, ModelKind k) const {
  auto folder = host.folder ? host.folder(model_folder_kind(k))
                            : Result<fs::path>(std::unexpected(folder_move_error("no model folders")));
  if (!folder && k == ModelKind::Search) return std::unexpected(err_reason("err.search.model", "no data folder"));
  return folder;
}

Result<fs::path> ModelsState::directory(const ModelsHost& host, ModelKind k) const {
  auto folder = kind_folder(host, k);
  if (!folder) return std::unexpected(folder.error());
  return kind_directory(*catalogue, k, *folder);
}

// Keeps at most one mark per kind. The path is stored in normal form so that it matches a
// normalised path by text, as "a/./b" and "a/b" do.
void LoadFailures::mark(ModelKind k, const fs::path& dir) {
  std::lock_guard l(lock_);
  std::erase_if(marks_, [k](const auto& m) { return m.first == k; });
  marks_.push_back({k, dir.lexically_normal()});
}

void LoadFailures::clear(ModelKind k) {
  std::lock_guard l(lock_);
  std::erase_if(marks_, [k](const auto& m) { return m.first == k; });
}

std::optional<fs::path> LoadFailures::of(ModelKind k) const {
  std::lock_guard l(lock_);
  for (const auto& [kind, dir] : marks_)
    if (kind == k) return dir;
  return std::nullopt;
}

// A mark rules out one snapshot, not the kind: once "refs/main" names another complete snapshot,
// the model is usable with the mark still in place.
bool search_model_usable(const Catalogue& cat, const LoadFailures& failures, const fs::path& search_folder) {
  if (!search_model_present(cat, search_folder)) return false;
  auto bad = failures.of(ModelKind::Search);
  auto snap = search_snapshot(cat, search_folder);
  return !bad || !snap || snap->lexically_normal() != *bad;
}

Result<ModelStatus> ModelsState::status(const ModelsHost& host, ModelKind k) {
  const Catalogue& cat = *catalogue;
  auto folder = kind_folder(host, k);
  if (!folder) return std::unexpected(folder.error());
  if (k == ModelKind::Search) {
    auto st = search_model_status(cat, *folder);
    if (st.installed && !search_model_usable(cat, *failures, *folder)) {
      // Its files are all there but it does not load: report it like a partial download.
      st.installed = false;
      // For a complete snapshot present was set to the total. The recount looks at the pinned
      // directory, which need not be the snapshot that failed.
      st.present = bytes_present(kind_directory(cat, k, *folder), cat.files(k));
    }
    return st;
  }
  const fs::path dir = kind_directory(cat, k, *folder);
  auto st = files_status(model_display_name(k), dir, cat.files(k));
  // A mark for another folder no longer counts. The byte count stays as measured, so a row can
  // read "missing" with present equal to total.
  if (auto bad = failures->of(k); bad && *bad == dir.lexically_normal()) st.installed = false;
  return st;
}

Result<Json> ModelsState::info(const ModelsHost& host) {
  std::deque<ModelKind> waiting;
  std::optional<ModelKind> now;
  {
    std::lock_guard l(lock);
    waiting = queue;
    now = running;
  }
  Json rows = Json::array();
  for (ModelKind k : CATALOGUE_ORDER) {
    auto s = status(host, k);
    if (!s) return std::unexpected(s.error());
    bool queued = std::find(waiting.begin(), waiting.end(), k) != waiting.end();
    // The order decides: a kind being fetched or waiting is shown as such even when its files are
    // complete.
    std::string_view state = now == k ? "downloading" : queued ? "waiting" : s->installed ? "installed" : "missing";
    rows.push_back(model_row(k, *s, state));
  }
  return Json{{"models", std::move(rows)}};
}

Result<DownloadOutcome> ModelsState::download_kind(const ModelsHost& host, ModelKind k, const std::atomic<bool>& stop) {
  const Catalogue& cat = *catalogue;
  const std::string id(model_id(k));
  auto folder = kind_folder(host, k);
  if (!folder) return std::unexpected(folder.error());
  const fs::path dir = kind_directory(cat, k, *folder);
  const auto total = total_size(cat.files(k));
  auto report = [&](std::uint64_t present, std::uint64_t) {
    if (host.emit) host.emit(Json{{"kind", "progress"}, {"id", id}, {"present", present}, {"total", total}});
  };
  // A model that failed to load is fetched afresh: its files have the right sizes, so the
  // downloader would otherwise keep them. Only our own files go; another program's snapshot stays.
  const auto bad = failures->of(k);
  if (bad && *bad == dir.lexically_normal()) {
    if (auto r = delete_model_files(dir, cat.files(k)); !r) return std::unexpected(download_error(r.error()));
  }
  // The failed path goes along so that a "refs/main" naming it is not kept; an empty path means
  // that nothing is marked.
  Result<DownloadOutcome> r = k == ModelKind::Search
                                  ? download_search_model(cat, *folder, stop, report, download_options, bad.value_or(fs::path()))
                                  : download_sources(cat.sources_of(k), dir, stop, report, download_options);
  if (r && *r == DownloadOutcome::Completed) {
    failures->clear(k);
    if (k == ModelKind::Search && host.search_model_ready) host.search_model_ready();
  }
  return r;
}

// The host is taken by value because the thread outlives the call that started it. Events sent
// through send go out with the lock held; the progress events of download_kind() do not.
void ModelsState::job(ModelsHost host) {
  auto send = [&](const Json& payload) {
    if (host.emit) host.emit(payload);
  };
  std::unique_lock l(lock);
  for (;;) {
    if (!running) {
      send(event("finished"));
      return;
    }
    const ModelKind kind = *running;
    // The copy keeps the flag alive and readable while the lock is released.
    auto stop = stop_;
    // A deletion of this very kind finishes before its files are fetched again.
    changed_.wait(l, [&] { return deleting_ != kind || stop->load(); });
    l.unlock();
    Result<DownloadOutcome> result =
        stop->load() ? Result<DownloadOutcome>(DownloadOutcome::Stopped) : download_kind(host, kind, *stop);
    l.lock();
    // Clearing these and choosing the next kind happen under one hold of the lock, so nobody sees
    // the job idle while more is waiting.
    running.reset();
    stop_.reset();
    const std::string id(model_id(kind));
    if (!result) {
      send(Json{{"kind", "failed"}, {"id", id}, {"error", error_in_event(result.error())}});
    } else if (*result == DownloadOutcome::Stopped) {
      send(event("stopped"));
      // The stop emptied the queue; what waits now was asked for after it and is served.
      if (!next_locked()) return;
      continue;
    } else {
      send(Json{{"kind", "done"}, {"id", id}});
    }
    // A failed kind does not end the run. With an empty queue running stays empty, and the top of
    // the loop sends "finished"; after a stop with nothing waiting, "stopped" is the last event
    // instead.
    next_locked();
  }
}

void ModelsState::start_job_locked(const ModelsHost& host) {
  // next_locked() is tested last because it takes the kind out of the queue; while moving_ is set,
  // the entries stay there for release_downloads().
  if (running || moving_ || !next_locked()) return;
  // With running empty under the lock, the old thread has given up the lock for good, so this join
  // cannot deadlock on it.
  if (job_.joinable()) job_.join();  // the last job has sent its final event and is ending
  job_ = std::thread([this, host] { job(host); });
}

std::optional<ModelKind> ModelsState::next_locked() {
  if (queue.empty()) return std::nullopt;
  running = queue.front();
  queue.pop_front();
  // Each kind gets a flag of its own, so a stop meant for the last one cannot end this one.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  return running;
}

bool ModelsState::busy_locked(ModelKind k) const {
  if (running == k) return true;
  return std::find(queue.begin(), queue.end(), k) != queue.end();
}

bool ModelsState::is_busy(ModelKind k) {
  std::lock_guard l(lock);
  return busy_locked(k);
}

bool ModelsState::is_any_busy() {
  std::lock_guard l(lock);
  return any_busy_locked();
}

// Names that match no kind are passed over and a repeated name counts once, as the loop runs over
// the catalogue. If all the named kinds are installed, no job starts and no event is sent.
Status ModelsState::download(const ModelsHost& host, const std::vector<std::string>& ids) {
  std::vector<ModelKind> wanted;
  for (ModelKind k : CATALOGUE_ORDER) {
    bool named = std::find(ids.begin(), ids.end(), model_id(k)) != ids.end();
    if (!named) continue;
    auto s = status(host, k);
    if (!s) return std::unexpected(s.error());
    if (!s->installed) wanted.push_back(k);
  }
  if (wanted.empty()) return {};
  std::lock_guard l(lock);
  for (ModelKind k : wanted) {
    bool queued = std::find(queue.begin(), queue.end(), k) != queue.end();
    // A kind that is being stopped is asked for again: it waits and runs after the stop.
    bool running_on = running == k && !(stop_ && stop_->load());
    if (!queued && !running_on) queue.push_back(k);
  }
  start_job_locked(host);
  return {};
}

void ModelsState::stop() {
  {
    std::lock_guard l(lock);
    queue.clear();
    if (running && stop_) stop_->store(true);
  }
  changed_.notify_all();
}

// After a true result downloads can still be queued, but none starts until release_downloads() is
// called.
bool ModelsState::hold_downloads() {
  std::lock_guard l(lock);
  if (any_busy_locked() || moving_) return false;
  moving_ = true;
  return true;
}

void ModelsState::release_downloads(const ModelsHost& host) {
  std::lock_guard l(lock);
  moving_ = false;
  start_job_locked(host);
}

void ModelsState::wait_for_job() {
  std::thread ending;
  {
    std::lock_guard l(lock);
    if (running) return;  // a job that still works is not waited for
    // The thread is moved out so that the join runs without the lock.
    ending = std::move(job_);
  }
  if (ending.joinable()) ending.join();
}

// Runs in the caller's thread beside the queue, with the caller's own stop flag, and leaves
// running unset. Any language but "en" selects ScanBn.
Result<DownloadOutcome> ModelsState::download_ocr(const ModelsHost& host, std::string_view language,
                                                  const std::atomic<bool>& stop, const ProgressFn& progress) {
  const ModelKind k = language == "en" ? ModelKind::ScanEn : ModelKind::ScanBn;
  auto dir = directory(host, k);
  if (!dir) return std::unexpected(dir.error());
  return download_sources(catalogue->sources_of(k), *dir, stop, progress, download_options);
}

Status ModelsState::delete_kind(const ModelsHost& host, Runtime& runtime, ModelKind k) {
  auto dir = directory(host, k);
  if (!dir) return std::unexpected(dir.error());
  const auto files = catalogue->files(k);
  auto remove_files = [&](const char* error_key) -> Status {
    auto r = delete_model_files(*dir, files);
    if (!r) return std::unexpected(err_reason(error_key, r.error()));
    failures->clear(k);
    return {};
  };
  switch (k) {
    case ModelKind::Search: {
      // The search model is shared with the index and stays, unless it failed to load: then its
      // pinned snapshot goes so that it can be downloaded again.
      auto bad = failures->of(k);
      // A failed snapshot other than the pinned one is left alone, and the call still succeeds.
      if (!bad || *bad != dir->lexically_normal()) return {};
      return remove_files("err.search.model");
    }
    case ModelKind::Ai: {
      auto r = runtime.blocking([this, d = *dir, files]() {
        hooks.unload_local_model();
        return delete_model_files(d, files);
      });
      if (!r) return std::unexpected(err_reason("err.ai.local", r.error()));
      failures->clear(k);
      return {};
    }
    case ModelKind::Handwriting:
      // The busy check comes first, so a refused deletion leaves the loaded model as it is.
      if (hooks.scan_busy()) return std::unexpected(AppError("err.scan.busy"));
      hooks.unload_local_model();
      return remove_files("err.ai.local");
    case ModelKind::DictationBn:
    case ModelKind::DictationEn:
      if (hooks.dictation_running()) return std::unexpected(AppError("err.dictation.busy"));
      hooks.unload_speech_models();
      return remove_files("err.dictation.model");
    case ModelKind::ScanBn:
    case ModelKind::ScanEn:
      if (hooks.scan_busy()) return std::unexpected(AppError("err.scan.busy"));
      return remove_files("err.scan.read");
    case ModelKind::VoiceBn:
    case ModelKind::VoiceEn:
      hooks.clear_voice_cache();
      return remove_files("err.voice.failed");
  }
  return {};
}

Result<Json> ModelsState::remove(const ModelsHost& host, Runtime& runtime, const std::string& id) {
  if (auto kind = model_kind_from_id(id)) {
    // The kind is marked as being deleted after the busy check under the same lock, so no
    // download of it can start before its files are gone.
    {
      std::unique_lock l(lock);
      // One deletion runs at a time. The busy check follows the wait because waiting lets go of
      // the lock, and a download may be queued meanwhile.
      changed_.wait(l, [&] { return !deleting_; });
      if (busy_locked(*kind)) return std::unexpected(still_downloading());
      deleting_ = *kind;
    }
    auto r = delete_kind(host, runtime, *kind);
    {
      std::lock_guard l(lock);
      // Reset before the result is looked at, so that a failed deletion also lets a waiting
      // download go on.
      deleting_.reset();
    }
    changed_.notify_all();
    if (!r) return std::unexpected(r.error());
  }
  return info(host);
}

}  // namespace zq::models
