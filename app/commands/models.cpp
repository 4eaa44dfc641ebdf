// Bindings of the model commands and the application's side of the models area.
#include "commands/models.h"

#include "app.h"
#include "commands.h"
#include "commands/folders.h"
#include "commands/search.h"
#include "zq/index/job.h"
#include "zq/models/search_model.h"

namespace zarni {
namespace fs = std::filesystem;
namespace models = zq::models;
using zq::Json;
using zq::Result;

// Built anew for each operation. The hooks hold `app` by reference, so a host must not outlive it.
// The folder hook reads the settings whenever it is called, so a moved models folder takes effect
// at the next lookup.
models::ModelsHost models_host(App& app) {
  models::ModelsHost host;
  host.emit = [&app](const Json& payload) { app.emit("models", zq::compact(payload)); };
  host.folder = [&app](models::ModelFolderKind k) { return model_folder(app, k); };
  host.search_model_ready = [&app] { search_model_changed(app); };
  return host;
}

Result<models::ModelStatus> model_status(App& app, ModelKind k) { return app.models().status(models_host(app), k); }

Result<Json> models_info(App& app) { return app.models().info(models_host(app)); }

zq::Status download_models(App& app, const std::vector<std::string>& ids) {
  return app.models().download(models_host(app), ids);
}

Result<Json> delete_model(App& app, const std::string& id) {
  return app.models().remove(models_host(app), app.runtime, id);
}

Result<fs::path> model_directory(App& app, ModelKind k) { return app.models().directory(models_host(app), k); }

Result<models::ModelStatus> vision_model_status(App& app) { return model_status(app, ModelKind::Handwriting); }

Result<models::ModelStatus> ocr_model_status(App& app, std::string_view language) {
  return model_status(app, language == "en" ? ModelKind::ScanEn : ModelKind::ScanBn);
}

// Both folders are needed: the first one that fails to resolve ends the call with its error. The
// order of the pair, Bengali then English, is all that tells the two paths apart.
Result<std::pair<fs::path, fs::path>> voice_model_folders(App& app) {
  auto bn = model_directory(app, ModelKind::VoiceBn);
  if (!bn) return std::unexpected(bn.error());
  auto en = model_directory(app, ModelKind::VoiceEn);
  if (!en) return std::unexpected(en.error());
  return std::pair{*bn, *en};
}

Result<models::DownloadOutcome> download_ocr_model(App& app, std::string_view language, const std::atomic<bool>& stop,
                                                   const models::ProgressFn& progress) {
  return app.models().download_ocr(models_host(app), language, stop, progress);
}

void search_model_changed(App& app) {
  // A job that could not load the model it found never looks again; a new job for the same vault does.
  auto job = current_index_job(app);
  // A job in the "keyword_only" state is replaced by one for the same vault. In every other case,
  // including when there is no job, a wake is enough.
  if (job && (*job)->status().state == "keyword_only")
    open_index_job(app, (*job)->vault());
  else
    wake_index_job(app);
}

// Call this after `hooks.load` has been set: the loader is moved into a wrapper here, and one
// assigned later would bypass the marking of failures.
void guard_search_model(App& app, zq::index::SearchModelHooks& hooks) {
  // The index job's thread may outlive the models state while the program ends: it keeps what it needs.
  const models::Catalogue* cat = app.models().catalogue;
  // Shared ownership keeps the record of failures alive for the hooks. Both hooks use the same
  // record, so a failure marked by `load` is seen by the next call of `present`.
  std::shared_ptr<models::LoadFailures> failures = app.models().failures;
  hooks.present = [cat, failures](const fs::path& folder) { return models::search_model_usable(*cat, *failures, folder); };
  auto load = std::move(hooks.load);
  hooks.load = [cat, failures, load](const fs::path& folder) -> std::expected<std::shared_ptr<zq::EmbedderOps>, std::string> {
    // Without a loader the call fails with a text of its own, and a usable folder is then marked
    // like after any other failed load.
    std::expected<std::shared_ptr<zq::EmbedderOps>, std::string> e =
        load ? load(folder) : std::unexpected(std::string("no text embedder in this build"));
    // A load that succeeds but yields a null embedder counts as a failure too. The result is still
    // returned unchanged, so the caller must test for both.
    if (!e || !*e) {
      // The mark is tied to the snapshot found in the folder, not to the folder itself; if no
      // snapshot is found, nothing is marked.
      if (auto snap = models::search_snapshot(*cat, folder)) failures->mark(ModelKind::Search, *snap);
    }
    return e;
  };
}

void register_models(CommandTable& table) {
  table.add("models_info", [](Call& c) -> Answer { return models_info(c.app); });
  table.add("download_models", [](Call& c) -> Answer {
    auto ids = c.text_list("ids");
    if (c.bad()) return Json();
    // Success answers empty; what becomes of the download is reported through the "models" event
    // of the host.
    if (auto r = download_models(c.app, ids); !r) return std::unexpected(r.error());
    return Json();
  });
  table.add("stop_models_download", [](Call& c) -> Answer {
    c.app.models().stop();
    return Json();
  });
  table.add("delete_model", [](Call& c) -> Answer {
    auto id = c.text("id");
    if (c.bad()) return Json();
    return delete_model(c.app, id);
  });
}

}  // namespace zarni
