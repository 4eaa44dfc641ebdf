// API keys on the platform's credential store.
#include "zq/ai/keys.h"

#include "zq/ai/text.h"
#include "zq/platform/credentials.h"

namespace zq::ai {

// Keeps API keys in the platform's credential store and turns its failures into errors under
// err.ai.key_store. A service's name is first mapped to an entry name, under which its key is
// read, written or deleted. A key that is not there is no failure for read_api_key, which returns
// an empty optional.
AppError key_store_error(std::string_view failure) { return err_reason("err.ai.key_store", std::string(failure)); }

Result<std::optional<std::string>> read_api_key(std::string_view entry) {
  auto r = zq::platform::read_credential(entry);
  if (!r) return std::unexpected(key_store_error(r.error()));
  return std::move(*r);
}

// Returns the key without white space at its ends, the form to store: " abc " gives "abc", while
// "a b" is refused.
Result<std::string> check_key_shape(std::string_view key) {
  std::string_view t = trim(key);
  if (t.empty() || has_white_space(t)) return std::unexpected(err("err.ai.key_shape"));
  return std::string(t);
}

namespace {
AppError no_key_for(std::string_view service) {
  return err_reason("err.ai.request", "no key is kept for " + std::string(service));
}
}  // namespace

Result<std::string_view> api_key_entry_name(std::string_view service) {
  if (service == "claude") return CLAUDE_KEY_ENTRY;
  if (service == "openai") return OPENAI_KEY_ENTRY;
  return std::unexpected(no_key_for(service));
}

Result<SpeechService> parse_speech_service(std::string_view service) {
  if (service == "elevenlabs") return SpeechService::ElevenLabs;
  if (service == "google") return SpeechService::Google;
  return std::unexpected(no_key_for(service));
}

// Anything but ElevenLabs gets the Google entry, so a further service needs its own branch.
std::string_view speech_key_entry(SpeechService s) {
  return s == SpeechService::ElevenLabs ? ELEVENLABS_KEY_ENTRY : GOOGLE_KEY_ENTRY;
}

Status store_api_key(std::string_view entry, std::string_view key) {
  auto r = zq::platform::write_credential(entry, key);
  if (!r) return std::unexpected(key_store_error(r.error()));
  return {};
}

Status remove_api_key(std::string_view entry) {
  auto r = zq::platform::delete_credential(entry);
  if (!r) return std::unexpected(key_store_error(r.error()));
  return {};
}

// Tells a store that failed from a key that was never set, which gets err.ai.no_key.
Result<std::string> require_api_key(std::string_view entry, std::string_view display_name) {
  auto key = read_api_key(entry);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(err("err.ai.no_key", "service", std::string(display_name)));
  return std::move(**key);
}

}  // namespace zq::ai
