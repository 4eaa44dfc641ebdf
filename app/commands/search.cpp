// Search commands and the open index job (SearchState): opening the job for a vault (the old
// job's thread is stopped and joined first, so it never writes into the new vault's rows), the
// search model hooks of the job, and the commands `search_notes` and `index_status`.
#include "commands/search.h"

#include <chrono>
#include <thread>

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
#include "zq/index/vault_source.h"
#include "zq/vault/vault.h"

namespace zarni {
namespace {

using zq::index::IndexJob;

zq::index::SearchModelHooks model_hooks(App& app) {
  zq::index::SearchModelHooks h;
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
    return std::shared_ptr<zq::EmbedderOps>(
        std::make_shared<zq::EmbedderFor<zq::ml::Embedder>>(std::shared_ptr<zq::ml::Embedder>(std::move(*e))));
  };
  h.embed_pending = [](zq::index::NoteIndex& index, zq::EmbedderOps& e, std::size_t n) -> zq::Result<std::uint64_t> {
    auto r = zq::index::embed_pending(index, e, n);
    if (!r) return std::unexpected(r.error());
    return r->taken;
  };
  guard_search_model(app, h);  // a model that fails to load is marked and not tried again
  return h;
}

void take_and_stop(SearchState& s) {
  std::shared_ptr<IndexJob> old;
  {
    std::lock_guard l(s.lock);
    old = std::move(s.job);
    s.job.reset();
  }
  if (old) old->stop();  // waits for its thread: nothing of the old vault is written after this
}

}  // namespace

SearchState::~SearchState() {
  if (job) job->stop();
}

void open_index_job(App& app, const std::filesystem::path& vault) {
  SearchState& s = app.search();
  std::lock_guard serial(s.open_lock);
  take_and_stop(s);
  auto fail = [&](zq::AppError e) {
    std::lock_guard l(s.lock);
    s.open_failure = std::move(e);
  };
  if (app.folders.data.empty()) return fail(zq::err_reason("err.index.failed", "no data folder"));
  std::error_code ec;
  std::filesystem::create_directories(app.folders.data, ec);  // a failure shows in the open below
  auto v = zq::Vault::open(vault);
  if (!v) return fail(v.error());
  auto source = std::make_shared<const zq::index::VaultNotes>(std::move(*v));
  auto job = IndexJob::open(vault, app.folders.data / "index.db", source, model_hooks(app),
                            [&app](std::string_view event, const std::string& payload) { app.emit(event, payload); });
  if (!job) return fail(job.error());
  std::lock_guard l(s.lock);
  s.job = std::move(*job);
  s.open_failure.reset();
}

void close_index_job(App& app) {
  SearchState& s = app.search();
  std::lock_guard serial(s.open_lock);
  take_and_stop(s);
  std::lock_guard l(s.lock);
  s.open_failure.reset();
}

void wake_index_job(App& app) {
  SearchState& s = app.search();
  std::lock_guard l(s.lock);
  if (s.job) s.job->wake();
}

zq::Result<std::shared_ptr<IndexJob>> current_index_job(App& app) {
  SearchState& s = app.search();
  std::lock_guard l(s.lock);
  if (s.job) return s.job;
  if (s.open_failure) return std::unexpected(*s.open_failure);
  return std::unexpected(zq::err("err.vault.none"));
}

std::vector<std::string> known_tags(App& app) {
  auto job = current_index_job(app);
  if (!job) return {};
  auto tags = (*job)->index().tags();
  return tags ? std::move(*tags) : std::vector<std::string>{};
}

zq::Result<std::vector<zq::index::Passage>> search_passages(App& app, std::string_view query, std::size_t limit) {
  auto job = current_index_job(app);
  if (!job) return std::unexpected(job.error());
  return (*job)->index().passages(query, (*job)->embedder(), limit);
}

void settle_index(App& app) {
  using namespace std::chrono;
  auto job = current_index_job(app);
  if (!job) return;
  // Settled twice, a moment apart: a change just written may not have reached the watcher yet.
  const auto deadline = steady_clock::now() + seconds(60);
  int quiet = 0;
  while (quiet < 2 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    quiet = (*job)->settled() ? quiet + 1 : 0;
  }
}

void register_search(CommandTable& table) {
  table.add("search_notes", [](Call& c) -> Answer {
    std::string query = c.text("query");
    if (c.bad()) return Json();
    auto job = current_index_job(c.app);
    if (!job) return std::unexpected(job.error());
    auto hits = (*job)->index().search(query, (*job)->embedder(), 20);
    if (!hits) return std::unexpected(hits.error());
    return Json(*hits);
  });
  table.add("index_status", [](Call& c) -> Answer {
    auto job = current_index_job(c.app);
    return Json(job ? (*job)->status() : zq::index::IndexStatus{});
  });
}

}  // namespace zarni
