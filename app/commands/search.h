// The search area: SearchState (the open vault's index job), the commands `search_notes` and
// `index_status`, and the services the vault and AI commands use: opening and closing the job,
// waking it, the known tags and passages for the AI.
// Invariant: SearchState's lock is held only to take, store or copy the job; nobody searches under it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/index/note_index.h"  // Passage, SearchHit

namespace zq::index {
class IndexJob;
}  // namespace zq::index

namespace zarni {

class CommandTable;
class App;

struct SearchState {
  std::mutex open_lock;  // serialises opens and closes; taken before `lock`
  std::mutex lock;
  std::shared_ptr<zq::index::IndexJob> job;  // the open vault's job, or none
  std::optional<zq::AppError> open_failure;  // why the last open gave no job ("err.index.failed")
  ~SearchState();                            // stops the job's thread before the application goes
};

void register_search(CommandTable& table);

// Replaces the running job (if any) by a new one for this vault root and starts its thread.
// The old job's thread stops writing before the new job touches the database. A failure leaves
// no job and is remembered, so searches answer it instead of "err.vault.none".
void open_index_job(App& app, const std::filesystem::path& vault);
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
