// The models move and the vault move over the tree primitives of zq-base.
#include "zq/models/folder_moves.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "zq/base/tree.h"

namespace zq::models {
namespace fs = std::filesystem;

namespace {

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

// The target as it was before a failed move: absent, or an empty folder.
void restore_target(const fs::path& target, bool existed) {
  (void)remove_tree(target);
  if (existed) {
    std::error_code ec;
    fs::create_directories(target, ec);
  }
}

// Waits until the closed vault is let go of. The index job ends with the last search that still
// holds it, which is short; past the limit the move goes on (a rename or copy still works on
// this system while a file is open).
void wait_released(const std::function<bool()>& released) {
  if (!released) return;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!released() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

Result<std::vector<MovePair>> models_move_pairs(const AppPlaces& places, const std::string& search_cache_folder,
                                                const std::optional<fs::path>& current,
                                                const std::optional<fs::path>& target) {
  std::vector<MovePair> pairs;
  for (ModelFolderKind k : MODEL_FOLDER_KINDS) {
    if (model_folder_override(k)) continue;  // its models stay where the variable points
    auto from = resolve_model_folder_in(places, k, current);
    if (!from) return std::unexpected(from.error());
    auto to = resolve_model_folder_in(places, k, target);
    if (!to) return std::unexpected(to.error());
    if (k == ModelFolderKind::Search) {
      // Only the model's own cache folder moves; anything else in the search folder stays.
      *from /= search_cache_folder;
      *to /= search_cache_folder;
    }
    // A target inside a folder that moves would be copied into itself.
    if (is_inside(*from, *to)) return std::unexpected(AppError("err.folder.inside"));
    pairs.push_back({std::move(*from), std::move(*to)});
  }
  return pairs;
}

Status move_model_folders(const std::vector<MovePair>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto r = move_tree(pairs[i].from, pairs[i].to);
    if (r) continue;
    std::string why = r.error();
    // Back where they were, so that the setting, which still names the old place, stays true.
    for (std::size_t j = i; j-- > 0;) {
      if (auto back = move_tree(pairs[j].to, pairs[j].from); !back)
        why += "; " + path_text(pairs[j].to) + " could not be moved back: " + back.error();
    }
    return std::unexpected(folder_move_error(std::move(why)));
  }
  return {};
}

Status move_models(ModelsState& state, const ModelsHost& host, Runtime& runtime, const ModelsMove& move,
                   const std::optional<fs::path>& picked) {
  // Downloads asked for during the move wait in the queue and start when it is over.
  if (!state.hold_downloads()) return std::unexpected(AppError("err.folder.busy"));
  struct Release {
    ModelsState& state;
    const ModelsHost& host;
    ~Release() { state.release_downloads(host); }
  } release{state, host};
  if (state.hooks.dictation_running() || state.hooks.scan_busy()) return std::unexpected(AppError("err.folder.busy"));
  if (picked && move.vault && is_inside(*picked, *move.vault)) return std::unexpected(AppError("err.folder.models_in_notes"));

  auto base = resolve_default_models_base(move.places);
  if (!base) return std::unexpected(base.error());
  const auto current = chosen_folder(move.current);
  const fs::path in_use = current ? *current : *base;
  const fs::path target = picked ? *picked : *base;
  if (same_folder(in_use, target)) return {};

  auto pairs = models_move_pairs(move.places, state.catalogue->search_cache_folder, current, picked);
  if (!pairs) return std::unexpected(pairs.error());
  if (picked) {
    std::error_code ec;
    fs::create_directories(*picked, ec);
    if (ec) return std::unexpected(folder_move_error(ec.message()));
  }
  Status moved = runtime.blocking([&state, &move, &pairs, &picked]() -> Status {
    state.hooks.unload_local_model();
    state.hooks.unload_speech_models();
    state.hooks.clear_voice_cache();
    if (auto r = move_model_folders(*pairs); !r) return r;
    if (auto r = move.save_setting(picked); !r) {
      // The setting still names the old place: so must the files.
      std::vector<MovePair> back;
      for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) back.push_back({it->to, it->from});
      (void)move_model_folders(back);
      return r;
    }
    return {};
  });
  if (!moved) return moved;
  if (move.moved) move.moved();
  return {};
}

Result<Json> move_vault(Runtime& runtime, const ModelHooks& hooks, const fs::path& old_root, const fs::path& picked,
                        const VaultMove& move) {
  if (same_folder(old_root, picked)) return Json();
  if (nested(canonical_or_same(picked), canonical_or_same(old_root))) return std::unexpected(AppError("err.folder.inside"));
  // A scan reads and a recording writes files inside the vault while they run.
  if (hooks.scan_busy() || hooks.recording_live()) return std::unexpected(AppError("err.folder.busy"));
  if (is_inside(picked, move.models_root) && !is_inside(old_root, move.models_root))
    return std::unexpected(AppError("err.folder.models_in_notes"));
  // Moving into a folder that already holds files would mix two trees; switching to it silently
  // would look like a move that lost the notes.
  if (!is_empty_dir(picked)) return std::unexpected(folder_move_error(path_text(picked) + " is not empty"));
  std::error_code ec;
  const bool target_existed = fs::exists(picked, ec);

  move.close();
  // Whatever happens below, a vault is open again at the end: the new one or the old one.
  auto reopen_old = [&] { (void)move.open(old_root); };

  std::expected<Relocated, std::string> moved;
  try {
    moved = runtime.blocking([&move, old_root, picked]() -> std::expected<Relocated, std::string> {
      wait_released(move.released);
      try {
        return relocate_tree(old_root, picked);
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    });
  } catch (const std::exception& e) {
    moved = std::unexpected(std::string(e.what()));
  }
  if (moved && *moved == Relocated::Nothing) moved = std::unexpected(path_text(old_root) + " is gone");
  if (!moved) {
    // A copy that failed part-way leaves only its own files at the target; the source is whole.
    if (fs::exists(old_root, ec)) runtime.blocking([&] { restore_target(picked, target_existed); });
    reopen_old();
    return std::unexpected(folder_move_error(moved.error()));
  }

  auto opened = move.open(picked);
  if (!opened) {
    // The new place cannot be opened: undo the move so that the old vault opens as it was.
    runtime.blocking([&] {
      if (*moved == Relocated::Renamed) {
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
  if (*moved == Relocated::Copied) runtime.blocking([&] { (void)remove_tree(old_root); });
  return opened;
}

}  // namespace zq::models
