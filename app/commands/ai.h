// The AI area's commands of settings and status: `ai_info`, `set_ai_options`, `set_api_key`,
// `clear_api_key` and `cancel_ask`, and the choice of back end for a request from the
// application's settings and model folders.
#pragma once
#include "app.h"
#include "zq/ai/provider.h"
#include "zq/ai/state.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zarni {

class CommandTable;

// The application's AI state object: the library's, under the name the context declares.
struct AiState : zq::ai::AiState {};

// Where the back-end choice looks: the settings, the local model's folder and files, its maker.
zq::ai::ProviderSources provider_sources(App& app);
zq::Result<zq::ai::ProviderChoice> choose_provider(App& app);
zq::Result<zq::Json> ai_info(App& app);
zq::Result<zq::Json> set_ai_options(App& app, bool enabled, const std::string& provider, const std::string& model,
                                    const std::string& openai_model);
zq::Result<zq::Json> set_api_key(App& app, const std::string& service, const std::string& key);
zq::Result<zq::Json> clear_api_key(App& app, const std::string& service);
void cancel_ask(App& app, std::uint64_t id);

void register_ai(CommandTable& table);

}  // namespace zarni
