// The application context handed to every command: the shell's services, the runtime, the
// known folders and the nine state objects. Lock order, where two are held at once:
// AppState → SearchState → CaptureState → ModelsState → ScanState → RecordingState →
// DictationState → SavingState → AiState.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>

#include "zq/base/threads.h"
#include "shell_hooks.h"

namespace zarni {

using zq::Runtime;

struct AppState;
struct SearchState;
struct CaptureState;
struct AiState;
struct DictationState;
struct SavingState;
struct ScanState;
struct RecordingState;
struct ModelsState;

struct Folders {
  std::filesystem::path config;     // holds settings.json
  std::filesystem::path data;       // roaming data: index.db
  std::filesystem::path local_data; // local data: default models folder
  std::filesystem::path documents;  // the user's Documents
};

class App {
 public:
  App(ShellHooks& shell, Folders folders);
  ~App();

  ShellHooks& shell;
  Folders folders;
  Runtime runtime;  // stopped and joined first when the App ends
  std::mutex settings_lock;  // serialises settings read-modify-write

  AppState& app_state() { return *app_; }
  SearchState& search() { return *search_; }
  CaptureState& capture() { return *capture_; }
  AiState& ai() { return *ai_; }
  DictationState& dictation() { return *dictation_; }
  SavingState& saving() { return *saving_; }
  ScanState& scan() { return *scan_; }
  RecordingState& recording() { return *recording_; }
  ModelsState& models() { return *models_; }

  void emit(std::string_view event, const std::string& payload, std::string_view window = {}) {
    shell.emit(event, payload, window);
  }

 private:
  std::unique_ptr<AppState> app_;
  std::unique_ptr<SearchState> search_;
  std::unique_ptr<CaptureState> capture_;
  std::unique_ptr<AiState> ai_;
  std::unique_ptr<DictationState> dictation_;
  std::unique_ptr<SavingState> saving_;
  std::unique_ptr<ScanState> scan_;
  std::unique_ptr<RecordingState> recording_;
  std::unique_ptr<ModelsState> models_;
};

// The folders from the XDG variables (or their defaults) of this user.
Folders user_folders();

}  // namespace zarni
