// The dictation area: `DictationState` (the kept dictation), the speech settings and the plan
// that follows from them, the speech engine built from the settings, and the commands
// `dictation_info`, `set_dictation_options`, `set_dictation_key`, `clear_dictation_key`,
// `start_dictation`, `stop_dictation`, with `delete_dictation_model` for the model deletion.
// Invariants: at most one dictation is kept; a start while one runs is refused, and a start that
// races another stops the one it replaces, so two never stay alive. The state's lock is held only
// to test, store or stop the kept dictation.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/speech/session.h"

namespace zarni {

class App;
class CommandTable;

// What the dictation area takes from the rest of the program. The key hooks default to the
// credential store; once the AI core is in, the composition root points them at its key
// operations.
struct DictationServices {
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view entry)> read_key;
  std::function<std::expected<void, std::string>(std::string_view entry, std::string_view key)> store_key;
  std::function<std::expected<void, std::string>(std::string_view entry)> remove_key;
  zq::speech::SessionOptions session;  // tests replace the sound source and the clock
  DictationServices();
};

struct DictationState {
  std::mutex lock;
  std::optional<zq::speech::DictationSession> session;
  DictationServices services;
  bool is_running();
};

enum class DictLanguage { Bengali = 0, English = 1, Mixed = 2 };
enum class DictEngine { ElevenLabs = 0, Google = 1, Local = 2 };

struct SpeechPlan {
  std::vector<zq::speech::Language> locals;
  std::optional<zq::speech::SpeechService> service;
  bool operator==(const SpeechPlan&) const = default;
};

DictLanguage dictation_language(std::string_view setting);
DictEngine dictation_engine(std::string_view setting);
SpeechPlan speech_plan(DictLanguage language, DictEngine bengali, DictEngine english);

zq::Result<zq::speech::SpeechEngine> speech_engine_from_settings(App& app);
// None when the plan needs no service; else its display name and whether a local model takes a
// share first.
struct ServiceUse {
  std::string name;
  bool partly = false;
};
zq::Result<std::optional<ServiceUse>> speech_service(App& app);

zq::Result<zq::Json> dictation_info(App& app);
zq::Result<zq::Json> set_dictation_options(App& app, const std::string& language, const std::string& engine,
                                           const std::string& engine_en);
zq::Result<zq::Json> set_dictation_key(App& app, const std::string& service, const std::string& key);
zq::Result<zq::Json> clear_dictation_key(App& app, const std::string& service);
zq::Status start_dictation(App& app);
void stop_dictation(DictationState& state);
zq::Result<zq::Json> delete_dictation_model(App& app, DictationState& state, std::string_view language);

void register_dictation(CommandTable& table);

}  // namespace zarni
