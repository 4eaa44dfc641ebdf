// The index job on a real vault folder, a real index.db and the inotify watcher: start-up
// statuses, re-indexing after saves with batching, the watcher agreeing with the tree, and one
// database shared by the jobs of two vaults.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <algorithm>
#include <atomic>
#include <random>

#include "zq/index/job.h"
#include "zq/index/vault_source.h"
#include "zq/vault/vault.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zq::index;

namespace {

struct Events {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> list;
  EmitFn fn() {
    return [this](std::string_view e, const std::string& p) {
      std::lock_guard l(lock);
      list.emplace_back(std::string(e), p);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard l(lock);
    std::vector<std::string> n;
    for (auto& [e, p] : list) n.push_back(e == "index-status" ? zq::Json::parse(p)["state"].get<std::string>() : e);
    return n;
  }
  std::size_t count(std::string_view name) {
    std::lock_guard l(lock);
    return std::size_t(std::count_if(list.begin(), list.end(), [&](auto& e) { return e.first == name; }));
  }
  void clear() {
    std::lock_guard l(lock);
    list.clear();
  }
};

struct Fixture {
  fs::path base;
  Fixture() {
    base = fs::temp_directory_path() / ("zq-index-job-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(base);
    fs::create_directories(base / "data");
  }
  ~Fixture() { fs::remove_all(base); }
  static inline int n = 0;

  zq::Vault vault(const std::string& name) {
    auto v = zq::Vault::open(base / name);
    EXPECT_TRUE(v);
    return *v;
  }
  std::shared_ptr<IndexJob> job(const zq::Vault& v, Events& ev) {
    SearchModelHooks hooks;
    hooks.folder = [this] { return std::optional<fs::path>(base / "models" / "search"); };
    hooks.present = [](const fs::path& f) { return fs::exists(f / "present"); };
    auto j = IndexJob::open(v.root(), base / "data" / "index.db", std::make_shared<VaultNotes>(v), hooks, ev.fn());
    EXPECT_TRUE(j) << (j ? "" : j.error().fmt_in(true));
    return j ? *j : nullptr;
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

bool wait_settled(IndexJob& j, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    quiet = j.settled() ? quiet + 1 : 0;
    if (quiet >= 2) return true;
  }
  return false;
}

std::vector<std::string> stored_paths(NoteIndex& ix) {
  auto l = ix.lock();
  auto st = Stmt::prepare(ix.db(), "SELECT path FROM documents ORDER BY path");
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

TEST(IndexJob, StartsScanningThenNoModel) {
  Fixture f;
  auto v = f.vault("v");
  write(v.root() / "02-notes" / "a.md", "alpha");
  Events ev;
  auto j = f.job(v, ev);
  ASSERT_TRUE(wait_settled(*j));
  EXPECT_EQ(ev.names(), (std::vector<std::string>{"scanning", "no_model"}));
  EXPECT_EQ(j->status(), (IndexStatus{"no_model", 1, 1, 0}));
  EXPECT_EQ(j->index().search("alpha", j->embedder(), 20)->size(), 1u);
}

// Holds each gathering of the job open until the test lets it end, and then until the watcher
// has handed on every change it had read, so which saves fall into one gathering never depends
// on how fast the machine is.
class GatheringGate {
 public:
  explicit GatheringGate(IndexJob& j) : state_(std::make_shared<State>()) {
    // The job may keep the function a little past the gate (a gathering then ends at once).
    j.set_gathering_for_test([s = state_, job = &j] {
      {
        std::unique_lock l(s->lock);
        const int mine = ++s->started;
        s->cv.wait(l, [&] { return s->ended >= mine; });
      }
      while (job->changes_unread()) std::this_thread::yield();
    });
  }
  ~GatheringGate() { end(1 << 20); }
  int started() {
    std::lock_guard l(state_->lock);
    return state_->started;
  }
  // Lets the next n gatherings end.
  void end(int n = 1) {
    {
      std::lock_guard l(state_->lock);
      state_->ended += n;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable cv;
    int started = 0, ended = 0;
  };
  std::shared_ptr<State> state_;
};

TEST(IndexJob, SavesAreBatchedIntoOnePass) {
  Fixture f;
  auto v = f.vault("v");
  Events ev;
  auto j = f.job(v, ev);
  ASSERT_TRUE(wait_settled(*j));
  GatheringGate gate(*j);
  ev.clear();

  ASSERT_TRUE(v.write_note_file("02-notes/n.md", {}, "first words"));
  for (int k = 0; k < 9; ++k) ASSERT_TRUE(v.write_note_file("02-notes/n.md", {}, "word" + std::to_string(k) + " zebra"));
  gate.end();
  ASSERT_TRUE(wait_settled(*j));
  EXPECT_EQ(gate.started(), 1);
  EXPECT_EQ(ev.count("vault-changed"), 1u);  // the ten saves fell inside one gathering
  EXPECT_EQ(ev.names().back(), "no_model");
  auto hits = j->index().search("zebra", nullptr, 20);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].snippet.find("word8"), 0u);

  // Delete and move: the old path goes, the new one comes.
  ev.clear();
  fs::rename(v.root() / "02-notes" / "n.md", v.root() / "03-projects" / "m.md");
  gate.end();
  ASSERT_TRUE(wait_settled(*j));
  EXPECT_EQ(stored_paths(j->index()), std::vector<std::string>{"03-projects/m.md"});
  EXPECT_EQ(ev.count("vault-changed"), 1u);
}

TEST(IndexJob, WatcherAndTreeAgreeOnNotes) {
  Fixture f;
  auto v = f.vault("v");
  Events ev;
  auto j = f.job(v, ev);
  ASSERT_TRUE(wait_settled(*j));
  write(v.root() / ".trash" / "gone.md", "hidden");
  write(v.root() / "02-notes" / ".draft.md", "hidden");
  write(v.root() / "attachments" / "pic.md", "not a note");
  write(v.root() / "attachments2" / "kept.md", "a note");
  write(v.root() / "02-notes" / "sub" / "deep.md", "a note");
  write(v.root() / "02-notes" / "upper.MD", "not a note");
  fs::create_directories(v.root() / "02-notes" / "dir.md");
  ASSERT_TRUE(wait_settled(*j));
  auto listed = flatten_notes(*v.tree());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(stored_paths(j->index()), listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"02-notes/sub/deep.md", "attachments2/kept.md"}));
  // A full comparison afterwards changes nothing: no note flickers.
  EXPECT_EQ(*j->index().sync(VaultNotes(v)), 0u);
}

TEST(IndexJob, RenamedFolderIsWatchedUnderItsNewName) {
  Fixture f;
  auto v = f.vault("v");
  write(v.root() / "03-projects" / "old" / "n.md", "first");
  Events ev;
  auto j = f.job(v, ev);
  ASSERT_TRUE(wait_settled(*j));
  fs::rename(v.root() / "03-projects" / "old", v.root() / "03-projects" / "new");
  ASSERT_TRUE(wait_settled(*j));
  EXPECT_EQ(stored_paths(j->index()), std::vector<std::string>{"03-projects/new/n.md"});
  ASSERT_TRUE(v.write_note_file("03-projects/new/n.md", {}, "second yak"));
  ASSERT_TRUE(wait_settled(*j));
  EXPECT_EQ(j->index().search("yak", nullptr, 5)->size(), 1u);
  // Moved out of the vault: nothing of it is reported any more.
  fs::rename(v.root() / "03-projects" / "new", f.base / "outside");
  ASSERT_TRUE(wait_settled(*j));
  ev.clear();
  write(f.base / "outside" / "n.md", "changed outside");
  // Settled means the watcher has read the change and the thread has taken in all it was given.
  ASSERT_TRUE(wait_settled(*j));
  EXPECT_TRUE(stored_paths(j->index()).empty());
  EXPECT_EQ(ev.count("vault-changed"), 0u);
}

// Renames and moves (into folders made on the way, and folders renamed by another program) from
// one thread while two others save: once the job has settled, the index holds exactly the notes
// on disk, whatever order the watcher reported the burst in.
TEST(IndexJob, RenamesWhileSavingEndWithTheDiskExactly) {
  Fixture f;
  auto v = f.vault("v");
  constexpr int NOTES = 60, RENAMES = 200;
  for (int k = 0; k < NOTES; ++k)
    write(v.root() / (k % 3 ? "02-notes" : "03-projects") / ("n" + std::to_string(k) + ".md"), "note " + std::to_string(k));
  Events ev;
  auto j = f.job(v, ev);
  ASSERT_TRUE(j->wait_settled(60s));
  ASSERT_EQ(stored_paths(j->index()).size(), std::size_t(NOTES));

  std::mutex lock;
  std::vector<std::string> paths = flatten_notes(*v.tree());
  auto pick = [&](std::mt19937& rng) {
    std::lock_guard l(lock);
    return paths[rng() % paths.size()];
  };
  std::atomic<bool> done{false};
  std::atomic<int> renamed{0}, saved{0};
  std::condition_variable saves_made;
  auto saver = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int k = 0; !done; ++k) {
      auto p = pick(rng);  // may have been renamed meanwhile: the save then fails, as the page's would
      if (v.save_note(p, "saved " + std::to_string(seed) + " " + std::to_string(k), {"t" + std::to_string(k % 4)})) {
        {
          std::lock_guard l(lock);
          ++saved;
        }
        saves_made.notify_all();
      }
    }
  };
  std::thread s1(saver, 1u), s2(saver, 2u);
  {
    std::mt19937 rng(7);
    std::vector<std::string> folders;
    for (int k = 0; k < RENAMES; ++k) {
      {
        // Interleaved: each rename waits for a save since the one before (the vault's lock
        // would otherwise let either side run through in a row).
        std::unique_lock l(lock);
        saves_made.wait(l, [&] { return saved.load() > k; });
      }
      if (k % 25 == 24 && !folders.empty()) {
        // Another program renames a folder of notes, which the watcher sees as one folder event.
        const std::string from = folders.back(), to = "03-projects/g" + std::to_string(k);
        fs::rename(v.root() / from, v.root() / to);
        folders.back() = to;
        std::lock_guard l(lock);
        for (auto& q : paths)
          if (q.starts_with(from + "/")) q = to + q.substr(from.size());
      }
      auto p = pick(rng);
      zq::Result<zq::Note> r = std::unexpected(zq::AppError("unset"));
      if (k % 10 == 5) {  // into a folder made just now
        auto made = v.create_folder("03-projects", "f" + std::to_string(k));
        if (made) folders.push_back(*made);
        r = made ? v.move_note(p, *made) : std::unexpected(made.error());
      } else if (k % 4 == 3) {
        r = v.move_note(p, p.starts_with("02-notes/") ? "03-projects" : "02-notes");
      } else {
        r = v.rename_note(p, "r" + std::to_string(k));
      }
      if (!r) {  // not ASSERT: the savers must be stopped and joined first
        ADD_FAILURE() << r.error().fmt_in(true);
        break;
      }
      ++renamed;
      std::lock_guard l(lock);
      std::replace(paths.begin(), paths.end(), p, r->path);
    }
  }
  done = true;
  s1.join();
  s2.join();
  ASSERT_EQ(renamed.load(), RENAMES);
  ASSERT_GE(saved.load(), RENAMES);

