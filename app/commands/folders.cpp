// Folder information and moving the vault and the models folder.
#include "commands/folders.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "app.h"
#include "commands.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "zq/models/folder_move.h"
#include "zq/i18n.h"

namespace zarni {
namespace fs = std::filesystem;
namespace models = zq::models;
using zq::AppError;
using zq::Json;
using zq::Result;

namespace {

std::optional<fs::path> open_vault_root(App& app) {
  auto v = app.app_state().vault();
  if (!v) return std::nullopt;
  return v->root();
}

// The target as it was before a failed move: absent, or an empty folder.
void restore_target(const fs::path& target, bool existed) {
  (void)models::remove_tree(target);
  if (existed) {
    std::error_code ec;
    fs::create_directories(target, ec);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "file:///a%20b" → "/a b"; none for anything that is not a local file address.
std::optional<fs::path> path_from_file_uri(std::string_view uri) {
  std::string_view rest = uri.substr(7);
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with("/")) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out.push_back(rest[i]);
      continue;
    }
    if (i + 2 >= rest.size() || hex_value(rest[i + 1]) < 0 || hex_value(rest[i + 2]) < 0) return std::nullopt;
    char c = char(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return fs::path(out);
}

fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Whole components from the start, compared exactly.
bool nested(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (ia->empty() || ib->empty()) break;
    if (*ia != *ib) return false;
  }
  return true;
}

struct MovePair {
  fs::path from, to;
};

}  // namespace

models::AppPlaces app_places(const App& app) { return {app.folders.data, app.folders.local_data}; }

AppError folder_move_error(std::string reason) { return zq::err_reason("err.folder.move", std::move(reason)); }

std::optional<fs::path> models_folder_setting(const App& app) {
  auto s = load_settings(app);
  if (!s.models_folder || s.models_folder->empty()) return std::nullopt;
  return s.models_folder;
}

Result<fs::path> default_models_base(const App& app) {
  if (app.folders.local_data.empty()) return std::unexpected(folder_move_error("the local data folder is unknown"));
  return models::default_models_base(app_places(app));
}

Result<fs::path> model_folder_in(const App& app, ModelFolderKind k, const std::optional<fs::path>& base) {
  if (!base) {
    if (k == ModelFolderKind::Search && app.folders.data.empty())
      return std::unexpected(folder_move_error("the data folder is unknown"));
    if (k != ModelFolderKind::Search && app.folders.local_data.empty())
      return std::unexpected(folder_move_error("the local data folder is unknown"));
  }
  return models::model_folder_in(app_places(app), k, base);
}

Result<fs::path> model_folder(const App& app, ModelFolderKind k) {
  if (auto o = models::model_folder_override(k)) return *o;
  return model_folder_in(app, k, models_folder_setting(app));
}

Result<Json> folders_info(App& app) {
  auto base = default_models_base(app);
  if (!base) return std::unexpected(base.error());
  auto chosen = models_folder_setting(app);
  auto vault = open_vault_root(app);
  const fs::path in_use = chosen ? *chosen : *base;
  auto shared = models::shared_search_cache();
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
  const std::string text = picked->string();
  if (text.starts_with("file://")) return path_from_file_uri(text);
  if (text.find("://") != std::string::npos) return std::nullopt;
  return picked;
}

Result<Json> move_models(App& app, bool to_default) {
  std::optional<fs::path> picked;
  if (!to_default) {
    picked = pick_folder(app, "native.dialog.choose_models");
    if (!picked) return Json();
    *picked = fs::absolute(*picked).lexically_normal();
  }
  ModelsState& models = app.models();
  // Downloads asked for during the move wait in the queue and start when it is over.
  if (!hold_downloads(app)) return std::unexpected(AppError("err.folder.busy"));
  struct Release {
    App& app;
    ~Release() { release_downloads(app); }
  } release{app};
  if (models.hooks.dictation_running() || models.hooks.scan_busy()) return std::unexpected(AppError("err.folder.busy"));
  if (picked) {
    if (auto vault = open_vault_root(app); vault && models::is_inside(*picked, *vault))
      return std::unexpected(AppError("err.folder.models_in_notes"));
  }

  auto base = default_models_base(app);
  if (!base) return std::unexpected(base.error());
  const auto current = models_folder_setting(app);
  const fs::path in_use = current ? *current : *base;
  const fs::path target = picked ? *picked : *base;
  if (models::same_folder(in_use, target)) return folders_info(app);

  std::vector<MovePair> pairs;
  for (ModelFolderKind k : models::MODEL_FOLDER_KINDS) {
    if (models::model_folder_override(k)) continue;  // its models stay where the variable points
    auto from = model_folder_in(app, k, current);
    if (!from) return std::unexpected(from.error());
    auto to = model_folder_in(app, k, picked);
    if (!to) return std::unexpected(to.error());
    if (k == ModelFolderKind::Search) {
      // Only the model's own cache folder moves; anything else in the search folder stays.
      *from /= models.catalogue->search_cache_folder;
      *to /= models.catalogue->search_cache_folder;
    }
    // A target inside a folder that moves would be copied into itself.
    if (models::is_inside(*from, *to)) return std::unexpected(AppError("err.folder.inside"));
    pairs.push_back({std::move(*from), std::move(*to)});
  }
  if (picked) {
    std::error_code ec;
    fs::create_directories(*picked, ec);
    if (ec) return std::unexpected(folder_move_error(ec.message()));
  }

  std::optional<fs::path> setting = picked;
  Result<void> moved = app.runtime.blocking([&app, &models, pairs, setting]() -> Result<void> {
    models.hooks.unload_local_model();
    models.hooks.unload_speech_models();
    models.hooks.clear_voice_cache();
    for (const auto& p : pairs) {
      if (auto r = models::move_tree(p.from, p.to); !r) return std::unexpected(folder_move_error(r.error()));
    }
    if (auto r = save_models_folder(app, setting); !r) return std::unexpected(zq::err_reason("err.settings.save", r.error()));
    return {};
  });
  if (!moved) return std::unexpected(moved.error());
  wake_index_job(app);
  return folders_info(app);
}

Result<Json> move_vault(App& app) {
  auto picked_opt = pick_folder(app, "native.dialog.choose_vault");
  if (!picked_opt) return Json();
  auto vault_opt = open_vault_root(app);
  if (!vault_opt) return std::unexpected(AppError("err.vault.none"));
  const fs::path old_root = *vault_opt;
  const fs::path picked = fs::absolute(*picked_opt).lexically_normal();
  if (models::same_folder(old_root, picked)) return Json();
  if (nested(canonical_or_same(picked), canonical_or_same(old_root))) return std::unexpected(AppError("err.folder.inside"));

  ModelsState& models = app.models();
  // A scan reads and a recording writes files inside the vault while they run.
  if (models.hooks.scan_busy() || models.hooks.recording_live()) return std::unexpected(AppError("err.folder.busy"));

  auto base = default_models_base(app);
  if (!base) return std::unexpected(base.error());
  auto chosen = models_folder_setting(app);
  const fs::path models_root = chosen ? *chosen : *base;
  if (models::is_inside(picked, models_root) && !models::is_inside(old_root, models_root))
    return std::unexpected(AppError("err.folder.models_in_notes"));
  // Moving into a folder that already holds files would mix two trees; switching to it silently
  // would look like a move that lost the notes.
  if (!models::is_empty_dir(picked)) return std::unexpected(folder_move_error(zq::path_text(picked) + " is not empty"));
  std::error_code ec;
  const bool target_existed = fs::exists(picked, ec);

  commit_pending_edits(app);
  close_vault(app);
  // Whatever happens below, a vault is open again at the end: the new one or the old one.
  auto reopen_old = [&] { (void)switch_vault(app, old_root); };

  std::expected<models::Relocated, std::string> moved;
  try {
    moved = app.runtime.blocking([old_root, picked]() -> std::expected<models::Relocated, std::string> {
      // Lets the closed index and any watcher let go of the folder before it moves.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      try {
        return models::relocate_tree(old_root, picked);
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    });
  } catch (const std::exception& e) {
    moved = std::unexpected(std::string(e.what()));
  }
  if (moved && *moved == models::Relocated::Nothing) moved = std::unexpected(zq::path_text(old_root) + " is gone");
  if (!moved) {
    // A copy that failed part-way leaves only its own files at the target; the source is whole.
    if (fs::exists(old_root, ec)) app.runtime.blocking([&] { restore_target(picked, target_existed); });
    reopen_old();
    return std::unexpected(folder_move_error(moved.error()));
  }

  auto opened = switch_vault(app, picked);
  if (!opened) {
    // The new place cannot be opened: undo the move so that the old vault opens as it was.
    app.runtime.blocking([&] {
      if (*moved == models::Relocated::Renamed) {
        std::error_code e;
        fs::rename(picked, old_root, e);
        if (!e && target_existed) fs::create_directories(picked, e);
      } else {
        restore_target(picked, target_existed);
      }
    });
    reopen_old();
    return std::unexpected(opened.error());
  }
  // The old folder goes only now: every file was checked at the new place and the vault is open there.
  if (*moved == models::Relocated::Copied) app.runtime.blocking([&] { (void)models::remove_tree(old_root); });
  return Json(*opened);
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
