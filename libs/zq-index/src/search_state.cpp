// The search area's state object (see zq/index/search_state.h).
#include "zq/index/search_state.h"

#include "zq/index/vault_source.h"
#include "zq/vault/vault.h"

namespace zq::index {

// Holds the one index job of the open vault and hands it to searches and status calls. Opening and
// closing are serialised by open_lock, while lock guards only the job pointer and the stored
// failure for short moments; where both are needed, open_lock is taken first. Each open stops the
// old job before the new one starts, and a failed open leaves no job, only the reason. Readers go
// through current(), whose shared pointer keeps a job alive even if the vault is closed during
// their call.
SearchState::~SearchState() {
  if (job) job->stop();
}

// Callers hold open_lock but not lock, which is taken here. The job is moved out under lock and
// stopped after its release, so readers are not blocked while the thread ends.
void SearchState::take_and_stop() {
  std::shared_ptr<IndexJob> old;
  {
    std::lock_guard l(lock);
    old = std::move(job);
    job.reset();
  }
  if (old) old->stop();  // waits for its thread: nothing of the old vault is written after this
}

void SearchState::open(const std::filesystem::path& vault_root, const std::filesystem::path& data_folder,
                       SearchModelHooks hooks, EmitFn emit) {
  auto v = Vault::open(vault_root);
  if (!v) {
    // A vault that cannot be opened still replaces the old one: its job is stopped, and later
    // searches report this failure instead of the old vault's hits.
    std::lock_guard serial(open_lock);
    take_and_stop();
    std::lock_guard l(lock);
    open_failure = v.error();
    return;
  }
  open(std::move(*v), data_folder, std::move(hooks), std::move(emit));
}

void SearchState::open(Vault vault, const std::filesystem::path& data_folder, SearchModelHooks hooks, EmitFn emit) {
  std::lock_guard serial(open_lock);
  take_and_stop();
  auto fail = [&](AppError e) {
    std::lock_guard l(lock);
    open_failure = std::move(e);
  };
  if (data_folder.empty()) return fail(err_reason("err.index.failed", "no data folder"));
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);  // a failure shows in the open below
  // The root is copied before the vault is moved into the source below.
  const std::filesystem::path vault_root = vault.root();
  auto source = std::make_shared<const VaultNotes>(std::move(vault));
  auto opened = IndexJob::open(vault_root, data_folder / "index.db", source, std::move(hooks), std::move(emit));
  if (!opened) return fail(opened.error());
  // Only the finished job is published under lock; until then current() answers with the earlier
  // failure, or with no vault.
  std::lock_guard l(lock);
  job = std::move(*opened);
  open_failure.reset();
}

void SearchState::close() {
  std::lock_guard serial(open_lock);
  take_and_stop();
  std::lock_guard l(lock);
  open_failure.reset();
}

void SearchState::wake() {
  std::lock_guard l(lock);
  if (job) job->wake();
}

// A running job wins over a stored failure, and without either the answer is that no vault is
// open.
Result<std::shared_ptr<IndexJob>> SearchState::current() {
  std::lock_guard l(lock);
  if (job) return job;
  if (open_failure) return std::unexpected(*open_failure);
  return std::unexpected(err("err.vault.none"));
}

Result<std::vector<SearchHit>> SearchState::search_notes(std::string_view query) {
  auto j = current();
  if (!j) return std::unexpected(j.error());
  return (*j)->index().search(query, (*j)->embedder(), SEARCH_LIMIT);
}

IndexStatus SearchState::status() {
  auto j = current();
  return j ? (*j)->status() : IndexStatus{};
}

std::vector<std::string> SearchState::known_tags() {
  auto j = current();
  if (!j) return {};
  auto tags = (*j)->index().tags();
  return tags ? std::move(*tags) : std::vector<std::string>{};
}

Result<std::vector<Passage>> SearchState::search_passages(std::string_view query, std::size_t limit) {
  auto j = current();
  if (!j) return std::unexpected(j.error());
  return (*j)->index().passages(query, (*j)->embedder(), limit);
}

void SearchState::settle(std::chrono::milliseconds limit) {
  auto j = current();
  if (j) (*j)->wait_settled(limit);
}

}  // namespace zq::index
