// The search area's bindings: the commands `search_notes` and `index_status`, and the services
// the vault, models and AI commands use, each one call into the index library's SearchState with
// the application's folders and the search model hooks (zq-models finds the model, zq-ml loads it).
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/index/search_state.h"

namespace zarni {

class CommandTable;
class App;

// The state object of the search area (declared by name in app.h).
struct SearchState : zq::index::SearchState {};

void register_search(CommandTable& table);

// Replaces the running job (if any) by a new one for this vault root and starts its thread.
void open_index_job(App& app, const std::filesystem::path& vault);
// The same for a vault opened already.
void open_index_job(App& app, const zq::Vault& vault);
// Stops and removes the running job, if any (closing or moving the vault).
void close_index_job(App& app);
// Makes the running job look for the search model again (after its download or a models move).
void wake_index_job(App& app);

// The running job, or "err.vault.none" (or the last open's failure) when there is none.
zq::Result<std::shared_ptr<zq::index::IndexJob>> current_index_job(App& app);
// The known tags of the open vault, most used first; empty without a vault or on failure.
std::vector<std::string> known_tags(App& app);
// The best passages for an AI task, by words (and by meaning once the embedder is loaded).
zq::Result<std::vector<zq::index::Passage>> search_passages(App& app, std::string_view query, std::size_t limit);

// Waits until the open vault's index job is idle (first sync and pending changes done).
void settle_index(App& app);

}  // namespace zarni
