// Where the vault and the models lie, and moving them. The model folders are resolved afresh on
// every call from the environment, the settings and the application's folders. A move decides
// every refusal before it touches a file; a vault move leaves a vault open (the old one or the
// new one) with the settings naming it, and removes the old folder only after the copy was
// checked file by file and the new vault is open.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "zq/models/model_folders.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zarni {

class CommandTable;
class App;

using zq::models::ModelFolderKind;

zq::models::AppPlaces app_places(const App& app);
// "err.folder.move" with the failure's text as "reason".
zq::AppError folder_move_error(std::string reason);
// The chosen models folder of the settings, when it holds one that is not empty.
std::optional<std::filesystem::path> models_folder_setting(const App& app);
zq::Result<std::filesystem::path> default_models_base(const App& app);
zq::Result<std::filesystem::path> model_folder_in(const App& app, ModelFolderKind k,
                                                  const std::optional<std::filesystem::path>& base);
// The folder every user of a model takes. Nothing is created on disk.
zq::Result<std::filesystem::path> model_folder(const App& app, ModelFolderKind k);

zq::Result<zq::Json> folders_info(App& app);
// The folder dialog titled by the key's translation; none when cancelled.
std::optional<std::filesystem::path> pick_folder(App& app, std::string_view title_key);
zq::Result<zq::Json> move_models(App& app, bool to_default);
zq::Result<zq::Json> move_vault(App& app);

void register_folders(CommandTable& table);

}  // namespace zarni
