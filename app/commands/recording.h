// The recording area: `RecordingState` (the live recording, the running transcription, the lock
// over every "recording.json" change, and the files the sound dialog returned in this run) and the
// operations the recording commands share.
// Invariants: at most one recording is live and at most one transcription runs. Locks nest only as
// live → record_lock (`record_mark`, `recording_info`) and live → job (`read_recording`,
// `recording_info`, `delete_recording`, which may go on to record_lock while holding both);
// nothing takes `live` while holding one of the other two.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/speech/recorder.h"

namespace zarni {

class App;
class CommandTable;

struct LiveRecording {
  std::string id;
  std::filesystem::path folder;
  zq::speech::Recorder recorder;
};

struct TranscriptionJob {
  std::string id;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct RecordingState {
  // A live recording or a transcription still running when the program ends is stopped and
  // waited for: their threads send events through the application, which must outlive them.
  ~RecordingState();

  std::mutex live_lock;
  std::optional<LiveRecording> live;
  // Ids of stopped recordings whose sound `record_stop` is still saving (guarded by `live_lock`):
  // neither repaired by the list nor deleted while their files change.
  std::set<std::string> saving;

  std::mutex job_lock;
  std::optional<TranscriptionJob> job;

  std::mutex record_lock;  // held across each read-change-write of a "recording.json"

  // The transcription thread; a new one joins the finished one before it starts.
  std::mutex worker_lock;
  std::thread worker;

  // Paths the native sound dialog answered in this run; only these may be brought in by path.
  std::mutex chosen_lock;
  std::set<std::filesystem::path> chosen_paths;
};

// What the page is told about a recording before a transcription starts.
struct ChosenRecording {
  std::optional<std::string> id;
  std::string path;
  std::string title;
  float seconds = 0;
  std::optional<std::string> service;
  bool partly = false;
};
zq::Json chosen_json(const ChosenRecording& chosen);
// The ChosenRecording of the recording `id` in `folder`; "err.transcribe.missing" when its record
// cannot be read.
zq::Result<ChosenRecording> chosen_recording(App& app, const std::filesystem::path& folder, const std::string& id);

// The live recording commands, the list and deletion.
void register_recording_live(CommandTable& table);
// Transcription, the recording's note, minutes and edits.
void register_recording_text(CommandTable& table);

}  // namespace zarni
