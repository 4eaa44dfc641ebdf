// "settings.json": where it lives, the lenient load and the savers. Every saver loads the file,
// changes its own fields and writes the whole record atomically, one saver at a time.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app.h"
#include "zq/base/settings.h"

namespace zarni {

using zq::Settings;
using SaveStatus = std::expected<void, std::string>;

std::filesystem::path settings_path(const App& app);
Settings load_settings(const App& app);

SaveStatus save_locale(App& app, bool english);
SaveStatus save_tour_seen(App& app);
SaveStatus save_vault(App& app, const std::filesystem::path& vault);
SaveStatus save_models_folder(App& app, const std::optional<std::filesystem::path>& folder);
SaveStatus save_ai_options(App& app, bool enabled, const std::string& provider, const std::string& model,
                           const std::string& openai_model);
SaveStatus save_service_voice(App& app, const std::string& key, const std::optional<std::string>& voice);
SaveStatus save_voice_options(App& app, const std::string& engine, const std::optional<std::string>& engine_en,
                              std::int64_t speaker, float speed);
SaveStatus save_dictation_options(App& app, const std::string& language, const std::string& engine,
                                  const std::optional<std::string>& engine_en);

}  // namespace zarni
