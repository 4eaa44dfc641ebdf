// Moving the models folder and the vault. Every refusal is decided before a file is touched.
// A models move either brings every model folder to the new place and then names it in the
// settings, or, when one folder fails, moves back the ones already moved, so that every model is
// where the setting says. A vault move leaves a vault open at the end (the new one or the old
// one), and removes the old folder only after the copy was checked file by file and the new
// vault is open.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/base/threads.h"
#include "zq/models/model_folders.h"
#include "zq/models/models_state.h"

namespace zq::models {

struct MovePair {
  std::filesystem::path from, to;
};

// One pair per folder kind that moves, in folder-kind order, from below `current` to below
// `target` (none: the default places). A kind with an environment override stays where the
// variable points; for search only its repository cache folder moves. A target inside a folder
// that moves: "err.folder.inside".
Result<std::vector<MovePair>> models_move_pairs(const AppPlaces& places, const std::string& search_cache_folder,
                                                const std::optional<std::filesystem::path>& current,
                                                const std::optional<std::filesystem::path>& target);
// Moves the pairs in order. When one fails, those already moved go back, last first, and the
// failure is answered as "err.folder.move".
Status move_model_folders(const std::vector<MovePair>& pairs);

// What a models move needs of the application.
struct ModelsMove {
  AppPlaces places;
  std::optional<std::filesystem::path> vault;    // the open vault's root
  std::optional<std::filesystem::path> current;  // the models folder of the settings (none: defaults)
  std::function<Status(const std::optional<std::filesystem::path>&)> save_setting;  // writes `models_folder`
  std::function<void()> moved = [] {};           // after a move: the index job looks for its model again
};

// Moves every model from the folder in use to `picked` (none: the default places). Refused with
// "err.folder.busy" while a download runs or waits, a dictation or a scan runs; with
// "err.folder.models_in_notes" when `picked` and the vault lie inside each other. Downloads asked
// for during the move wait and start afterwards. Nothing to do when both places are one folder.
Status move_models(ModelsState& state, const ModelsHost& host, Runtime& runtime, const ModelsMove& move,
                   const std::optional<std::filesystem::path>& picked);

// What a vault move needs of the application.
struct VaultMove {
  std::filesystem::path models_root;                // the models folder in use
  std::function<void()> close;                      // commits pending edits, closes the vault
  std::function<bool()> released;                   // the closed vault's index job has let go of it
  std::function<Result<Json>(const std::filesystem::path&)> open;  // opens (switches to) a vault
};

// Moves the open vault at `old_root` to the empty or missing folder `picked` and opens it there;
// null when `picked` is the vault itself. Refusals, in order: "err.folder.inside",
// "err.folder.busy" (a scan or a recording runs), "err.folder.models_in_notes", "err.folder.move"
// for a folder that is not empty.
Result<Json> move_vault(Runtime& runtime, const ModelHooks& hooks, const std::filesystem::path& old_root,
                        const std::filesystem::path& picked, const VaultMove& move);

}  // namespace zq::models
