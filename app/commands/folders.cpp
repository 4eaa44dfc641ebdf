// Folder information and moving the vault and the models folder.
#include "commands/folders.h"

#include "zq/base/text.h"

#include <memory>

#include "app.h"
#include "commands.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "zq/index/job.h"
#include "zq/models/folder_moves.h"
#include "zq/i18n.h"

namespace zarni {
namespace fs = std::filesystem;
namespace models = zq::models;
using zq::AppError;
using zq::Json;
using zq::Result;

namespace {

// Drops the error of `vault()`, since each caller treats a closed vault differently:
// `folders_info` answers null for it, `move_vault` refuses, and `move_models` passes the empty
// value on.
std::optional<fs::path> open_vault_root(App& app) {
  auto v = app.app_state().vault();
  if (!v) return std::nullopt;
  return v->root();
}
}  // namespace

models::AppPlaces app_places(const App& app) { return {app.folders.data, app.folders.local_data}; }

AppError folder_move_error(std::string reason) { return models::folder_move_error(std::move(reason)); }

std::optional<fs::path> models_folder_setting(const App& app) {
  return models::chosen_folder(load_settings(app).models_folder);
}

Result<fs::path> default_models_base(const App& app) { return models::resolve_default_models_base(app_places(app)); }

// Takes the base from the caller, so a folder can be worked out for a base that the settings do
// not name; `model_folder` uses the one in the settings.
Result<fs::path> model_folder_in(const App& app, ModelFolderKind k, const std::optional<fs::path>& base) {
  return models::resolve_model_folder_in(app_places(app), k, base);
}

Result<fs::path> model_folder(const App& app, ModelFolderKind k) {
  return models::resolve_model_folder(app_places(app), k, models_folder_setting(app));
}

Result<Json> folders_info(App& app) {
  // The default base is reported even when another folder is chosen, so failing to resolve it
  // fails the whole answer.
  auto base = default_models_base(app);
  if (!base) return std::unexpected(base.error());
  auto chosen = models_folder_setting(app);
  auto vault = open_vault_root(app);
  const fs::path in_use = chosen ? *chosen : *base;
  auto shared = models::shared_search_cache();
  // "models" is the folder in use, either the chosen one or the default. "models_in_notes" is
  // false when no vault is open.
  return Json{{"vault", vault ? Json(zq::path_text(*vault)) : Json(nullptr)},
              {"models", zq::path_text(in_use)},
              {"models_chosen", chosen.has_value()},
              {"models_default", zq::path_text(*base)},
              {"models_in_notes", vault && models::is_inside(*vault, in_use)},
              {"search_shared", shared ? Json(zq::path_text(*shared)) : Json(nullptr)}};
}

std::optional<fs::path> pick_folder(App& app, std::string_view title_key) {
  auto picked = app.shell.dialogs().pick_folder(zq::i18n::translate(title_key));
  if (!picked) return std::nullopt;
  // The dialog may answer with an address instead of a path; one that names no local file counts
  // as a cancelled dialog.
  auto text = zq::dialog_answer_path(picked->string());
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// An empty `picked` stands for the default folder, so a cancelled dialog has to return early:
// falling through would move the models to the default.
Result<Json> move_models(App& app, bool to_default) {
  std::optional<fs::path> picked;
  if (!to_default) {
    picked = pick_folder(app, "native.dialog.choose_models");
    if (!picked) return Json();
    *picked = fs::absolute(*picked).lexically_normal();
  }
  // The library carries out the move and calls back for what belongs to the application: saving
  // the new folder in the settings and making the index job look for the search model again.
  models::ModelsMove move{app_places(app), open_vault_root(app), models_folder_setting(app),
                          [&app](const std::optional<fs::path>& folder) -> zq::Status {
                            if (auto r = save_models_folder(app, folder); !r)
                              return std::unexpected(zq::err_reason("err.settings.save", r.error()));
                            return {};
                          },
                          [&app] { search_model_changed(app); }};
  if (auto r = models::move_models(app.models(), models_host(app), app.runtime, move, picked); !r)
    return std::unexpected(r.error());
  // Resolved again after the move, so the answer shows the folders as they now are.
  return folders_info(app);
}

Result<Json> move_vault(App& app) {
  // The dialog comes before the check for an open vault, so cancelling gives an empty answer and
  // no error.
  auto picked = pick_folder(app, "native.dialog.choose_vault");
  if (!picked) return Json();
  auto old_root = open_vault_root(app);
  if (!old_root) return std::unexpected(AppError("err.vault.none"));
  auto base = default_models_base(app);
  if (!base) return std::unexpected(base.error());
  auto chosen = models_folder_setting(app);
  // The closed vault's index job ends with the last search that still holds it.
  std::weak_ptr<zq::index::IndexJob> job;
  // Only a weak reference is kept: a shared one held by the callback would keep the job alive, and
  // `expired()` could never become true. `j` itself is gone when this statement ends. With no job,
  // the empty weak pointer counts as expired at once.
  if (auto j = current_index_job(app)) job = *j;
  models::VaultMove move{chosen ? *chosen : *base,
                         [&app] {
                           // Must come before the close: `commit_pending_edits` takes the vault
                           // from the application state and does nothing once that is empty.
                           commit_pending_edits(app);
                           close_vault(app);
                         },
                         [job] { return job.expired(); },
                         [&app](const fs::path& folder) -> Result<Json> {
                           // Opening through `switch_vault` also saves the folder in the settings
                           // and starts a new index job.
                           auto opened = switch_vault(app, folder);
                           if (!opened) return std::unexpected(opened.error());
                           return Json(*opened);
                         }};
  // The target is normalised by its text alone: "/home/u/x/../Notes" becomes "/home/u/Notes",
  // without resolving symbolic links.
  return models::move_vault(app.runtime, app.models().hooks, *old_root, fs::absolute(*picked).lexically_normal(), move);
}

void register_folders(CommandTable& table) {
  table.add("folders_info", [](Call& c) -> Answer { return folders_info(c.app); });
  table.add("move_vault", [](Call& c) -> Answer { return move_vault(c.app); });
  table.add("move_models", [](Call& c) -> Answer {
    bool to_default = c.boolean("toDefault");
    if (c.bad()) return Json();
    return move_models(c.app, to_default);
  });
}

}  // namespace zarni
