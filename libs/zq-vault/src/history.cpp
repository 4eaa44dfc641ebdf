// The note history: a libgit2 repository whose working tree is the whole vault. Commits record
// every change of the vault since the last one, are never empty, and are made by "Zarni".
//
// Invariants:
// - Every operation opens its own repository handle and frees it before answering.
// - Commits are serialised per vault (the vault lock) and, across processes, by an advisory lock
//   on ".git/zarni.lock". That file also says whether a commit was under way: when a process was
//   killed in the middle of one, the next commit removes the lock files libgit2 left behind
//   (index.lock, ref locks), which would otherwise block every later commit.
// - Staging that fails because a file changed under it (another process writing or renaming)
//   starts again from the index on disk, at most COMMIT_ATTEMPTS times.
// - Staging compares the index with the working tree by file metadata and hashes only files whose
//   metadata changed, then adds or removes exactly those entries; the vault is not re-hashed.
// - libgit2 reads no global, XDG or system git configuration (see git_ready).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <git2.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <mutex>

#include "vault_internal.h"
#include "zq/vault/vault.h"

namespace zq {

namespace fs = std::filesystem;
using namespace vault_detail;

namespace vault_detail {

void git_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    for (int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                      GIT_CONFIG_LEVEL_GLOBAL})
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    // Every object a tree of ours names was just hashed from a file or read from the index, so
    // looking each one up again while writing trees only costs time.
    git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
  });
}

AppError history_error() {
  const git_error* e = git_error_last();
  return err_reason("err.history.failed", e && e->message ? e->message : "unknown error");
}

}  // namespace vault_detail

