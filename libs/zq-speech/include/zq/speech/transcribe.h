// Transcription of one sound file into timed segments: the whole file to ElevenLabs in one
// request when that service alone is the engine, otherwise the decoded sound cut into utterances
// by voice activity and each utterance transcribed by the engine, with progress after each.
// Invariants: events reach the callback on the caller's thread in order: `Total` first, then
// for each utterance a `Segment` (only for a non-empty text) and a `Done`, and a closing `Done`
// with the total only when the run completes; a stop or an error sends nothing more. A `Done`
// never exceeds the total. The stop flag is read before each utterance (and, for the whole-file
// way, before and after its request), never inside a request or a model pass.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <variant>

#include "zq/base/error.h"
#include "zq/speech/online.h"
#include "zq/speech/session.h"
#include "zq/speech/whisper.h"

namespace zq::speech {

namespace transcribe_event {
struct Total {
  float seconds = 0;  // decoded samples / 16000
};
struct Segment {
  TranscriptSegment segment;
};
struct Done {
  float seconds = 0;  // how far the transcription has come
};
}  // namespace transcribe_event
using TranscribeEvent = std::variant<transcribe_event::Total, transcribe_event::Segment, transcribe_event::Done>;
using TranscribeCallback = std::function<void(const TranscribeEvent&)>;

// Whether the engine sends the whole file to ElevenLabs (the only engine is that service).
bool transcribes_whole_file(const SpeechEngine& engine);

// True when the whole file was transcribed, false when the stop flag ended it, or the first
// error: the decoder's ("err.transcribe.read", before any event), a model's
// ("err.dictation.model") or a service's. `pass` is the whisper pass (tests script it).
Result<bool> transcribe_file(const SpeechEngine& engine, const std::filesystem::path& path,
                             const std::atomic<bool>& stop, const TranscribeCallback& on_event,
                             const PassFn& pass = run_whisper);

}  // namespace zq::speech
