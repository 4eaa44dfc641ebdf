// The search bindings: the search model hooks that the index job is opened with, the services of
// the other areas as one call each into SearchState, and the commands `search_notes` and
// `index_status`.
#include "commands/search.h"

#include "commands.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "zq/models/catalogue.h"
#include "zq/models/model_folders.h"
#include "zq/models/search_model.h"
#include "zq/ml/embedder.h"
#include "zq/index/pending.h"
#include "zq/ml/runtime.h"
#include "zq/index/job.h"

namespace zarni {
namespace {

using zq::index::IndexJob;

// Builds the four callbacks through which the index job finds, checks, loads and runs the search
// model. The folder hook keeps a reference to app, as do the event senders below, so app must
// outlive every job opened with them.
zq::index::SearchModelHooks model_hooks(App& app) {
  zq::index::SearchModelHooks h;
  // The settings are read again on each call, so a changed models folder is picked up the next
  // time the job asks, without opening a new job.
  h.folder = [&app]() -> std::optional<std::filesystem::path> {
    zq::models::AppPlaces places{app.folders.data, app.folders.local_data};
    return zq::models::model_folder(places, zq::models::ModelFolderKind::Search, load_settings(app).models_folder);
  };
  h.present = [](const std::filesystem::path& folder) {
    return zq::models::search_model_present(zq::models::builtin_catalogue(), folder);
  };
  h.load = [](const std::filesystem::path& folder) -> std::expected<std::shared_ptr<zq::EmbedderOps>, std::string> {
    std::shared_ptr<Ort::Env> env;
    if (auto shared = zq::ml::runtime_environment()) env = *shared;  // else the embedder makes its own
    auto e = zq::ml::Embedder::load(folder, zq::ml::EmbedVariant::E5Small, std::move(env));
    if (!e) return std::unexpected(e.error());
    // The loaded embedder is moved into shared ownership and wrapped in an adapter, so the job
    // knows it just as EmbedderOps and needs no zq-ml type.
    return std::shared_ptr<zq::EmbedderOps>(
        std::make_shared<zq::EmbedderFor<zq::ml::Embedder>>(std::shared_ptr<zq::ml::Embedder>(std::move(*e))));
  };
  // Passes on the `taken` count alone; the rest of the library's result is dropped here.
  h.embed_pending = [](zq::index::NoteIndex& index, zq::EmbedderOps& e, std::size_t n) -> zq::Result<std::uint64_t> {
    auto r = zq::index::embed_pending(index, e, n);
    if (!r) return std::unexpected(r.error());
    return r->taken;
  };
  guard_search_model(app, h);  // a model that fails to load is marked and not tried again
  return h;
}

}  // namespace

void open_index_job(App& app, const std::filesystem::path& vault) {
  app.search().open(vault, app.folders.data, model_hooks(app),
                    [&app](std::string_view event, const std::string& payload) { app.emit(event, payload); });
}

// Differs from the path overload only in handing over an opened vault; hooks and event sender must
// stay the same in both.
void open_index_job(App& app, const zq::Vault& vault) {
  app.search().open(vault, app.folders.data, model_hooks(app),
                    [&app](std::string_view event, const std::string& payload) { app.emit(event, payload); });
}

void close_index_job(App& app) { app.search().close(); }

void wake_index_job(App& app) { app.search().wake(); }

zq::Result<std::shared_ptr<IndexJob>> current_index_job(App& app) { return app.search().current(); }

std::vector<std::string> known_tags(App& app) { return app.search().known_tags(); }

zq::Result<std::vector<zq::index::Passage>> search_passages(App& app, std::string_view query, std::size_t limit) {
  return app.search().search_passages(query, limit);
}

void settle_index(App& app) { app.search().settle(); }

void register_search(CommandTable& table) {
  table.add("search_notes", [](Call& c) -> Answer {
    std::string query = c.text("query");
    // Leaves before the query is used when reading the arguments has marked the call as bad.
    if (c.bad()) return Json();
    auto hits = c.app.search().search_notes(query);
    // A failed search is answered as an error and not as an empty list, so the caller can tell it
    // from a search without hits.
    if (!hits) return std::unexpected(hits.error());
    return Json(*hits);
  });
  table.add("index_status", [](Call& c) -> Answer { return Json(c.app.search().status()); });
}

}  // namespace zarni
