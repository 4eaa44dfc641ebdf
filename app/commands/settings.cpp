// The savers of "settings.json": each changes its own fields of the record, one at a time.
#include "commands/settings.h"

#include <functional>

namespace zarni {

std::filesystem::path settings_path(const App& app) { return app.folders.config / "settings.json"; }

// Takes no lock, unlike the savers. Because they replace the file atomically, a load during a save
// gets either the old record or the new one, not a mixture.
Settings load_settings(const App& app) { return zq::read_settings_file(settings_path(app)); }

namespace {

// Every saver goes through here. The lock covers the reading, the change and the writing together:
// if it covered the writing alone, a locale save and a vault save could start from the same old
// record and the later one would undo the earlier. The change runs while other savers wait, so
// keep it short.
SaveStatus save_with(App& app, const std::function<void(Settings&)>& change) {
  std::lock_guard l(app.settings_lock);
  return zq::update_settings_file(settings_path(app), change);
}

}  // namespace

SaveStatus save_locale(App& app, bool english) {
  return save_with(app, [&](Settings& s) { s.locale = english ? "en" : "bn"; });
}

SaveStatus save_tour_seen(App& app) {
  return save_with(app, [](Settings& s) { s.tour_seen = true; });
}

SaveStatus save_vault(App& app, const std::filesystem::path& vault) {
  return save_with(app, [&](Settings& s) { s.vault = vault; });
}

SaveStatus save_models_folder(App& app, const std::optional<std::filesystem::path>& folder) {
  // An empty optional is stored as such and removes an earlier choice of folder.
  return save_with(app, [&](Settings& s) { s.models_folder = folder; });
}

SaveStatus save_ai_options(App& app, bool enabled, const std::string& provider, const std::string& model,
                           const std::string& openai_model) {
  return save_with(app, [&](Settings& s) { s.set_ai_options(enabled, provider, model, openai_model); });
}

SaveStatus save_service_voice(App& app, const std::string& key, const std::optional<std::string>& voice) {
  return save_with(app, [&](Settings& s) {
    // No voice and an empty voice both remove the entry, so configured_service_voice later finds
    // nothing for this key instead of an empty name.
    if (!voice || voice->empty())
      s.service_voices.erase(key);
    else
      s.service_voices[key] = *voice;
  });
}

SaveStatus save_voice_options(App& app, const std::string& engine, const std::optional<std::string>& engine_en,
                              std::int64_t speaker, float speed) {
  return save_with(app, [&](Settings& s) { s.set_voice_options(engine, engine_en, speaker, speed); });
}

SaveStatus save_dictation_options(App& app, const std::string& language, const std::string& engine,
                                  const std::optional<std::string>& engine_en) {
  // The three fields change in one save, so no reader sees a new language with the old engines.
  return save_with(app, [&](Settings& s) {
    s.dictation_language = language;
    s.dictation_engine = engine;
    s.dictation_engine_en = engine_en;
  });
}

}  // namespace zarni
