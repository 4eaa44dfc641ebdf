#include "commands/settings.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "zq/base/json.h"

namespace zarni {

std::filesystem::path settings_path(const App& app) { return app.folders.config / "settings.json"; }

Settings load_settings(const App& app) {
  auto bytes = zq::read_file(settings_path(app));
  if (!bytes || !zq::valid_utf8(*bytes)) return Settings::defaults();
  auto s = Settings::from_json(*bytes);
  return s ? std::move(*s) : Settings::defaults();
}

namespace {

template <class F>
SaveStatus save_with(App& app, F&& change) {
  std::lock_guard l(app.settings_lock);
  Settings s = load_settings(app);
  change(s);
  auto path = settings_path(app);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  auto text = s.to_json();
  if (!text) return std::unexpected(text.error());
  return zq::write_file_atomic(path, *text);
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
  return save_with(app, [&](Settings& s) { s.models_folder = folder; });
}

SaveStatus save_ai_options(App& app, bool enabled, const std::string& provider, const std::string& model,
                           const std::string& openai_model) {
  return save_with(app, [&](Settings& s) {
    s.ai_enabled = enabled;
    s.ai_provider = provider == "claude" ? "claude" : provider == "openai" ? "openai" : "local";
    s.ai_model = model;
    s.openai_model = openai_model.empty() ? "gpt-6.3-astra" : openai_model;
  });
}

SaveStatus save_service_voice(App& app, const std::string& key, const std::optional<std::string>& voice) {
  return save_with(app, [&](Settings& s) {
    if (!voice || voice->empty())
      s.service_voices.erase(key);
    else
      s.service_voices[key] = *voice;
  });
}

SaveStatus save_voice_options(App& app, const std::string& engine, const std::optional<std::string>& engine_en,
                              std::int64_t speaker, float speed) {
  return save_with(app, [&](Settings& s) {
    s.voice_engine = engine;
    s.voice_engine_en = engine_en;
    s.voice_speaker = speaker;
    s.voice_speed = std::isnan(speed) ? 1.0f : std::clamp(speed, 0.5f, 2.0f);
  });
}

SaveStatus save_dictation_options(App& app, const std::string& language, const std::string& engine,
                                  const std::optional<std::string>& engine_en) {
  return save_with(app, [&](Settings& s) {
    s.dictation_language = language;
    s.dictation_engine = engine;
    s.dictation_engine_en = engine_en;
  });
}

}  // namespace zarni
