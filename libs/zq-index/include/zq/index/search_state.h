// SearchState: the search area's state object — the open vault's index job, or why the last open
// gave none — and the operations the commands call: opening, closing and waking the job, the
// note search, the index status, the known tags and the passages for an AI task.
// Invariants: `lock` is held only to take, store or copy the job, never while searching; opens
// and closes are serialised by `open_lock` (taken before `lock`), and an old job's thread has
// ended before a new job touches the database, so no row of one vault lands in another's index.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/index/job.h"
#include "zq/index/note_index.h"
#include "zq/vault/vault.h"

namespace zq::index {

inline constexpr std::size_t SEARCH_LIMIT = 20;

struct SearchState {
  std::mutex open_lock;
  std::mutex lock;
  std::shared_ptr<IndexJob> job;        // the open vault's job, or none
  std::optional<AppError> open_failure;  // why the last open gave no job
  ~SearchState();                        // stops the job's thread

  // Replaces the running job (if any) by one for this vault, its database "index.db" in
  // `data_folder`, and starts its thread. A failure leaves no job and is remembered.
  void open(const std::filesystem::path& vault_root, const std::filesystem::path& data_folder,
            SearchModelHooks hooks, EmitFn emit);
  // The same for a vault the caller has opened already (opening walks the whole vault once).
  void open(Vault vault, const std::filesystem::path& data_folder, SearchModelHooks hooks, EmitFn emit);
  void close();
  // Makes the running job look for the search model again.
  void wake();

  // The running job, or the last open's failure, or "err.vault.none".
  Result<std::shared_ptr<IndexJob>> current();
  // The best notes (at most SEARCH_LIMIT), by meaning too once the embedder is loaded.
  Result<std::vector<SearchHit>> search_notes(std::string_view query);
  // The job's status; without a job the empty state with zeros.
  IndexStatus status();
  // Most used first; empty without a vault or on failure.
  std::vector<std::string> known_tags();
  Result<std::vector<Passage>> search_passages(std::string_view query, std::size_t limit);
  // Waits (at most `limit`) until the job is idle: first comparison and reported changes done.
  void settle(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void take_and_stop();
};

}  // namespace zq::index