  ASSERT_TRUE(j->wait_settled(120s));
  auto listed = flatten_notes(*v.tree());
  std::sort(listed.begin(), listed.end());
  ASSERT_EQ(listed.size(), std::size_t(NOTES));
  EXPECT_EQ(stored_paths(j->index()), listed);
  EXPECT_EQ(j->status().notes, std::uint64_t(NOTES));
  // Every note's rows are its current text: a full comparison finds nothing to write.
  EXPECT_EQ(*j->index().sync(VaultNotes(v)), 0u);
}

TEST(IndexJob, AnotherVaultLeavesNoRowOfTheFirst) {
  Fixture f;
  auto a = f.vault("a");
  for (int k = 0; k < 300; ++k) write(a.root() / "02-notes" / ("a" + std::to_string(k) + ".md"), "note of vault a");
  auto b = f.vault("b");
  write(b.root() / "02-notes" / "b.md", "note of vault b");
  Events ev;
  auto ja = f.job(a, ev);
  std::this_thread::sleep_for(30ms);  // mid-way through its first comparison
  ja->stop();
  auto jb = f.job(b, ev);
  ASSERT_TRUE(wait_settled(*jb));
  // stop() has joined the first job's thread: nothing of it can arrive later.
  EXPECT_EQ(stored_paths(jb->index()), std::vector<std::string>{"02-notes/b.md"});
}

