// Local transcription with whisper.cpp (CPU): the process-wide cache of loaded models, one pass
// over 16 kHz mono audio with fixed decoding parameters, the clean-up of its text, the Bengali
// end mark and the choice between a Bengali and an English model.
// Invariants: the cache lock is held only for a lookup, an insertion or the emptying, never
// during a load or a pass; each pass has a decoding state of its own, freed in every case; a
// model removed from the cache stays valid while a pass still holds it.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq/base/error.h"

struct whisper_context;

namespace zq::speech {

enum class Language { Bengali = 0, English = 1 };

// A loaded whisper context, shared by the cache and every running pass.
class WhisperContext {
 public:
  explicit WhisperContext(whisper_context* ctx) : ctx_(ctx) {}
  ~WhisperContext();
  WhisperContext(const WhisperContext&) = delete;
  WhisperContext& operator=(const WhisperContext&) = delete;
  whisper_context* get() const { return ctx_; }

 private:
  whisper_context* ctx_;
};
using WhisperModel = std::shared_ptr<WhisperContext>;
using ModelList = std::vector<std::pair<Language, WhisperModel>>;

Result<WhisperModel> load_whisper_model(const std::filesystem::path& path);
void unload_speech_models();
// How many models the cache holds (for the settings' effects and tests).
std::size_t cached_speech_models();

struct WhisperPass {
  std::string text;
  float confidence = 0;
};
using PassResult = std::expected<WhisperPass, std::string>;
using PassFn = std::function<PassResult(const WhisperModel&, Language, std::span<const float>)>;

inline constexpr std::size_t MIN_PASS_SAMPLES = 17600;    // 1.1 s
inline constexpr std::size_t SHORT_AUDIO_SAMPLES = 240000;  // 15 s: the reduced audio context
inline constexpr int SHORT_AUDIO_CTX = 768;
inline constexpr float BENGALI_SURE = 0.97f;
inline constexpr float ENGLISH_SURE = 0.75f;

// What one pass hands to whisper: the samples padded with zeros to 17600, and the audio context
// (768 up to 240000 samples, 0 for the model's default).
std::vector<float> whisper_input(std::span<const float> samples);
int whisper_audio_ctx(std::size_t samples);
// Threads of a pass: the processors offered, at most 8; 4 when unknown.
int whisper_threads();

PassResult run_whisper(const WhisperModel& model, Language language, std::span<const float> samples);

// The text of a pass made clean: bracketed asides removed, white space collapsed.
std::string remove_asides(std::string_view text);
std::string collapse_space(std::string_view text);
std::string bengali_end_mark(std::string_view text);
// The mean probability of the tokens that are neither timestamps nor control tokens.
float pass_confidence(const std::vector<std::pair<std::string, float>>& tokens);

std::expected<std::string, std::string> transcribe_local(const ModelList& models, std::span<const float> samples,
                                                         const PassFn& pass = run_whisper);

}  // namespace zq::speech
