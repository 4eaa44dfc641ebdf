// The transcription of a sound file, piece by piece or (ElevenLabs alone) in one request.
#include "zq/speech/transcribe.h"

#include <algorithm>
#include <cmath>

#include "zq/speech/audio.h"
#include "zq/speech/encode.h"

namespace zq::speech {

namespace ev = transcribe_event;

// Turns a sound file into transcript events. The file is decoded first and its length announced;
// then either the ElevenLabs client gets the whole file in one request, or the samples are cut
// into utterances and transcribed one after another. Both ways close with a Done event at the
// total unless a stop or an error ends them sooner. The result is false when a stop was noticed,
// true when the run finished, and an error when a step failed.
bool transcribes_whole_file(const SpeechEngine& engine) {
  const auto* online = std::get_if<SpeechEngine::Online>(&engine.kind);
  return online && online->client && online->client->service() == SpeechService::ElevenLabs;
}

namespace {

constexpr float RATE = 16000.0f;

// The smaller of the end and the total; the end itself when the total is not a number.
float progress_at(float end, float total) { return std::isnan(total) ? end : std::min(end, total); }

Result<bool> whole_file(const SpeechEngine& engine, const std::filesystem::path& path, float total,
                        const std::atomic<bool>& stop, const TranscribeCallback& on_event) {
  // The flag is read before and after the request, so a stop during it still delivers the segments
  // but returns false.
  if (stop.load()) return false;
  const auto& online = std::get<SpeechEngine::Online>(engine.kind);
  ZQ_TRY(auto segments, elevenlabs_transcribe_file(*online.client, path));
  for (auto& s : segments) on_event(ev::Segment{std::move(s)});
  on_event(ev::Done{total});
  return !stop.load();
}

Result<bool> by_pieces(const SpeechEngine& engine, std::span<const float> samples, float total,
                       const std::atomic<bool>& stop, const TranscribeCallback& on_event, const PassFn& pass) {
  ZQ_TRY(ModelList models, engine.load_models());
  SpeechSegmenter segmenter;
  std::vector<Utterance> utterances = segmenter.push(samples);
  // Speech that runs up to the end of the file has no closing silence, so flush has to hand it
  // over.
  if (auto last = segmenter.flush()) utterances.push_back(std::move(*last));
  for (const auto& u : utterances) {
    if (stop.load()) return false;
    ZQ_TRY(std::string text, engine.transcribe(models, u.samples, pass));
    // The start is a sample index: 32000 / 16000 gives 2 s.
    const float start = static_cast<float>(u.start) / RATE;
    const float end = static_cast<float>(u.start + u.samples.size()) / RATE;
    // An utterance without text gives no segment but still moves the progress on.
    if (!text.empty()) on_event(ev::Segment{TranscriptSegment{std::move(text), start, end, std::nullopt}});
    on_event(ev::Done{progress_at(end, total)});
  }
  // Silence after the last utterance belongs to no piece, so the progress is brought to the full
  // length here.
  on_event(ev::Done{total});
  return true;
}

}  // namespace

Result<bool> transcribe_file(const SpeechEngine& engine, const std::filesystem::path& path,
                             const std::atomic<bool>& stop, const TranscribeCallback& on_event, const PassFn& pass) {
  ZQ_TRY(std::vector<float> samples, decode_audio_file(path));
  const float total = static_cast<float>(samples.size()) / RATE;
  on_event(ev::Total{total});
  if (transcribes_whole_file(engine)) {
    samples = {};  // the service reads the file itself
    return whole_file(engine, path, total, stop, on_event);
  }
  return by_pieces(engine, samples, total, stop, on_event, pass);
}

}  // namespace zq::speech
