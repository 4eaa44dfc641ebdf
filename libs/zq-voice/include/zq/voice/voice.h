// The local voice engine: the two downloadable neural voices (Bengali and English) run through the
// process-wide ONNX Runtime environment, the split of a text into runs of one language, the token
// file reader, the WAV writer and the process-wide cache of loaded voices.
// Invariants: the cache is one list behind one lock; `synthesize` holds that lock for its whole
// call (loading and model runs included), so local syntheses run one at a time and
// `clear_voice_cache` waits for a running one; a failed load leaves the cache as it was. Every
// sample is mono 32-bit float at 22050 Hz: the engine never reads a rate from a model.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zq/base/error.h"
#include "zq/models/catalogue.h"

namespace zq::voice {

inline constexpr std::uint32_t VOICE_RATE = 22050;
// The silence between two runs, and between two parts of one spoken text (0.1 s).
inline constexpr std::size_t RUN_GAP_SAMPLES = 2205;

enum class VoiceLanguage : std::uint8_t { Bengali = 0, English = 1 };

struct LanguageRun {
  VoiceLanguage language;
  std::string text;  // the run's words joined by single blanks
  bool operator==(const LanguageRun&) const = default;
};

// Symbol text (one or more characters; the blank symbol is " ") to id.
using TokenMap = std::unordered_map<std::string, std::int64_t>;

// The two voice records of the model catalogue, with their file lists.
const zq::models::VoiceModel& bengali_voice();
const zq::models::VoiceModel& english_voice();

// English when the ASCII letters outnumber the characters of the Bengali block; else Bengali.
VoiceLanguage dominant_language(std::string_view text);
// Runs of one language in text order; words without letters join the run before them.
std::vector<LanguageRun> split_languages(std::string_view text);

TokenMap read_tokens(std::string_view text);

// The samples of the whole text with the voices in these folders (Bengali, English), loading
// each voice on first use. Fails with "err.voice.missing_bn" / "err.voice.missing_en" when a
// voice's files are not complete, else "err.voice.failed" {reason}.
Result<std::vector<float>> synthesize(const std::pair<std::filesystem::path, std::filesystem::path>& folders,
                                      std::string_view text, std::int64_t speaker);

// Drops every loaded voice (waits for a running synthesis).
void clear_voice_cache();
// How many voices the cache holds (for tests and the composition root's checks).
std::size_t voice_cache_size();

// "err.voice.failed" with the text as reason.
AppError voice_failed(std::string reason);

}  // namespace zq::voice
