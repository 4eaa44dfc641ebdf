// The application context: the nine state objects, created empty, and the user's folders.
#include "app.h"

#include <cstdlib>

#include "commands/ai.h"
#include "commands/ask.h"
#include "commands/review.h"
#include "commands/application.h"
#include "commands/books.h"
#include "commands/export.h"
#include "commands/capture.h"
#include "commands/dictation.h"
#include "commands.h"
#include "commands/folders.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/scan.h"
#include "commands/search.h"
#include "commands/voice.h"
#include "commands/recording.h"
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

App::~App() {
  // Members go in reverse order, the runtime last: its queued and running tasks (async commands,
  // clip fetches) still use the state objects, so they finish before any of them is destroyed.
  runtime.stop();
}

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
  register_scan(table);
  register_books(table);
  register_export(table);
  register_ai(table);
  register_voice(table);
  register_ask(table);
  register_review(table);
  register_dictation(table);
  register_recording_live(table);
  register_recording_text(table);
}

}  // namespace zarni