TEST(NoteIndexing, ComparisonSeesEveryRewrite) {
  Fixture f;
  auto v = f.vault("v");
  const fs::path file = v.root() / "02-notes" / "a.md";
  write(file, "one two");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, old);
  auto ix = std::move(*NoteIndex::open(f.base / "data" / "index.db", v.root()));
  VaultNotes source(v);
  EXPECT_EQ(*ix->sync(source), 1u);
  EXPECT_EQ(*ix->sync(source), 0u);  // unchanged: its stamp is remembered
  // Same size, same modification time put back (a coarse clock): the change time still differs.
  std::this_thread::sleep_for(20ms);
  write(file, "two one");
  fs::last_write_time(file, old);
  EXPECT_EQ(*ix->sync(source), 1u);
  EXPECT_EQ(ix->search("two", nullptr, 5)->front().snippet, "\xEE\x80\x80two\xEE\x80\x81 one");
}

// The vault's notes, counting the notes read, on a clock an hour ahead: every file counts as
// settled, so its stamp is kept at once (the real clock keeps stamps only two seconds old).
class CountingNotes : public VaultNotes {
 public:
  using VaultNotes::VaultNotes;
  zq::Result<NoteContent> read_note(std::string_view path) const override {
    std::lock_guard l(lock);
    read.push_back(std::string(path));
    return VaultNotes::read_note(path);
  }
  std::int64_t now_ns() const override { return VaultNotes::now_ns() + 3'600'000'000'000LL; }
  std::vector<std::string> taken() {
    std::lock_guard l(lock);
    auto r = std::move(read);
    read.clear();
    std::sort(r.begin(), r.end());
    return r;
  }
  mutable std::mutex lock;
  mutable std::vector<std::string> read;
};