namespace {

template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitFree<T, Free>>;

using Repo = GitPtr<git_repository, git_repository_free>;
using Index = GitPtr<git_index, git_index_free>;
using Tree = GitPtr<git_tree, git_tree_free>;
using Commit = GitPtr<git_commit, git_commit_free>;
using Diff = GitPtr<git_diff, git_diff_free>;
using Walk = GitPtr<git_revwalk, git_revwalk_free>;
using Sig = GitPtr<git_signature, git_signature_free>;
using Entry = GitPtr<git_tree_entry, git_tree_entry_free>;
using Object = GitPtr<git_object, git_object_free>;

Result<Repo> open_repo(const fs::path& root) {
  git_ready();
  git_repository* r = nullptr;
  if (git_repository_open_ext(&r, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return std::unexpected(history_error());
  return Repo(r);
}

// How many times a commit stages the vault when files change under it.
constexpr int COMMIT_ATTEMPTS = 8;

// The cross-process commit lock and the marker of an unfinished commit.
class CommitLock {
 public:
  explicit CommitLock(const fs::path& gitdir) : gitdir_(gitdir) {
    fd_ = ::open((gitdir / "zarni.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    char state[4] = {};
    if (::pread(fd_, state, 4, 0) == 4 && std::memcmp(state, "busy", 4) == 0) clear_stale_locks();
    (void)!::pwrite(fd_, "busy", 4, 0);
  }
  ~CommitLock() {
    if (fd_ < 0) return;
    (void)!::pwrite(fd_, "idle", 4, 0);
    ::close(fd_);
  }
  CommitLock(const CommitLock&) = delete;
  CommitLock& operator=(const CommitLock&) = delete;

 private:
  // Only called while holding the lock after a holder died mid-commit: what it left is stale.
  void clear_stale_locks() {
    std::error_code ec;
    for (const char* name : {"index.lock", "HEAD.lock", "packed-refs.lock"}) fs::remove(gitdir_ / name, ec);
    for (fs::recursive_directory_iterator it(gitdir_ / "refs", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".lock") fs::remove(it->path(), ec);
  }

  fs::path gitdir_;
  int fd_ = -1;
};

// Names the atomic file writer uses for its temp files (".zq-0123456789ab.tmp"; older builds wrote
// ".name.12345.tmp"); one left behind by a killed process is not part of the vault's content.
bool writer_temp(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.starts_with(".") && name.ends_with(".tmp");
}

std::vector<std::string> path_parts(std::string_view p) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) out.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}


// What differs between the index and the working tree: files to (re)stage and entries to drop.
struct Changes {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

bool time_before(const git_index_time& t, const struct timespec& limit) {
  return t.seconds < limit.tv_sec || (t.seconds == limit.tv_sec && static_cast<long>(t.nanoseconds) < limit.tv_nsec);
}

// An entry whose recorded metadata equals the file's, and that was recorded before the index was
// last written (so a change within the same instant cannot hide), has the same content.
bool unchanged(const git_index_entry& e, const struct stat& st, const struct timespec& index_time) {
  if (static_cast<std::uint32_t>(st.st_size) != e.file_size) return false;
  if (e.mtime.seconds != static_cast<std::int32_t>(st.st_mtim.tv_sec) ||
      e.mtime.nanoseconds != static_cast<std::uint32_t>(st.st_mtim.tv_nsec))
    return false;
  if (e.ctime.seconds != static_cast<std::int32_t>(st.st_ctim.tv_sec) ||
      e.ctime.nanoseconds != static_cast<std::uint32_t>(st.st_ctim.tv_nsec))
    return false;
  if (e.ino != static_cast<std::uint32_t>(st.st_ino)) return false;
  std::uint32_t mode = S_ISLNK(st.st_mode) ? 0120000u : (st.st_mode & S_IXUSR) ? 0100755u : 0100644u;
  if (e.mode != mode) return false;
  return time_before(e.mtime, index_time);
}

// One walk of the working tree by file metadata, in place of libgit2's index-to-workdir diff
// and its separate add and update passes: it lists each folder once and stats each file once,
// and only files whose metadata differ from their entry are hashed (by the caller's add).
Result<Changes> working_tree_changes(git_repository* repo, git_index* index, const fs::path& root) {
  struct timespec index_time{};
  {
    struct stat st{};
    if (::stat((fs::path(git_repository_path(repo)) / "index").c_str(), &st) == 0) index_time = st.st_mtim;
  }
  std::unordered_map<std::string_view, const git_index_entry*> entries;
  std::unordered_set<std::string_view> seen;
  std::size_t count = git_index_entrycount(index);
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e && git_index_entry_stage(e) == 0) entries.emplace(e->path, e);
  }
  // Folders are listed by a few threads at once (file metadata reads are mostly waiting); each
  // keeps its own findings, which are merged afterwards. The ignore rules are asked on this thread.
  struct Found {
    std::vector<std::string> changed, untracked;
    std::vector<std::string_view> seen;
    int error = 0;
  };
  std::mutex queue_lock;
  std::condition_variable queue_wake;
  std::vector<std::string> folders{""};
  int busy = 0;
  // One helper thread per thousand tracked files, at most eight threads in all: a small vault is
  // walked faster than threads start.
  unsigned workers = std::clamp(std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(1 + count / 1000)), 1u, 8u);
  std::vector<Found> found(workers);
  auto work = [&](Found& mine) {
    for (;;) {
      std::string rel;
      {
        std::unique_lock g(queue_lock);
        queue_wake.wait(g, [&] { return !folders.empty() || busy == 0; });
        if (folders.empty()) return;
        rel = std::move(folders.back());
        folders.pop_back();
        ++busy;
      }
      std::vector<std::string> subfolders;
      fs::path dir = rel.empty() ? root : root / rel;
      if (DIR* d = ::opendir(dir.c_str())) {
        int dfd = ::dirfd(d);
        while (struct dirent* ent = ::readdir(d)) {
          std::string_view name = ent->d_name;
          if (name == "." || name == ".." || name == ".git") continue;
          struct stat st{};
          if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
          auto it = entries.find(path);
          if (S_ISDIR(st.st_mode)) {
            if (it != entries.end() && it->second->mode == 0160000u) {
              mine.seen.push_back(it->first);  // a nested repository tracked as a link
            } else {
              subfolders.push_back(std::move(path));
            }
            continue;
          }
          if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
          if (it != entries.end()) {
            mine.seen.push_back(it->first);
            if (!unchanged(*it->second, st, index_time)) mine.changed.push_back(std::move(path));
          } else if (!writer_temp(path)) {
            mine.untracked.push_back(std::move(path));
          }
        }
        ::closedir(d);
      } else if (rel.empty()) {
        mine.error = errno;
      }
      {
        std::lock_guard g(queue_lock);
        for (auto& f : subfolders) folders.push_back(std::move(f));
        --busy;
      }
      queue_wake.notify_all();
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned i = 1; i < workers; ++i) pool.emplace_back(work, std::ref(found[i]));
    work(found[0]);
  }
  Changes out;
  for (auto& f : found) {
    if (f.error) return std::unexpected(history_io_error(errno_text(f.error)));
    for (auto& p : f.changed) out.added.push_back(std::move(p));
    for (auto& p : f.untracked) {
      int ignored = 0;
      if (git_ignore_path_is_ignored(&ignored, repo, p.c_str()) != 0) return std::unexpected(history_error());
      if (!ignored) out.added.push_back(std::move(p));
    }
    for (auto p : f.seen) seen.insert(p);
  }
  for (const auto& [path, e] : entries)
    if (!seen.contains(path)) out.removed.emplace_back(path);
  return out;
}

}  // namespace

Result<bool> Vault::commit(std::string_view message) const {
  auto guard = hold();
  auto repo = open_repo(root_);
  if (!repo) return std::unexpected(repo.error());
  CommitLock cross_process(git_repository_path(repo->get()));

  git_index* raw_index = nullptr;
  if (git_repository_index(&raw_index, repo->get()) != 0) return std::unexpected(history_error());
  Index index(raw_index);

  // Another program, or another host on the same vault, may rename, replace or delete a file
  // between the listing and the reading of it (libgit2 then fails "failed to read file into
  // stream" or "could not find … to stat"): the staging starts again from the index on disk, a
  // bounded number of times, and only the last failure is answered.
  for (int attempt = 1;; ++attempt) {
    auto changes = working_tree_changes(repo->get(), index.get(), root_);
    if (!changes) return std::unexpected(changes.error());
    bool staged = true;
    for (const auto& path : changes->removed)
      if (staged && git_index_remove_bypath(index.get(), path.c_str()) != 0) staged = false;
    for (const auto& path : changes->added)
      if (staged && git_index_add_bypath(index.get(), path.c_str()) != 0) staged = false;
    if (staged) break;
    if (attempt == COMMIT_ATTEMPTS) return std::unexpected(history_error());
    if (git_index_read(index.get(), 1) != 0) return std::unexpected(history_error());
  }
  // The tree first, then the index: writing the tree fills the index's cache of folder trees,
  // and writing the index afterwards keeps that cache, so the next commit rebuilds only the
  // folders on the path of what changed.
  git_oid tree_id;
  if (git_index_write_tree(&tree_id, index.get()) != 0) return std::unexpected(history_error());
  if (git_index_write(index.get()) != 0) return std::unexpected(history_error());

  Commit parent;
  git_oid head_id;
  if (git_reference_name_to_id(&head_id, repo->get(), "HEAD") == 0) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, repo->get(), &head_id) == 0) parent.reset(c);
  }
  if (parent) {
    if (git_oid_equal(git_commit_tree_id(parent.get()), &tree_id)) return false;
  } else if (git_index_entrycount(index.get()) == 0) {
    return false;
  }
  git_tree* raw_tree = nullptr;
  if (git_tree_lookup(&raw_tree, repo->get(), &tree_id) != 0) return std::unexpected(history_error());
  Tree tree(raw_tree);
  git_signature* raw_sig = nullptr;
  if (git_signature_now(&raw_sig, HISTORY_NAME, HISTORY_EMAIL) != 0) return std::unexpected(history_error());
  Sig sig(raw_sig);
  std::string msg(message);
  const git_commit* parents[1] = {parent.get()};
  git_oid id;
  if (git_commit_create(&id, repo->get(), "HEAD", sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(),
                        parent ? 1 : 0, parents) != 0)
    return std::unexpected(history_error());
  return true;
}

