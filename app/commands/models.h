// The models area: the catalogue's status on disk, the download job with its queue, and model
// deletion. ModelsState is behind one lock; the job thread holds it from the end of one model
// until the next one is running, and sends "done", "failed", "stopped" and "finished" under it,
// so no busy check ever sees a gap and "finished" can never trail a later job's first event.
// Engines of other areas plug in through ModelHooks: they are set once, while the commands are
// registered, and read without the lock afterwards.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zq/models/catalogue.h"
#include "zq/models/download.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zarni {

class CommandTable;
class App;

using zq::models::ModelKind;

// What the areas that own model engines lend to the models area. Every hook has a harmless
// default, so an area whose engine does not exist yet changes nothing.
struct ModelHooks {
  std::function<void()> unload_local_model = [] {};    // AI: frees the local language model
  std::function<void()> unload_speech_models = [] {};  // dictation: empties the whisper cache
  std::function<void()> clear_voice_cache = [] {};     // reading aloud: empties the voice cache
  std::function<bool()> scan_busy = [] { return false; };
  std::function<bool()> dictation_running = [] { return false; };
  std::function<bool()> recording_live = [] { return false; };
};

struct ModelsState {
  std::mutex lock;
  std::condition_variable changed;  // a deletion ended or a stop was asked for
  std::deque<ModelKind> queue;      // waiting kinds, each once (a stopping running kind may wait again)
  std::optional<ModelKind> running;
  std::shared_ptr<std::atomic<bool>> stop;  // of the running download; a new one per download
  std::optional<ModelKind> deleting;        // a kind whose files are being removed right now
  bool moving = false;                      // the models folder is moving: queued downloads wait

  // Where the job and the status read their files from; tests hand in a catalogue of small files.
  const zq::models::Catalogue* catalogue = &zq::models::builtin_catalogue();
  zq::models::DownloadOptions download_options;
  ModelHooks hooks;

  ModelsState() = default;
  ModelsState(const ModelsState&) = delete;
  // Stops a running download and waits for the job thread, which uses the application.
  ~ModelsState();

  // With the lock held: takes the first waiting kind as the running one with a new stop flag.
  std::optional<ModelKind> next();
  // Whether the kind runs or waits; whether any download runs or waits. Both take the lock.
  bool is_busy(ModelKind k);
  bool is_any_busy();
  // The same, for callers that hold the lock.
  bool busy_locked(ModelKind k) const;
  bool any_busy_locked() const { return running.has_value() || !queue.empty(); }

  // The job thread; started by download_models only while no download runs, joined before the
  // next one starts and when the state ends.
  std::thread job;
};

zq::Result<zq::models::ModelStatus> model_status(App& app, ModelKind k);
// {"models": [...]}: the nine rows in catalogue order.
zq::Result<zq::Json> models_info(App& app);
zq::Result<zq::Json> download_models(App& app, const std::vector<std::string>& ids);
void stop_models_download(App& app);
zq::Result<zq::Json> delete_model(App& app, const std::string& id);

// For the models move: holds new downloads in the queue while the folders move (false when a
// download runs or waits, so the move must be refused), and lets them start again afterwards.
bool hold_downloads(App& app);
void release_downloads(App& app);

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

void register_models(CommandTable& table);

}  // namespace zarni
