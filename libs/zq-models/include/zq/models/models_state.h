// The models area's state and its operations: the catalogue's status on disk, the download queue
// with its job thread, stop flag and progress events, model deletion, and the marks of models
// that failed to load.
// Invariants: one lock guards the state; the job thread holds it from the end of one model until
// the next one is running, and sends "done", "failed", "stopped" and "finished" under it, so no
// busy check ever sees a gap and "finished" can never trail a later job's first event. At most one
// job thread runs; it is joined before the next one starts and when the state ends. A model marked
// as failing to load never reports "installed" until its files are downloaded or deleted again.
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
#include <utility>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/base/threads.h"
#include "zq/models/catalogue.h"
#include "zq/models/download.h"

namespace zq::models {

// What the areas that own model engines lend to the models area. Every hook has a harmless
// default, so an area whose engine does not exist yet changes nothing. Set while the program
// is put together, read without the lock afterwards.
struct ModelHooks {
  std::function<void()> unload_local_model = [] {};    // AI: frees the local language model
  std::function<void()> unload_speech_models = [] {};  // dictation: empties the whisper cache
  std::function<void()> clear_voice_cache = [] {};     // reading aloud: empties the voice cache
  std::function<bool()> scan_busy = [] { return false; };
  std::function<bool()> dictation_running = [] { return false; };
  std::function<bool()> recording_live = [] { return false; };
};

// What the models area needs of the application, handed in with every call that reads folders
// or may start the job (the job keeps the one it was started with).
struct ModelsHost {
  std::function<void(const Json& payload)> emit;            // sends the event "models"
  std::function<Result<std::filesystem::path>(ModelFolderKind)> folder;  // a kind's model folder, now
  std::function<void()> search_model_ready = [] {};         // the search model was downloaded
};

// The models whose files are all there but that failed to load, each with the folder it failed
// from (its kind directory; for search the snapshot folder). Shared with the engines' loaders,
// which may outlive the state while the program ends. Safe from any thread.
class LoadFailures {
 public:
  void mark(ModelKind k, const std::filesystem::path& dir);
  void clear(ModelKind k);
  // The folder a kind failed to load from, if it did.
  std::optional<std::filesystem::path> of(ModelKind k) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<ModelKind, std::filesystem::path>> marks_;
};

// The search model in this search folder is complete and has not failed to load.
bool search_model_usable(const Catalogue& cat, const LoadFailures& failures, const std::filesystem::path& search_folder);

class ModelsState {
 public:
  ModelsState() = default;
  ModelsState(const ModelsState&) = delete;
  ModelsState& operator=(const ModelsState&) = delete;
  // Stops a running download and waits for the job thread.
  ~ModelsState();

  // The folder of a kind's model folder kind (search: "err.search.model" when it cannot be had).
  Result<std::filesystem::path> kind_folder(const ModelsHost& host, ModelKind k) const;
  // The folder that holds a kind's files: the voice's language folder, the search model's pinned
  // snapshot, or the kind's model folder.
  Result<std::filesystem::path> directory(const ModelsHost& host, ModelKind k) const;
  Result<ModelStatus> status(const ModelsHost& host, ModelKind k);
  // {"models": [...]}: the nine rows in catalogue order.
  Result<Json> info(const ModelsHost& host);
  // Queues the named kinds that are not installed and starts the job when none runs.
  Status download(const ModelsHost& host, const std::vector<std::string>& ids);
  // Empties the queue and stops the running download.
  void stop();
  // Deletes a kind's files through the hooks of the area that owns its engine, then answers info.
  Result<Json> remove(const ModelsHost& host, Runtime& runtime, const std::string& id);
  // Downloads one OCR language file ("en", anything else Bengali) with the caller's stop flag.
  Result<DownloadOutcome> download_ocr(const ModelsHost& host, std::string_view language, const std::atomic<bool>& stop,
                                       const ProgressFn& progress);

  // For the models move: holds new downloads in the queue while the folders move (false when a
  // download runs or waits, so the move must be refused), and lets them start again afterwards.
  bool hold_downloads();
  void release_downloads(const ModelsHost& host);

  // Whether the kind runs or waits; whether any download runs or waits.
  bool is_busy(ModelKind k);
  bool is_any_busy();

  // Models that failed to load (marked by their engines' loaders): such a model counts as not
  // installed, can be deleted, and a download fetches its files afresh. A finished download or
  // a deletion of the kind clears its mark.
  const std::shared_ptr<LoadFailures> failures = std::make_shared<LoadFailures>();

  // Waits until the job thread (if any) has ended. Not from the job thread.
  void wait_for_job();

  // Where the job and the status read their files from; tests hand in a catalogue of small files.
  const Catalogue* catalogue = &builtin_catalogue();
  DownloadOptions download_options;
  ModelHooks hooks;

  // The state itself, for tests that arrange a queue; hold `lock` to touch it.
  std::mutex lock;
  std::deque<ModelKind> queue;  // waiting kinds, each once (a stopping running kind may wait again)
  std::optional<ModelKind> running;

 private:
  std::optional<ModelKind> next_locked();
  bool busy_locked(ModelKind k) const;
  bool any_busy_locked() const { return running.has_value() || !queue.empty(); }
  void start_job_locked(const ModelsHost& host);
  void job(ModelsHost host);
  Result<DownloadOutcome> download_kind(const ModelsHost& host, ModelKind k, const std::atomic<bool>& stop);
  Status delete_kind(const ModelsHost& host, Runtime& runtime, ModelKind k);

  std::condition_variable changed_;          // a deletion ended or a stop was asked for
  std::shared_ptr<std::atomic<bool>> stop_;  // of the running download; a new one per download
  std::optional<ModelKind> deleting_;        // a kind whose files are being removed right now
  bool moving_ = false;                      // the models folder is moving: queued downloads wait
  std::thread job_;
};

}  // namespace zq::models