Result<std::vector<HistoryEntry>> Vault::note_history(std::string_view path) const {
  if (has_control_characters(path)) return std::unexpected(err("err.vault.outside", "path", std::string(path)));
  auto repo = open_repo(root_);
  if (!repo) return std::unexpected(repo.error());
  git_revwalk* raw_walk = nullptr;
  if (git_revwalk_new(&raw_walk, repo->get()) != 0) return std::unexpected(history_error());
  Walk walk(raw_walk);
  std::vector<HistoryEntry> out;
  if (git_revwalk_push_head(walk.get()) != 0) return out;
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME) != 0) return std::unexpected(history_error());

  std::string current(path);
  auto current_parts = path_parts(current);
  git_oid id;
  while (git_revwalk_next(&id, walk.get()) == 0) {
    git_commit* raw_commit = nullptr;
    if (git_commit_lookup(&raw_commit, repo->get(), &id) != 0) return std::unexpected(history_error());
    Commit commit(raw_commit);
    git_tree* raw_tree = nullptr;
    if (git_commit_tree(&raw_tree, commit.get()) != 0) return std::unexpected(history_error());
    Tree tree(raw_tree);
    Tree parent_tree;
    git_commit* raw_parent = nullptr;
    if (git_commit_parent(&raw_parent, commit.get(), 0) == 0) {
      Commit parent(raw_parent);
      git_tree* pt = nullptr;
      if (git_commit_tree(&pt, parent.get()) != 0) return std::unexpected(history_error());
      parent_tree.reset(pt);
    }
    git_diff* raw_diff = nullptr;
    if (git_diff_tree_to_tree(&raw_diff, repo->get(), parent_tree.get(), tree.get(), nullptr) != 0)
      return std::unexpected(history_error());
    Diff diff(raw_diff);
    if (git_diff_find_similar(diff.get(), nullptr) != 0) return std::unexpected(history_error());

    bool touches = false;
    std::optional<std::string> older;
    for (std::size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      if (!d->new_file.path || d->status == GIT_DELTA_DELETED) continue;
      if (path_parts(d->new_file.path) != current_parts) continue;
      touches = true;
      if (d->status == GIT_DELTA_RENAMED) {
        if (d->old_file.path) {
          std::string old = d->old_file.path;
          for (char& c : old)
            if (c == '\\') c = '/';
          older = old;
        } else {
          older.reset();
        }
      }
    }
    if (touches) {
      out.push_back(HistoryEntry{git_oid_tostr_s(&id), static_cast<std::int64_t>(git_commit_time(commit.get())), current});
      if (older) {
        current = *older;
        current_parts = path_parts(current);
      }
    }
  }
  return out;
}

