// The index job and its thread (see zq/index/job.h).
#include "zq/index/job.h"

#include <algorithm>
#include <iostream>
#include <unordered_set>

#include "zq/index/vault_source.h"

namespace zq::index {

void to_json(Json& j, const IndexStatus& s) {
  j = Json::object();
  j["state"] = s.state;
  j["notes"] = s.notes;
  j["passages"] = s.passages;
  j["embedded"] = s.embedded;
}

void PathChannel::send(std::filesystem::path p) {
  {
    std::lock_guard l(lock_);
    if (closed_) return;
    queue_.push_back(std::move(p));
  }
  cv_.notify_all();
}

std::optional<std::filesystem::path> PathChannel::receive() {
  std::unique_lock l(lock_);
  cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

std::optional<std::filesystem::path> PathChannel::try_receive() {
  std::lock_guard l(lock_);
  if (queue_.empty()) return std::nullopt;
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

void PathChannel::pause(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  std::unique_lock l(lock_);
  cv_.wait_for(l, d, [&] { return stop.load(); });
}

void PathChannel::close() {
  {
    std::lock_guard l(lock_);
    closed_ = true;
  }
  cv_.notify_all();
}

void PathChannel::notify() {
  { std::lock_guard l(lock_); }
  cv_.notify_all();
}

bool PathChannel::empty() {
  std::lock_guard l(lock_);
  return queue_.empty();
}

Result<std::shared_ptr<IndexJob>> IndexJob::open(std::filesystem::path vault_root, const std::filesystem::path& db_file,
                                                 std::shared_ptr<const NoteSource> source, SearchModelHooks hooks,
                                                 EmitFn emit) {
  auto index = NoteIndex::open(db_file, vault_root);
  if (!index) return std::unexpected(index.error());
  std::shared_ptr<IndexJob> job(
      new IndexJob(std::move(vault_root), std::move(*index), std::move(source), std::move(hooks), std::move(emit)));
  std::optional<std::filesystem::path> model_folder;
  if (job->hooks_.folder) model_folder = job->hooks_.folder();
  {
    std::lock_guard l(job->watcher_lock_);
    IndexJob* raw = job.get();
    job->watcher_ = Watcher::start(job->vault_, [raw](const std::filesystem::path& p) { raw->channel_.send(p); });
  }
  job->thread_ = std::thread([raw = job.get(), model_folder] { raw->loop(model_folder); });
  return job;
}

IndexJob::IndexJob(std::filesystem::path vault, std::unique_ptr<NoteIndex> index,
                   std::shared_ptr<const NoteSource> source, SearchModelHooks hooks, EmitFn emit)
    : vault_(std::move(vault)),
      index_(std::move(index)),
      source_(std::move(source)),
      hooks_(std::move(hooks)),
      emit_(std::move(emit)) {}

IndexJob::~IndexJob() { stop(); }

void IndexJob::stop() {
  std::call_once(stopped_, [this] {
    stop_ = true;
    {
      std::lock_guard l(watcher_lock_);
      watcher_.reset();  // joins the watcher thread: no path is sent after this
    }
    channel_.close();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  });
}

void IndexJob::wake() { channel_.send({}); }

EmbedderOps* IndexJob::embedder() const {
  std::lock_guard l(embedder_lock_);
  return embedder_.get();
}

IndexStatus IndexJob::status() const {
  std::lock_guard l(status_lock_);
  return status_;
}

bool IndexJob::settled() const {
  if (!waiting_.load()) return false;
  if (!channel_.empty()) return false;
  std::lock_guard l(watcher_lock_);
  return !watcher_ || !watcher_->has_unread();
}

bool IndexJob::changes_unread() const {
  std::lock_guard l(watcher_lock_);
  return watcher_ && watcher_->has_unread();
}

void IndexJob::set_gathering_for_test(std::function<void()> wait) {
  std::lock_guard l(gathering_lock_);
  gathering_for_test_ = std::move(wait);
}

bool IndexJob::wait_settled(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Settled twice in a row, a short moment apart: the second look catches a change handed on
  // between the watcher and the thread at the moment of the first. A job already idle answers
  // after that moment alone, not after two full waits.
  int quiet = 0;
  std::unique_lock l(settle_lock_);
  for (;;) {
    quiet = settled() ? quiet + 1 : 0;
    if (quiet >= 2) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (quiet == 1) settle_cv_.wait_for(l, std::chrono::milliseconds(10));
    else settle_cv_.wait_for(l, std::chrono::milliseconds(50));  // sooner when the thread goes idle
  }
}

void IndexJob::set_status(std::string state) {
  std::string model;
  if (auto* e = embedder()) model = std::string(e->model_name());
  IndexCounts c;
  if (auto r = index_->counts(model)) c = *r;
  IndexStatus s{std::move(state), c.notes, c.passages, c.embedded};
  {
    std::lock_guard l(status_lock_);
    status_ = s;
  }
  if (emit_) emit_("index-status", compact(Json(s)));
}

std::string IndexJob::load_embedder(const std::filesystem::path& folder) {
  if (!hooks_.present || !hooks_.present(folder)) return "no_model";
  set_status("model");
  std::expected<std::shared_ptr<EmbedderOps>, std::string> e =
      hooks_.load ? hooks_.load(folder) : std::unexpected(std::string("no text embedder in this build"));
  if (!e || !*e) {
    std::cerr << "embedding model unavailable: " << (e ? std::string("no embedder") : e.error()) << std::endl;
    return "keyword_only";
  }
  {
    std::lock_guard l(embedder_lock_);
    if (!embedder_) embedder_ = std::move(*e);
  }
  return "ready";
}

void IndexJob::loop(std::optional<std::filesystem::path> model_folder) {
  set_status("scanning");
  (void)index_->sync(*source_, &stop_);
  std::string idle = model_folder ? load_embedder(*model_folder) : "no_model";
  std::unordered_set<std::string> pending_text;
  std::vector<std::filesystem::path> pending;
  auto add = [&](std::filesystem::path p) {
    if (pending_text.insert(p.native()).second) pending.push_back(std::move(p));
  };
  auto drain = [&] {
    while (auto p = channel_.try_receive()) add(std::move(*p));
  };

  while (!stop_) {
    if (idle == "no_model") {
      std::optional<std::filesystem::path> folder = hooks_.folder ? hooks_.folder() : std::nullopt;
      if (!folder) folder = model_folder;
      if (folder && hooks_.present && hooks_.present(*folder)) idle = load_embedder(*folder);
    }
    bool skip_to_pause = false;
    if (EmbedderOps* e = embedder(); e && hooks_.embed_pending) {
      while (!stop_) {
        auto n = hooks_.embed_pending(*index_, *e, EMBED_BATCH);
        if (!n || *n == 0) break;
        set_status("embedding");
        drain();
        if (!pending.empty()) {
          skip_to_pause = true;
          break;
        }
      }
    }
    if (!skip_to_pause && pending.empty()) {
      set_status(idle);
      waiting_ = true;
      settle_cv_.notify_all();
      auto p = channel_.receive();
      waiting_ = false;
      if (!p) return;  // the channel closed: the job is stopping
      add(std::move(*p));
    }
    std::function<void()> gathering;
    {
      std::lock_guard l(gathering_lock_);
      gathering = gathering_for_test_;
    }
    if (gathering) gathering();
    else channel_.pause(BATCH_PAUSE, stop_);
    drain();
    if (stop_) return;
    pending_text.erase(std::string());
    std::erase_if(pending, [](const std::filesystem::path& p) { return p.empty(); });
    if (pending.empty()) continue;
    std::vector<std::filesystem::path> taken;
    taken.swap(pending);
    pending_text.clear();
    handle(taken);
  }
}

void IndexJob::handle(const std::vector<std::filesystem::path>& paths) {
  bool outside_git = false;
  bool full = false;
  bool note_gone = false;
  for (const auto& abs : paths) {
    auto rel_path = abs.lexically_relative(vault_);
    if (rel_path.empty() && abs != vault_) continue;
    std::string rel = path_text(rel_path);
    if (rel == ".") rel.clear();
    if (rel.starts_with("..")) continue;  // outside the vault
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (!in_git(rel)) outside_git = true;
    if (rel.size() < 3) {
      full = true;
    } else if (has_hidden_component(rel)) {
      // ".git", editors' temp files, hidden folders: the tree never lists them as notes.
    } else if (rel.starts_with("attachments/") || rel == "attachments") {
      // pictures and recordings: no note, but the page may show them
    } else if (rel.ends_with(".md") && is_note_path(rel)) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(abs, ec)) {
        (void)index_->update_note(*source_, rel);
        // Renamed or moved away between the check and the write: its rows go now, not only
        // when the watcher's report of the rename is taken in.
        if (!std::filesystem::is_regular_file(abs, ec)) {
          (void)index_->remove_note(rel);
          note_gone = true;
        }
      } else {
        (void)index_->remove_note(rel);
        note_gone = true;
      }
    } else {
      full = true;
    }
  }
  // A pass in which a note went (renamed, moved or deleted) ends with a comparison with the disk:
  // its listing is taken after every change the pass took in, so the index holds exactly the
  // notes on disk whatever order the watcher reported a burst of renames and saves in. It reads
  // only notes whose stamps changed, so it costs a listing and a stat per note.
  if (full || note_gone) (void)index_->sync(*source_, &stop_);
  if (outside_git && emit_) emit_("vault-changed", "null");
}

}  // namespace zq::index
