// The online voices: OpenAI speech, ElevenLabs text-to-speech and Google Cloud text-to-speech,
// through the program's one HTTP client, and their voice catalogues.
// Invariants: the API key travels only in its request header; a voice id goes into a request
// path percent-encoded as one path segment, so no voice can change the endpoint or its query; a
// 200 answer that holds no MP3 is a failure, never handed on as sound. Base addresses can be
// moved for tests by ZARNI_TEST_OPENAI_BASE, ZARNI_TEST_ELEVENLABS_BASE and ZARNI_TEST_GOOGLE_BASE.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/voice/voice.h"

namespace zq::voice {

enum class VoiceService : std::uint8_t { OpenAi = 0, ElevenLabs = 1, Google = 2 };

std::string_view service_id(VoiceService s);    // "openai", "elevenlabs", "google"
std::string_view service_name(VoiceService s);  // "OpenAI", "ElevenLabs", "Google Cloud"
std::string_view service_key_name(VoiceService s);  // "openai-api-key", ...
// The service's API address (or its test hook), without a trailing "/".
std::string service_base(VoiceService s);

struct Voice {
  std::string id;
  std::string name;
  std::optional<std::string> gender;
  std::string detail;
  bool operator==(const Voice&) const = default;
};
Json voice_json(const Voice& v);

struct ServiceTimeouts {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds overall{90'000};
};

class VoiceServiceClient {
 public:
  VoiceServiceClient(VoiceService service, std::string key);
  VoiceServiceClient& set_voices(std::optional<std::string> bn, std::optional<std::string> en);
  VoiceService service() const { return service_; }
  const std::string& base() const { return base_; }
  void set_base(std::string base) { base_ = std::move(base); }
  void set_timeouts(ServiceTimeouts t) { timeouts_ = t; }

  Result<std::string> speak(std::string_view text) const;
  Result<std::string> request(std::string_view text, VoiceLanguage language, bool mixed) const;
  Result<std::vector<Voice>> voices(bool english) const;

 private:
  VoiceService service_;
  std::string key_;
  std::string base_;
  std::optional<std::string> bn_voice_, en_voice_;
  ServiceTimeouts timeouts_;
};

AppError service_api_error(std::uint16_t status, std::string_view body);
// The part of a Google Cloud voice name before its second "-".
std::optional<std::string> google_voice_language(std::string_view name);
std::optional<Voice> read_elevenlabs_voice(const Json& element);
std::optional<Voice> read_google_voice(const Json& element, bool english);
int google_voice_tier(std::string_view id);
// The stable sort of a catalogue: gendered first, by gender, tier, then name bytes.
void sort_voices(std::vector<Voice>& voices);
std::vector<Voice> openai_voices();

}  // namespace zq::voice
