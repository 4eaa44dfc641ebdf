// Model catalogue status, the download job and model deletion.
#include "commands/models.h"

#include <algorithm>

#include "app.h"
#include "commands.h"
#include "commands/folders.h"
#include "commands/search.h"
#include "zq/models/search_model.h"

namespace zarni {
namespace fs = std::filesystem;
namespace models = zq::models;
using zq::AppError;
using zq::Json;
using zq::Result;

namespace {

Json models_event(std::string_view kind) { return Json{{"kind", kind}}; }

void send(App& app, const Json& payload) { app.emit("models", zq::compact(payload)); }

AppError still_downloading() { return zq::err_reason("err.ai.download", "the download is still running"); }

Result<fs::path> kind_folder(App& app, ModelKind k) {
  auto folder = model_folder(app, models::model_folder_kind(k));
  if (!folder && k == ModelKind::Search) return std::unexpected(zq::err_reason("err.search.model", "no data folder"));
  return folder;
}

// Downloads every source of a kind into its directory; progress counts the whole kind.
Result<models::DownloadOutcome> download_kind(App& app, ModelsState& st, ModelKind k, const std::atomic<bool>& stop) {
  const models::Catalogue& cat = *st.catalogue;
  const std::string id(models::model_id(k));
  auto folder = kind_folder(app, k);
  if (!folder) return std::unexpected(folder.error());
  const auto total = models::total_size(cat.files(k));
  std::uint64_t finished = 0;
  auto report = [&](std::uint64_t present, std::uint64_t) {
    send(app, Json{{"kind", "progress"}, {"id", id}, {"present", finished + present}, {"total", total}});
  };
  if (k == ModelKind::Search) {
    auto r = models::download_search_model(cat, *folder, stop, report, st.download_options);
    if (r && *r == models::DownloadOutcome::Completed) wake_index_job(app);
    return r;
  }
  const fs::path dir = models::kind_directory(cat, k, *folder);
  for (const auto& src : cat.sources_of(k)) {
    auto r = models::download_files(models::effective_base(src.base), dir, src.files, stop, report, st.download_options);
    if (!r || *r == models::DownloadOutcome::Stopped) return r;
    finished += models::total_size(src.files);
  }
  return models::DownloadOutcome::Completed;
}

void model_job(App& app, ModelsState& st) {
  std::unique_lock l(st.lock);
  for (;;) {
    if (!st.running) {
      send(app, models_event("finished"));
      return;
    }
    const ModelKind kind = *st.running;
    auto stop = st.stop;
    // A deletion of this very kind finishes before its files are fetched again.
    st.changed.wait(l, [&] { return st.deleting != kind || stop->load(); });
    l.unlock();
    Result<models::DownloadOutcome> result =
        stop->load() ? Result<models::DownloadOutcome>(models::DownloadOutcome::Stopped) : download_kind(app, st, kind, *stop);
    l.lock();
    st.running.reset();
    st.stop.reset();
    const std::string id(models::model_id(kind));
    if (!result) {
      send(app, Json{{"kind", "failed"}, {"id", id}, {"error", zq::error_in_event(result.error())}});
    } else if (*result == models::DownloadOutcome::Stopped) {
      send(app, models_event("stopped"));
      // The stop emptied the queue; what waits now was asked for after it and is served.
      if (!st.next()) return;
      continue;
    } else {
      send(app, Json{{"kind", "done"}, {"id", id}});
    }
    st.next();
  }
}

// With the lock held: starts the job thread when something waits and nothing runs or moves.
void start_job_locked(App& app, ModelsState& st) {
  if (st.running || st.moving || !st.next()) return;
  if (st.job.joinable()) st.job.join();  // the last job has sent its final event and is ending
  st.job = std::thread([&app, &st] { model_job(app, st); });
}

Json model_row(ModelKind k, const models::ModelStatus& s, std::string_view state) {
  auto lang = models::model_language(k);
  return Json{{"id", models::model_id(k)},
              {"kind", models::model_group(k)},
              {"language", lang ? Json(*lang) : Json(nullptr)},
              {"name", s.name},
              {"present", s.present},
              {"total", s.total},
              {"state", state}};
}

// Marks a kind as being deleted for the life of the guard, after the busy check under the same lock.
class DeletionMark {
 public:
  DeletionMark(ModelsState& st, ModelKind k) : st_(st) {
    std::unique_lock l(st_.lock);
    st_.changed.wait(l, [&] { return !st_.deleting; });
    if (st_.busy_locked(k)) return;
    st_.deleting = k;
    held_ = true;
  }
  ~DeletionMark() {
    if (!held_) return;
    {
      std::lock_guard l(st_.lock);
      st_.deleting.reset();
    }
    st_.changed.notify_all();
  }
  bool held() const { return held_; }

