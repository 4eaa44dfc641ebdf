// The application context: the nine state objects, created empty, and the user's folders.
#include "app.h"

#include <cstdlib>

#include "commands/application.h"
#include "commands/capture.h"
#include "commands/dictation.h"
#include "commands.h"
#include "commands/folders.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/search.h"
#include "states.h"
#include "zq/platform/known_folders.h"

namespace zarni {

App::App(ShellHooks& shell, Folders folders)
    : shell(shell),
      folders(std::move(folders)),
      app_(std::make_unique<AppState>()),
      search_(std::make_unique<SearchState>()),
      capture_(std::make_unique<CaptureState>()),
      ai_(std::make_unique<AiState>()),
      dictation_(std::make_unique<DictationState>()),
      saving_(std::make_unique<SavingState>()),
      scan_(std::make_unique<ScanState>()),
      recording_(std::make_unique<RecordingState>()),
      models_(std::make_unique<ModelsState>()) {}

App::~App() = default;

Folders user_folders() {
  namespace kf = zq::platform;
  const std::string id = "app.zarni.desktop";
  return Folders{kf::config_home() / id, kf::data_home() / id, kf::data_home() / id, kf::documents_dir()};
}

void register_all_commands(CommandTable& table) {
  register_capture(table);
  register_notes(table);
  register_application(table);
  register_search(table);
  register_models(table);
  register_folders(table);
  register_dictation(table);
}

}  // namespace zarni
