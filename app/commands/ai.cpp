// Bindings of the AI settings and status commands. A refused `set_ai_options` changes nothing
// (every check comes before the one save); the status answer is built only when every part of
// it can be read, never partly.
#include "commands/ai.h"

#include <thread>

#include "commands.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "zq/ai/keys.h"
#include "zq/ai/local_engine.h"
#include "zq/ai/local_provider.h"
#include "zq/ai/text.h"

namespace zarni {

namespace ai = zq::ai;
using zq::models::ModelKind;

// Settings and the file list are fetched now, but the model folder is looked up only when
// `local_folder` is called. That lambda holds `app` by reference, so the sources must not outlive
// it.
ai::ProviderSources provider_sources(App& app) {
  ai::ProviderSources sources;
  sources.settings = load_settings(app);
  sources.local_folder = [&app]() { return model_directory(app, ModelKind::Ai); };
  sources.local_files = app.models().catalogue->files(ModelKind::Ai);
  sources.make_local = ai::make_local_provider;
  return sources;
}

// Gathers new sources for each choice instead of keeping them, so it goes through `load_settings`
// every time.
zq::Result<ai::ProviderChoice> choose_provider(App& app) { return ai::choose_provider(provider_sources(app)); }

// Does all the reads that can fail before it builds any JSON. Both key entries are read whichever
// provider is chosen, so a failed read of either one fails the status even for the local model.
zq::Result<zq::Json> ai_info(App& app) {
  zq::Settings s = load_settings(app);
  auto status = model_status(app, ModelKind::Ai);
  if (!status) return std::unexpected(status.error());
  bool downloading = app.models().is_busy(ModelKind::Ai);
  auto claude_key = ai::read_api_key(ai::CLAUDE_KEY_ENTRY);
  if (!claude_key) return std::unexpected(claude_key.error());
  auto openai_key = ai::read_api_key(ai::OPENAI_KEY_ENTRY);
  if (!openai_key) return std::unexpected(openai_key.error());

  zq::Json info = zq::Json::object();
  info["enabled"] = s.ai_enabled;
  // Any stored value other than the two service names is shown as "local", so the answer always
  // holds one of three known words.
  info["provider"] = s.ai_provider == "claude" ? "claude" : s.ai_provider == "openai" ? "openai" : "local";
  info["local"] = zq::Json{{"name", "Gemma 3 4B"},
                           {"installed", status->installed},
                           {"present", status->present},
                           {"total", status->total},
                           {"downloading", downloading}};
  zq::Json claude_models = zq::Json::array(), openai_models = zq::Json::array();
  for (auto m : ai::CLAUDE_MODELS) claude_models.push_back(std::string(m));
  for (auto m : ai::OPENAI_MODELS) openai_models.push_back(std::string(m));
  // The outer result tells whether the read worked, the inner value whether a key exists; a
  // missing key is thus has_key false, not an error. The key itself never goes into the answer.
  info["claude"] = zq::Json{{"has_key", claude_key->has_value()},
                            {"model", ai::claude_model_or_default(s.ai_model)},
                            {"models", claude_models}};
  info["openai"] = zq::Json{{"has_key", openai_key->has_value()},
                            {"model", ai::openai_model_or_default(s.openai_model)},
                            {"models", openai_models}};
  return info;
}

// Checks everything, saves once, then answers with a new status. An error from that closing
// `ai_info` comes after the save, so the new options are already stored by then.
zq::Result<zq::Json> set_ai_options(App& app, bool enabled, const std::string& provider, const std::string& model,
                                    const std::string& openai_model) {
  // This check applies whatever the provider, so a caller choosing "local" or "openai" must still
  // send a name from CLAUDE_MODELS.
  bool known_model = false;
  for (auto m : ai::CLAUDE_MODELS)
    if (model == m) known_model = true;
  if (!known_model) return std::unexpected(zq::err_reason("err.ai.request", "unknown model " + model));
  // Trimming comes first, so spaces around a name are forgiven while "a b" is refused. A name of
  // 80 characters passes and one of 81 does not. An empty name passes too and is replaced by the
  // default in the save below.
  std::string trimmed(ai::trim(openai_model));
  if (ai::has_white_space(trimmed) || ai::char_count(trimmed) > 80)
    return std::unexpected(zq::err_reason("err.ai.request", "a model name has no spaces"));
  if (provider != "local" && provider != "claude" && provider != "openai")
    return std::unexpected(zq::err_reason("err.ai.request", "unknown provider " + provider));
  auto saved = save_ai_options(app, enabled, provider, model, trimmed.empty() ? "gpt-6.3-astra" : trimmed);
  if (!saved) return std::unexpected(zq::err_reason("err.settings.save", saved.error()));
  // Enabled with "local" is the one combination that keeps the model loaded; "local" while
  // disabled unloads it, as does either service. The thread takes its own copy of the hook and so
  // does not reach through `app`, which it might outlast.
  if (provider != "local" || !enabled) {
    // The local model gives its memory back once it is no longer the chosen back end; the
    // command does not wait for it.
    std::thread([unload = app.models().hooks.unload_local_model] { unload(); }).detach();
  }
  return ai_info(app);
}

// The key's shape and the service name are both checked before anything is stored, so a refusal
// leaves the old key in place. What gets stored is the value `check_key_shape` returned, not the
// raw argument.
zq::Result<zq::Json> set_api_key(App& app, const std::string& service, const std::string& key) {
  auto checked = ai::check_key_shape(key);
  if (!checked) return std::unexpected(checked.error());
  auto entry = ai::api_key_entry_name(service);
  if (!entry) return std::unexpected(entry.error());
  auto stored = ai::store_api_key(*entry, *checked);
  if (!stored) return std::unexpected(stored.error());
  return ai_info(app);
}

// The service name must resolve to an entry before the removal is tried; the status returned is
// read after it.
zq::Result<zq::Json> clear_api_key(App& app, const std::string& service) {
  auto entry = ai::api_key_entry_name(service);
  if (!entry) return std::unexpected(entry.error());
  auto removed = ai::remove_api_key(*entry);
  if (!removed) return std::unexpected(removed.error());
  return ai_info(app);
}

// Returns nothing, so the command answers null and the page cannot tell from it whether a question
// was stopped.
void cancel_ask(App& app, std::uint64_t id) { ai::cancel_ask(app.ai(), id); }

// Sets the two hooks before adding commands, because `set_ai_options` calls the unload hook. The
// emit hook keeps a reference to `app`, whose own AI state holds it.
void register_ai(CommandTable& table) {
  App& app = table.app();
  app.ai().emit = [&app](std::string_view event, const std::string& payload) { app.emit(event, payload); };
  app.models().hooks.unload_local_model = [] { ai::unload_local_model(); };
  table.add("set_ai_options", [](Call& c) -> Answer {
    bool enabled = c.boolean("enabled");
    auto provider = c.text("provider");
    auto model = c.text("model");
    auto openai_model = c.text("openaiModel");
    // One test after all the reads is enough, since the first failure is kept and later reads
    // return empty values. The Json returned here is discarded by the table in favour of the
    // rejection.
    if (c.bad()) return Json();
    return set_ai_options(c.app, enabled, provider, model, openai_model);
  });
  table.add("clear_api_key", [](Call& c) -> Answer {
    auto service = c.text("service");
    if (c.bad()) return Json();
    return clear_api_key(c.app, service);
  });
  table.add("set_api_key", [](Call& c) -> Answer {
    auto service = c.text("service");
    auto key = c.text("key");
    if (c.bad()) return Json();
    return set_api_key(c.app, service, key);
  });
  table.add("ai_info", [](Call& c) -> Answer { return ai_info(c.app); });
  table.add("cancel_ask", [](Call& c) -> Answer {
    auto id = c.u64("id");
    if (c.bad()) return Json();
    cancel_ask(c.app, id);
    return Json();
  });
}

}  // namespace zarni