 private:
  ModelsState& st_;
  bool held_ = false;
};

Result<void> delete_files(App& app, ModelKind k, const char* error_key) {
  auto dir = model_directory(app, k);
  if (!dir) return std::unexpected(dir.error());
  auto r = models::delete_model_files(*dir, app.models().catalogue->files(k));
  if (!r) return std::unexpected(zq::err_reason(error_key, r.error()));
  return {};
}

Result<void> delete_kind(App& app, ModelKind k) {
  ModelsState& st = app.models();
  switch (k) {
    case ModelKind::Search:
      return {};  // the search model is shared with the index and is not removed here
    case ModelKind::Ai: {
      auto dir = model_directory(app, k);
      if (!dir) return std::unexpected(dir.error());
      auto files = st.catalogue->files(k);
      auto r = app.runtime.blocking([&st, d = *dir, files]() {
        st.hooks.unload_local_model();
        return models::delete_model_files(d, files);
      });
      if (!r) return std::unexpected(zq::err_reason("err.ai.local", r.error()));
      return {};
    }
    case ModelKind::Handwriting:
      if (st.hooks.scan_busy()) return std::unexpected(AppError("err.scan.busy"));
      st.hooks.unload_local_model();
      return delete_files(app, k, "err.ai.local");
    case ModelKind::DictationBn:
    case ModelKind::DictationEn:
      if (st.hooks.dictation_running()) return std::unexpected(AppError("err.dictation.busy"));
      st.hooks.unload_speech_models();
      return delete_files(app, k, "err.dictation.model");
    case ModelKind::ScanBn:
    case ModelKind::ScanEn:
      if (st.hooks.scan_busy()) return std::unexpected(AppError("err.scan.busy"));
      return delete_files(app, k, "err.scan.read");
    case ModelKind::VoiceBn:
    case ModelKind::VoiceEn:
      st.hooks.clear_voice_cache();
      return delete_files(app, k, "err.voice.failed");
  }
  return {};
}

}  // namespace

ModelsState::~ModelsState() {
  {
    std::lock_guard l(lock);
    queue.clear();
    if (stop) stop->store(true);
  }
  changed.notify_all();
  if (job.joinable()) job.join();
}

std::optional<ModelKind> ModelsState::next() {
  if (queue.empty()) return std::nullopt;
  running = queue.front();
  queue.pop_front();
  stop = std::make_shared<std::atomic<bool>>(false);
  return running;
}

bool ModelsState::busy_locked(ModelKind k) const {
  if (running == k) return true;
  for (auto q : queue)
    if (q == k) return true;
  return false;
}

bool ModelsState::is_busy(ModelKind k) {
  std::lock_guard l(lock);
  return busy_locked(k);
}

bool ModelsState::is_any_busy() {
  std::lock_guard l(lock);
  return any_busy_locked();
}

Result<fs::path> model_directory(App& app, ModelKind k) {
  auto folder = kind_folder(app, k);
  if (!folder) return std::unexpected(folder.error());
  return models::kind_directory(*app.models().catalogue, k, *folder);
}

Result<models::ModelStatus> model_status(App& app, ModelKind k) {
  const models::Catalogue& cat = *app.models().catalogue;
  auto folder = kind_folder(app, k);
  if (!folder) return std::unexpected(folder.error());
  if (k == ModelKind::Search) return models::search_model_status(cat, *folder);
  return models::files_status(models::model_display_name(k), models::kind_directory(cat, k, *folder), cat.files(k));
}

Result<models::ModelStatus> vision_model_status(App& app) { return model_status(app, ModelKind::Handwriting); }

Result<models::ModelStatus> ocr_model_status(App& app, std::string_view language) {
  return model_status(app, language == "en" ? ModelKind::ScanEn : ModelKind::ScanBn);
}

Result<std::pair<fs::path, fs::path>> voice_model_folders(App& app) {
  auto bn = model_directory(app, ModelKind::VoiceBn);
  if (!bn) return std::unexpected(bn.error());
  auto en = model_directory(app, ModelKind::VoiceEn);
  if (!en) return std::unexpected(en.error());
  return std::pair{*bn, *en};
}

Result<models::DownloadOutcome> download_ocr_model(App& app, std::string_view language, const std::atomic<bool>& stop,
                                               const models::ProgressFn& progress) {
  const ModelKind k = language == "en" ? ModelKind::ScanEn : ModelKind::ScanBn;
  auto dir = model_directory(app, k);
  if (!dir) return std::unexpected(dir.error());
  ModelsState& st = app.models();
  for (const auto& src : st.catalogue->sources_of(k)) {
    auto r = models::download_files(models::effective_base(src.base), *dir, src.files, stop, progress, st.download_options);
    if (!r || *r == models::DownloadOutcome::Stopped) return r;
  }
  return models::DownloadOutcome::Completed;
}

Result<Json> models_info(App& app) {
  ModelsState& st = app.models();
  std::deque<ModelKind> queue;
  std::optional<ModelKind> running;
  {
    std::lock_guard l(st.lock);
    queue = st.queue;
    running = st.running;
  }
  Json rows = Json::array();
  for (ModelKind k : models::CATALOGUE_ORDER) {
    auto s = model_status(app, k);
    if (!s) return std::unexpected(s.error());
    bool waiting = std::find(queue.begin(), queue.end(), k) != queue.end();
    std::string_view state = running == k ? "downloading" : waiting ? "waiting" : s->installed ? "installed" : "missing";
    rows.push_back(model_row(k, *s, state));
  }
  return Json{{"models", std::move(rows)}};
}

Result<Json> download_models(App& app, const std::vector<std::string>& ids) {
  ModelsState& st = app.models();
  std::vector<ModelKind> wanted;
  for (ModelKind k : models::CATALOGUE_ORDER) {
    bool named = std::find(ids.begin(), ids.end(), models::model_id(k)) != ids.end();
    if (!named) continue;
    auto s = model_status(app, k);
    if (!s) return std::unexpected(s.error());
    if (!s->installed) wanted.push_back(k);
  }
  if (wanted.empty()) return Json();
  std::lock_guard l(st.lock);
  for (ModelKind k : wanted) {
    bool queued = std::find(st.queue.begin(), st.queue.end(), k) != st.queue.end();
    // A kind that is being stopped is asked for again: it waits and runs after the stop.
    bool running_on = st.running == k && !(st.stop && st.stop->load());
    if (!queued && !running_on) st.queue.push_back(k);
  }
  start_job_locked(app, st);
  return Json();
}

bool hold_downloads(App& app) {
  ModelsState& st = app.models();
  std::lock_guard l(st.lock);
  if (st.any_busy_locked() || st.moving) return false;
  st.moving = true;
  return true;
}

void release_downloads(App& app) {
  ModelsState& st = app.models();
  std::lock_guard l(st.lock);
  st.moving = false;
  start_job_locked(app, st);
}

void stop_models_download(App& app) {
  ModelsState& st = app.models();
  {
    std::lock_guard l(st.lock);
    st.queue.clear();
    if (st.running && st.stop) st.stop->store(true);
  }
  st.changed.notify_all();
}

Result<Json> delete_model(App& app, const std::string& id) {
  auto kind = models::model_kind_from_id(id);
  if (kind) {
    DeletionMark mark(app.models(), *kind);
    if (!mark.held()) return std::unexpected(still_downloading());
    if (auto r = delete_kind(app, *kind); !r) return std::unexpected(r.error());
  }
  return models_info(app);
}

void register_models(CommandTable& table) {
  table.add("models_info", [](Call& c) -> Answer { return models_info(c.app); });
  table.add("download_models", [](Call& c) -> Answer {
    auto ids = c.text_list("ids");
    if (c.bad()) return Json();
    return download_models(c.app, ids);
  });
  table.add("stop_models_download", [](Call& c) -> Answer {
    stop_models_download(c.app);
    return Json();
  });
  table.add("delete_model", [](Call& c) -> Answer {
    auto id = c.text("id");
    if (c.bad()) return Json();
    return delete_model(c.app, id);
  });
}

}  // namespace zarni