std::int64_t rows(NoteIndex& ix, const char* sql) {
  auto l = ix.lock();
  return *count_rows(ix.db(), sql);
}

TEST(NoteIndexing, StartReadsOnlyNotesChangedWhileClosed) {
  Fixture f;
  auto v = f.vault("v");
  write(v.root() / "02-notes" / "same.md", "---\ntags:\n- kept\n---\n\nunchanged words");
  write(v.root() / "02-notes" / "touched.md", "alpha one");
  write(v.root() / "02-notes" / "replaced.md", "gamma two");
  const auto db = f.base / "data" / "index.db";
  {
    CountingNotes source(v);
    auto ix = std::move(*NoteIndex::open(db, v.root()));
    EXPECT_EQ(*ix->sync(source), 3u);
    EXPECT_EQ(source.taken().size(), 3u);
  }
  // While closed: one note rewritten with the same size (its modification time moved), one
  // replaced by a new file of the same size and time (a new inode).
  const fs::path touched = v.root() / "02-notes" / "touched.md", replaced = v.root() / "02-notes" / "replaced.md";
  const auto touched_time = fs::last_write_time(touched), replaced_time = fs::last_write_time(replaced);
  write(touched, "delta one");
  fs::last_write_time(touched, touched_time + std::chrono::seconds(5));
  write(v.root() / "02-notes" / "new.tmp", "omega two");
  fs::rename(v.root() / "02-notes" / "new.tmp", replaced);
  fs::last_write_time(replaced, replaced_time);

  CountingNotes source(v);
  auto ix = std::move(*NoteIndex::open(db, v.root()));
  EXPECT_EQ(*ix->sync(source), 2u);
  EXPECT_EQ(source.taken(), (std::vector<std::string>{"02-notes/replaced.md", "02-notes/touched.md"}));
  EXPECT_EQ(ix->search("delta", nullptr, 5)->size(), 1u);
  EXPECT_EQ(ix->search("omega", nullptr, 5)->size(), 1u);
  EXPECT_TRUE(ix->search("alpha", nullptr, 5)->empty());
  // Nothing changed since: neither a sync nor the watcher's single-note path reads a note.
  EXPECT_EQ(*ix->sync(source), 0u);
  EXPECT_EQ(*ix->update_note(source, "02-notes/same.md"), false);
  EXPECT_TRUE(source.taken().empty());

  // The index job's start does the same: its first comparison reads no note of the unchanged vault.
  ix.reset();
  auto counted = std::make_shared<CountingNotes>(v);
  Events ev;
  auto j = IndexJob::open(v.root(), db, counted, {}, ev.fn());
  ASSERT_TRUE(j);
  ASSERT_TRUE((*j)->wait_settled(std::chrono::seconds(60)));
  EXPECT_EQ((*j)->status().notes, 3u);
  EXPECT_TRUE(counted->taken().empty());
}

