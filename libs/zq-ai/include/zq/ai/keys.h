// API keys of the outside services in the credential store: the four entries under the service
// "app.zarni.desktop", the check of a key's shape, and store, read and remove.
// Invariants: a key is never written anywhere but the store, never put into an error, an event
// or a log; it is stored trimmed; its shape is checked before anything else is looked at.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zq/base/error.h"

namespace zq::ai {

inline constexpr std::string_view CLAUDE_KEY_ENTRY = "anthropic-api-key";
inline constexpr std::string_view OPENAI_KEY_ENTRY = "openai-api-key";
inline constexpr std::string_view ELEVENLABS_KEY_ENTRY = "elevenlabs-api-key";
inline constexpr std::string_view GOOGLE_KEY_ENTRY = "google-api-key";

enum class SpeechService : std::uint8_t { ElevenLabs = 0, Google = 1 };

AppError key_store_error(std::string_view failure);
// The stored key, or none; not trimmed or checked.
Result<std::optional<std::string>> read_api_key(std::string_view entry);
// The key trimmed, or "err.ai.key_shape" when it is empty or holds white space inside.
Result<std::string> check_key_shape(std::string_view key);
Result<std::string_view> api_key_entry_name(std::string_view service);
Result<SpeechService> parse_speech_service(std::string_view service);
std::string_view speech_key_entry(SpeechService s);
Status store_api_key(std::string_view entry, std::string_view key);
Status remove_api_key(std::string_view entry);
// The key under `entry`, or "err.ai.no_key" {service: display name} when none is kept.
Result<std::string> require_api_key(std::string_view entry, std::string_view display_name);

}  // namespace zq::ai
