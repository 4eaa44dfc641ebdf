// The index job of the open vault: its NoteIndex, a recursive file watcher, a set-once slot for
// the text embedder, the current IndexStatus and one thread that keeps the database in step
// with the vault. The thread compares everything at start, then gathers the watcher's changes
// for 300 ms and indexes each changed path once, telling the page through "index-status" and
// "vault-changed". A pass in which a note went away (a rename, a move, a deletion) ends with a
// comparison with the disk, so after a burst the index holds exactly the notes on disk whatever
// order the watcher's reports came in.
// Invariants: after `stop()` returns, the thread has ended and writes nothing more (a new job's
// identity wipe can never be overtaken by an old job's rows); the embedder, once set, stays for
// the job's life; the status lock is held only to copy or replace the status.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zq/index/embedder_ops.h"
#include "zq/index/note_index.h"
#include "zq/index/watcher.h"
#include "zq/base/json.h"

namespace zq::index {

struct IndexStatus {
  std::string state;  // "", "scanning", "model", "embedding", "ready", "keyword_only", "no_model"
  std::uint64_t notes = 0, passages = 0, embedded = 0;
  bool operator==(const IndexStatus&) const = default;
};
void to_json(Json& j, const IndexStatus& s);

// What the job asks of the search model's area. Each hook may be empty: no folder means the
// model is never present; no loader or no embedding step leaves the job searching by words.
struct SearchModelHooks {
  std::function<std::optional<std::filesystem::path>()> folder;  // the search model folder, now
  std::function<bool(const std::filesystem::path&)> present;
  std::function<std::expected<std::shared_ptr<EmbedderOps>, std::string>(const std::filesystem::path&)> load;
  // Embeds up to n pending passages; the number taken up (0 when nothing is pending).
  std::function<Result<std::uint64_t>(NoteIndex&, EmbedderOps&, std::size_t n)> embed_pending;
};

using EmitFn = std::function<void(std::string_view event, const std::string& payload)>;

inline constexpr auto BATCH_PAUSE = std::chrono::milliseconds(300);
inline constexpr std::size_t EMBED_BATCH = 8;

// Unbounded many-sender, one-receiver channel of paths; the empty path only wakes the thread.
class PathChannel {
 public:
  void send(std::filesystem::path p);
  // Blocks for one path; none once closed.
  std::optional<std::filesystem::path> receive();
  std::optional<std::filesystem::path> try_receive();
  // Waits up to `d`, returning early only when `stop` is set.
  void pause(std::chrono::milliseconds d, const std::atomic<bool>& stop);
  void close();
  void notify();
  bool empty();

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::filesystem::path> queue_;
  bool closed_ = false;
};

class IndexJob {
 public:
  // Opens the database for the vault and starts the watcher and the thread. A database failure
  // is "err.index.failed" with its reason; a watcher that cannot be had leaves the job without one.
  static Result<std::shared_ptr<IndexJob>> open(std::filesystem::path vault_root, const std::filesystem::path& db_file,
                                                std::shared_ptr<const NoteSource> source, SearchModelHooks hooks,
                                                EmitFn emit);
  ~IndexJob();
  IndexJob(const IndexJob&) = delete;
  IndexJob& operator=(const IndexJob&) = delete;

  // Sets the stop flag, ends watching, wakes the thread and waits for it to end. Idempotent.
  void stop();
  // Makes the thread look for the search model again.
  void wake();

  const std::filesystem::path& vault() const { return vault_; }
  NoteIndex& index() { return *index_; }
  // The loaded embedder, or null (searches then use words alone).
  EmbedderOps* embedder() const;
  IndexStatus status() const;
  // True when the first comparison and every reported change are done and nothing waits.
  bool settled() const;
  // Waits until settled() holds twice a moment apart (a change just written may not have reached
  // the watcher yet), or `limit` passed; false then.
  bool wait_settled(std::chrono::milliseconds limit);
  // True while the watcher holds changes it has not handed to the thread yet.
  bool changes_unread() const;

  // Test seam: the thread calls `wait` in place of waiting BATCH_PAUSE for more changes, and the
  // gathering ends when it returns, so a test decides which changes fall into one gathering.
  void set_gathering_for_test(std::function<void()> wait);

 private:
  IndexJob(std::filesystem::path vault, std::unique_ptr<NoteIndex> index, std::shared_ptr<const NoteSource> source,
           SearchModelHooks hooks, EmitFn emit);
  void set_status(std::string state);
  std::string load_embedder(const std::filesystem::path& folder);
  void loop(std::optional<std::filesystem::path> model_folder);
  void handle(const std::vector<std::filesystem::path>& paths);

  const std::filesystem::path vault_;
  std::unique_ptr<NoteIndex> index_;
  std::shared_ptr<const NoteSource> source_;
  SearchModelHooks hooks_;
  EmitFn emit_;

  mutable std::mutex embedder_lock_;
  std::shared_ptr<EmbedderOps> embedder_;
  mutable std::mutex status_lock_;
  IndexStatus status_;
  mutable std::mutex watcher_lock_;
  std::unique_ptr<Watcher> watcher_;
  mutable PathChannel channel_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> waiting_{false};  // blocked for a message with nothing pending
  std::mutex settle_lock_;
  std::condition_variable settle_cv_;  // told when the thread goes idle
  std::thread thread_;
  std::once_flag stopped_;
  std::mutex gathering_lock_;
  std::function<void()> gathering_for_test_;
};

}  // namespace zq::index