// A sync holds back the log's checkpoints while it writes and copies the log into the database
// file when it ends; the connection's own setting for later writes is what it was.
TEST(NoteIndexing, SyncCheckpointsOnceAndKeepsTheLogSetting) {
  Fixture f;
  auto v = f.vault("v");
  for (int k = 0; k < 40; ++k)
    write(v.root() / "02-notes" / ("n" + std::to_string(k) + ".md"), "kiwi " + std::string(3000, 'k'));
  const fs::path db = f.base / "data" / "index.db";
  auto ix = std::move(*NoteIndex::open(db, v.root()));
  {
    auto l = ix->lock();
    ASSERT_TRUE(exec(ix->db(), "PRAGMA wal_autocheckpoint = 321"));
  }
  const auto before = fs::file_size(db);
  ASSERT_EQ(*ix->sync(VaultNotes(v)), 40u);
  EXPECT_GT(fs::file_size(db), before);  // the passages are in the database file, not only the log
  EXPECT_EQ(rows(*ix, "PRAGMA wal_autocheckpoint"), 321);
}

TEST(NoteIndexing, BatchWithOneFailingNoteStoresTheOthers) {
  Fixture f;
  auto v = f.vault("v");
  for (int k = 0; k < 5; ++k) write(v.root() / "02-notes" / ("n" + std::to_string(k) + ".md"), "first kiwi");
  auto ix = std::move(*NoteIndex::open(f.base / "data" / "index.db", v.root()));
  VaultNotes source(v);
  ASSERT_EQ(*ix->sync(source), 5u);
  // n2's passages are refused after its note row went in, so the batch holds half of n2 when it fails.
  {
    auto l = ix->lock();
    ASSERT_TRUE(exec(ix->db(),
                     "CREATE TRIGGER refuse AFTER INSERT ON chunks WHEN (SELECT path FROM documents WHERE id = "
                     "NEW.doc_id) = '02-notes/n2.md' BEGIN SELECT RAISE(ABORT, 'refused here'); END;"));
  }
  for (int k = 0; k < 5; ++k) write(v.root() / "02-notes" / ("n" + std::to_string(k) + ".md"), "second mango");
  std::vector<NoteFailure> failures;
  EXPECT_EQ(*ix->sync(source, nullptr, &failures), 4u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, "02-notes/n2.md");
  EXPECT_EQ(failures[0].error.code(), "err.index.failed");
  EXPECT_NE(failures[0].error.param("reason")->find("refused here"), std::string::npos);
  // Every other note is new; n2 keeps its old rows whole, and no row is left over.
  std::vector<std::string> mango;
  for (const auto& h : *ix->search("mango", nullptr, 20)) mango.push_back(h.path);
  std::sort(mango.begin(), mango.end());
  EXPECT_EQ(mango, (std::vector<std::string>{"02-notes/n0.md", "02-notes/n1.md", "02-notes/n3.md", "02-notes/n4.md"}));
  auto kiwi = ix->search("kiwi", nullptr, 20);
  ASSERT_EQ(kiwi->size(), 1u);
  EXPECT_EQ((*kiwi)[0].path, "02-notes/n2.md");
  EXPECT_EQ(rows(*ix, "SELECT count(*) FROM documents"), 5);
  EXPECT_EQ(rows(*ix, "SELECT count(*) FROM chunks"), 5);
  EXPECT_EQ(rows(*ix, "SELECT count(*) FROM chunks_fts"), 5);
  EXPECT_EQ(rows(*ix, "SELECT count(*) FROM chunks WHERE doc_id NOT IN (SELECT id FROM documents)"), 0);
}

