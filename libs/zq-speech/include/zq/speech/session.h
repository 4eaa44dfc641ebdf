// The speech engine (local whisper models, an online service, or the Bengali model first and the
// service for what it is unsure of) and the running dictation: a listener thread that captures,
// measures and segments the sound, and a transcriber thread that turns each utterance into a
// phrase, both reporting through one callback.
// Invariants: "stopped" is the last event of a dictation, and every utterance queued before it
// has had its "phrase" (or "failed", or nothing for an empty text) and its lowered "pending"; a
// start that fails sends no event and leaves no thread behind it but ones already ending.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/speech/audio.h"
#include "zq/speech/online.h"
#include "zq/speech/whisper.h"

namespace zq::speech {

struct SpeechEngine {
  struct Local {
    std::vector<std::pair<Language, std::filesystem::path>> models;
  };
  struct Online {
    std::shared_ptr<const OnlineSpeech> client;
  };
  struct LocalThenOnline {
    std::filesystem::path bengali;
    std::shared_ptr<const OnlineSpeech> client;
  };
  std::variant<Local, Online, LocalThenOnline> kind;

  Result<ModelList> load_models() const;
  // `pass` is the whisper pass (tests hand in one of their own for the thresholds).
  Result<std::string> transcribe(const ModelList& models, std::span<const float> samples,
                                 const PassFn& pass = run_whisper) const;
};

namespace event {
struct Level {
  float level = 0;
  bool speaking = false;
};
struct Pending {
  std::uint64_t count = 0;
};
struct Phrase {
  std::string text;
};
struct Silent {};
struct Failed {
  AppError error;
};
struct Stopped {
  bool idle = false;
};
}  // namespace event
using DictationEvent =
    std::variant<event::Level, event::Pending, event::Phrase, event::Silent, event::Failed, event::Stopped>;
using DictationCallback = std::function<void(const DictationEvent&)>;

// The event's JSON form: "kind" first, then the kind's fields (a failure's error as the command
// error object).
Json dictation_event_json(const DictationEvent& e);

// An opened sound source: its rate, and whatever keeps it running (released at the end).
struct OpenedSource {
  std::uint32_t rate = 16000;
  std::shared_ptr<void> keep;
};
// The microphone as a source.
Result<OpenedSource> open_microphone_source(ChunkSender sender);

// What a test may change about a dictation: the clock of the idle end, the idle limit, where the
// sound comes from when no WAV file is given, and the whisper pass. The defaults are the program's.
struct SessionOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds idle_limit = std::chrono::seconds(120);
  std::function<Result<OpenedSource>(ChunkSender)> open_source = open_microphone_source;
  PassFn pass = run_whisper;
};

class DictationSession {
 public:
  DictationSession(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> alive,
                   std::thread listener);
  DictationSession(DictationSession&&) noexcept = default;
  DictationSession& operator=(DictationSession&&) noexcept = default;
  // Lets the listener go on by itself: it ends after its stop, idle end or closed source.
  ~DictationSession();
  void stop() const;
  bool is_running() const;
  // Waits for the listener to end (tests and shutdown).
  void join();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::thread listener_;
};

Result<DictationSession> start_dictation_session(SpeechEngine engine, std::optional<std::filesystem::path> wav,
                                                 DictationCallback callback, SessionOptions options = {});

// Plays a WAV file into the chunk queue in real time (100 ms chunks) from a thread of its own,
// then one second of silence; answers the file's rate.
Result<std::uint32_t> feed_wav_file(const std::filesystem::path& path, ChunkSender sender);

}  // namespace zq::speech