Result<std::string> Vault::version_text(std::string_view id, std::string_view path) const {
  // The path rule is not applied (an old path may be any name the repository held), but a NUL
  // would cut the path short and name another file.
  if (has_control_characters(path)) return std::unexpected(err("err.vault.outside", "path", std::string(path)));
  auto repo = open_repo(root_);
  if (!repo) return std::unexpected(repo.error());
  AppError gone("err.history.version");
  if (id.size() != GIT_OID_SHA1_HEXSIZE) return std::unexpected(gone);
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::unexpected(gone);
  git_oid oid;
  if (git_oid_fromstrn(&oid, id.data(), id.size()) != 0) return std::unexpected(gone);
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo->get(), &oid) != 0) return std::unexpected(gone);
  Commit commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit.get()) != 0) return std::unexpected(gone);
  Tree tree(raw_tree);
  git_tree_entry* raw_entry = nullptr;
  std::string p(path);
  if (git_tree_entry_bypath(&raw_entry, tree.get(), p.c_str()) != 0) return std::unexpected(gone);
  Entry entry(raw_entry);
  git_object* raw_obj = nullptr;
  if (git_tree_entry_to_object(&raw_obj, repo->get(), entry.get()) != 0) return std::unexpected(gone);
  Object obj(raw_obj);
  git_object* raw_blob = nullptr;
  if (git_object_peel(&raw_blob, obj.get(), GIT_OBJECT_BLOB) != 0) return std::unexpected(gone);
  Object blob(raw_blob);
  auto* b = reinterpret_cast<git_blob*>(blob.get());
  std::string text(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<std::size_t>(git_blob_rawsize(b)));
  if (!valid_utf8(text)) return std::unexpected(gone);
  return text;
}

Result<std::string> Vault::version_body(std::string_view id, std::string_view path) const {
  auto text = version_text(id, path);
  if (!text) return std::unexpected(text.error());
  return split_front_matter(*text).body;
}

Result<Note> Vault::restore_note(std::string_view path, std::string_view id, std::string_view path_then) const {
  // A path that can name no note is refused before anything is committed.
  if (auto checked = resolve(path); !checked) return std::unexpected(checked.error());
  auto guard = hold();
  auto text = version_text(id, path_then);
  if (!text) return std::unexpected(text.error());
  SplitNote old = split_front_matter(*text);
  ZQ_TRY_VOID(commit("Edit " + std::string(path)));
  auto saved = save_note(path, old.body, old.meta.tags);
  if (!saved) return std::unexpected(saved.error());
  if (saved->changed) {
    ZQ_TRY_VOID(commit("Restore " + std::string(path)));
  }
  return std::move(saved->note);
}

Status Vault::exclude_from_history(std::string_view pattern) const {
  auto repo = open_repo(root_);
  if (!repo) return std::unexpected(repo.error());
  fs::path file = fs::path(git_repository_path(repo->get())) / "info" / "exclude";
  auto guard = hold();
  std::string text;
  if (auto got = read_file(file); got && valid_utf8(*got)) text = std::move(*got);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto b = line.find_first_not_of(" \t\f\v\r");
    auto e = line.find_last_not_of(" \t\f\v\r");
    if (b != std::string_view::npos && line.substr(b, e - b + 1) == pattern) return {};
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += pattern;
  text += '\n';
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(history_io_error(ec.message()));
  if (auto w = write_file_atomic(file, text); !w) return std::unexpected(history_io_error(w.error()));
  return {};
}

void to_json(Json& j, const HistoryEntry& e) {
  j = Json::object();
  j["id"] = e.id;
  j["time"] = e.time;
  j["path"] = e.path;
}

}  // namespace zq