// All of a table's rows, each row's columns joined, in the order of `sql`.
std::vector<std::string> table(NoteIndex& ix, const std::string& sql) {
  auto l = ix.lock();
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(ix.db(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      row += (c ? "|" : "") + (t ? std::string(t, std::size_t(sqlite3_column_bytes(st, c))) : std::string("NULL"));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

// A first index of a vault (the sync's readers ahead of its batched writes) leaves the rows and
// gives the answers that writing the same notes one at a time, each in its own transaction, does:
// the same ids in listing order, stamps, passages and tags, hits with their snippets and scores,
// counts and known tags; an unreadable note is passed over by both. Its notes outnumber the
// notes read ahead (the readers' ring wraps), and its passages outgrow FTS5's default of
// pending terms (1 MiB) twice over.
TEST(NoteIndexing, FirstIndexStoresAndAnswersAsNoteByNoteWrites) {
  Fixture f;
  auto v = f.vault("v");
  std::mt19937 rng(5);
  const char* words[] = {"river", "garden", "নদী",   "বাংলা",  "আকাশ", "music",
                         "kiwi",  "সময়",    "paper", "bridge", "গান",  "idea"};
  auto line = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += (k ? " " : "") + std::string(words[rng() % 12]) + std::to_string(rng() % 40);
    return s;
  };
  const char* folders[] = {"00-inbox", "02-notes", "03-projects"};
  for (int k = 0; k < 700; ++k) {
    std::string text = "---\ntags:\n- " + std::string(words[k % 12]) + "\n- t" + std::to_string(k % 7) + "\n---\n\n# " +
                       line(3) + "\n\n" + line(60) + "\n\n## " + line(2) + "\n\n- " + line(8) + "\n- " + line(8) + "\n";
    for (int p = 0, n = int(rng() % 6); p < n; ++p) text += "\n" + line(120) + ".\n";
    write(v.root() / folders[k % 3] / ("note " + std::to_string(k) + ".md"), text);
  }
  write(v.root() / "02-notes" / "broken.md", "not \xff UTF-8");

  const auto paths = *VaultNotes(v).note_paths();
  CountingNotes source(v);  // stamps are kept at once, by both ways
  auto synced = std::move(*NoteIndex::open(f.base / "data" / "synced.db", v.root()));
  std::vector<NoteFailure> failures;
  ASSERT_EQ(*synced->sync(source, nullptr, &failures), paths.size() - 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, "02-notes/broken.md");
  EXPECT_EQ(source.taken().size(), paths.size());

  auto one_by_one = std::move(*NoteIndex::open(f.base / "data" / "one-by-one.db", v.root()));
  for (const auto& p : paths) {
    auto r = one_by_one->update_note(source, p);
    EXPECT_EQ(bool(r), p != "02-notes/broken.md") << p;
  }
  ASSERT_GT(rows(*one_by_one, "SELECT count(*) FROM chunks"), 1500);
  ASSERT_GT(rows(*one_by_one, "SELECT sum(length(CAST(text AS BLOB))) FROM chunks_fts"), 2 << 20);

  for (const char* sql : {"SELECT * FROM documents ORDER BY id", "SELECT * FROM chunks ORDER BY id",
                          "SELECT rowid, heading_path, text, tags FROM chunks_fts ORDER BY rowid"}) {
    auto want = table(*one_by_one, sql), got = table(*synced, sql);
    EXPECT_EQ(got.size(), want.size()) << sql;
    EXPECT_TRUE(got == want) << sql;
  }
  for (const std::string q :
       {"river", "riv", "নদী", "বাংলা আকাশ", "kiwi7", "gard", "সম", "music bridge idea", "t3", "paper12 গান3"}) {
    auto want = *one_by_one->search(q, nullptr, 20), got = *synced->search(q, nullptr, 20);
    ASSERT_EQ(got.size(), want.size()) << q;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].path, want[k].path) << q << " #" << k;
      EXPECT_EQ(got[k].heading, want[k].heading) << q << " #" << k;
      EXPECT_EQ(got[k].snippet, want[k].snippet) << q << " #" << k;
      EXPECT_EQ(got[k].score, want[k].score) << q << " #" << k;
    }
    auto want_p = *one_by_one->passages(q, nullptr, 30), got_p = *synced->passages(q, nullptr, 30);
    ASSERT_EQ(got_p.size(), want_p.size()) << q;
    for (std::size_t k = 0; k < got_p.size(); ++k) EXPECT_EQ(got_p[k].text, want_p[k].text) << q << " #" << k;
  }
  EXPECT_EQ(*synced->tags(), *one_by_one->tags());
  EXPECT_EQ(synced->counts("m")->notes, one_by_one->counts("m")->notes);
  EXPECT_EQ(synced->counts("m")->passages, one_by_one->counts("m")->passages);

  // Both remember every stamp: a restart of either reads only the note that could not be read.
  synced.reset();
  (void)source.taken();
  synced = std::move(*NoteIndex::open(f.base / "data" / "synced.db", v.root()));
  EXPECT_EQ(*synced->sync(source), 0u);
  EXPECT_EQ(source.taken(), std::vector<std::string>{"02-notes/broken.md"});
}

TEST(IndexJob, OpenWaitsForAnotherWriter) {
  Fixture f;
  auto db = f.base / "data" / "index.db";
  ASSERT_TRUE(NoteIndex::open(db, "/x"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO meta VALUES ('k', 'v');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto r = NoteIndex::open(db, "/y");  // the wipe waits for the writer instead of "database is locked"
  release.join();
  sqlite3_close(other);
  ASSERT_TRUE(r) << r.error().fmt_in(true);
}

}  // namespace
