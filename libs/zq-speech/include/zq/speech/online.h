// The clients of the online speech-to-text services (ElevenLabs and Google Cloud): one phrase at
// a time, and a whole file to ElevenLabs with speakers and word timing, through the program's one
// HTTP client. Every failing answer becomes an AppError through `service_error`.
// Invariants: the API key travels only in its request header, never in a failure text or a log;
// an OnlineSpeech does not change after it is made and may be shared between threads.
// Test hooks: ZARNI_TEST_ELEVENLABS_BASE and ZARNI_TEST_GOOGLE_SPEECH_BASE, when set and not
// empty, replace the service's base address (scheme and host, no trailing "/").
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"

namespace zq::speech {

enum class SpeechService { ElevenLabs = 0, Google = 1 };
enum class SpeechLanguage { Bengali = 0, English = 1, Mixed = 2 };

inline constexpr std::string_view ELEVENLABS_BASE = "https://api.elevenlabs.io";
inline constexpr std::string_view GOOGLE_SPEECH_BASE = "https://speech.googleapis.com";
inline constexpr std::string_view PHRASE_BOUNDARY = "----zarni-dictation-5b2e91c4";
inline constexpr std::string_view FILE_BOUNDARY = "----zarni-transcribe-8d41a07e";

struct TranscriptSegment {
  std::string text;
  float start = 0;
  float end = 0;
  std::optional<std::uint32_t> speaker;  // from 1, in order of first appearance
  bool operator==(const TranscriptSegment&) const = default;
};

class OnlineSpeech {
 public:
  OnlineSpeech(SpeechService service, std::string key, SpeechLanguage language);

  Result<std::string> transcribe_phrase(std::span<const float> samples) const;

  SpeechService service() const { return service_; }
  SpeechLanguage language() const { return language_; }
  const std::string& base() const { return base_; }
  const std::string& key() const { return key_; }

 private:
  SpeechService service_;
  std::string key_;
  SpeechLanguage language_;
  std::string base_;
};

Result<std::vector<TranscriptSegment>> elevenlabs_transcribe_file(const OnlineSpeech& client,
                                                                  const std::filesystem::path& path);

AppError service_error(std::uint16_t status, std::string_view body);

// The pieces, for the callers and tests: the in-memory 16 kHz 16-bit WAV of a phrase; a
// multipart body of text fields and one file part; the segments of a whole-file answer.
struct FormField {
  std::string name;
  std::string value;
};
std::string multipart_body(std::string_view boundary, const std::vector<FormField>& fields,
                           std::string_view file_name, std::string_view content_type, std::string_view file);
std::vector<TranscriptSegment> group_words(std::string_view answer_json);

}  // namespace zq::speech
