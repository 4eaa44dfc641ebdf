// The model commands: `models_info`, `download_models`, `stop_models_download` and
// `delete_model`, bound to the models area's state (zq::models::ModelsState: the queue, the job
// thread, deletion), and the slices that the engine areas use. The bindings read the arguments,
// call one operation of the state and answer.
#pragma once
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/models/catalogue.h"
#include "zq/models/models_state.h"

namespace zq::index {
struct SearchModelHooks;
}  // namespace zq::index

namespace zarni {

class CommandTable;
class App;

using zq::models::ModelHooks;
using zq::models::ModelKind;

// The application's state object of the models area is the library's.
struct ModelsState : zq::models::ModelsState {};

// The application's side of the models area: its event, its folders and the index job's wake.
zq::models::ModelsHost models_host(App& app);

zq::Result<zq::models::ModelStatus> model_status(App& app, ModelKind k);
// {"models": [...]}: the nine rows in catalogue order.
zq::Result<zq::Json> models_info(App& app);
zq::Status download_models(App& app, const std::vector<std::string>& ids);
zq::Result<zq::Json> delete_model(App& app, const std::string& id);

// The folder that holds a kind's files: the voice's language folder, the search model's pinned
// snapshot, or the kind's model folder.
zq::Result<std::filesystem::path> model_directory(App& app, ModelKind k);

// Slices for the areas that own the engines: the status of the picture model and of one OCR
// language ("en", anything else Bengali), the two voice folders (Bengali, English), and the
// download of one OCR language file.
zq::Result<zq::models::ModelStatus> vision_model_status(App& app);
zq::Result<zq::models::ModelStatus> ocr_model_status(App& app, std::string_view language);
zq::Result<std::pair<std::filesystem::path, std::filesystem::path>> voice_model_folders(App& app);
zq::Result<zq::models::DownloadOutcome> download_ocr_model(App& app, std::string_view language,
                                                           const std::atomic<bool>& stop,
                                                           const zq::models::ProgressFn& progress);

// Makes the index job's search model hooks answer through the models area: a model that failed
// to load is marked (models_info then offers it for download and deletion again) and no longer
// counts as present, so the job does not try it again until it was downloaded anew.
void guard_search_model(App& app, zq::index::SearchModelHooks& hooks);

// After the search model was downloaded or moved: the index job looks for it again (a job that
// failed to load the model before is opened anew for its vault).
void search_model_changed(App& app);

void register_models(CommandTable& table);

}  // namespace zarni
