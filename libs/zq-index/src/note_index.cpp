// The search database: opening and identity, counts and tags, note indexing, and the two
// searches with their reciprocal-rank fusion (see zq/index/note_index.h).
#include "zq/index/note_index.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_set>

#include "zq/index/chunk.h"
#include "zq/index/fusion.h"
#include "zq/index/query.h"
#include "zq/index/text.h"

namespace zq::index {
namespace {

constexpr const char* PRAGMAS = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS documents(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
    "title TEXT NOT NULL, hash TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS chunks(id INTEGER PRIMARY KEY, doc_id INTEGER NOT NULL, ord INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS chunks_doc ON chunks(doc_id);\n"
    "-- Letters, numbers, private use and the combining marks (Mn, Mc) are word characters, so\n"
    "-- Bengali vowel signs and the hasanta stay inside words: with unicode61's default categories\n"
    "-- they are dropped and words such as কাল, কুল and কোল become one token.\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(heading_path, text, tags, "
    "tokenize = \"unicode61 categories 'L* N* Co Mn Mc'\", prefix = '2 3 4');\n"
    "CREATE TABLE IF NOT EXISTS embeddings(chunk_id INTEGER PRIMARY KEY, model TEXT NOT NULL, vec BLOB NOT NULL);\n";

constexpr const char* WIPE =
    "DELETE FROM documents; DELETE FROM chunks; DELETE FROM chunks_fts; DELETE FROM embeddings;";

// A new open waits this long for another connection's write instead of failing with
// "database is locked" (an old vault's thread may be finishing a note).
constexpr int BUSY_TIMEOUT_MS = 10000;

// A sync commits at least this often, so its rows become visible to other connections and a crash
// loses little (the next start redoes it): every 64 MiB of passages written (their text, heading
// paths and tags) or 100,000 notes. Each commit makes
// FTS5 flush and merge its pending terms, so fewer, larger batches make a first index cheaper.
// The bound is one of work, not of time: on a slower or busier machine the same vault gets the
// same commits.
constexpr std::size_t SYNC_BATCH_NOTES = 100000;
constexpr std::size_t SYNC_BATCH_BYTES = std::size_t(64) << 20;

// FTS5 holds new terms in memory until they take this many bytes, then writes them out as one more
// segment and merges segments as they pile up. At its default (1 MiB) a first index of 10,000
// notes wrote and merged dozens of segments, a third of its time; at 16 MiB it writes a few, and
// the pending terms take about 25 MiB at most. The value is kept in the table's own configuration
// and only the layout of the segments depends on it, never the rows or what a query answers.
constexpr std::int64_t FTS_PENDING_BYTES = std::int64_t(16) << 20;

std::string join_tags(const std::vector<std::string>& tags) {
  std::string r;
  for (std::size_t k = 0; k < tags.size(); ++k) {
    if (k) r += ' ';
    r += tags[k];
  }
  return r;
}

std::string snippet_line(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// The note files' stamps (size, modification and change times, inode) beside each note, so a start
// can pass over an unchanged note without reading it. A database of an earlier version gets the
// columns here, NULL in its rows, which are then read once more; earlier versions ignore them.
Status add_stamp_columns(sqlite3* db) {
  auto info = Stmt::prepare(db, "SELECT name FROM pragma_table_info('documents')");
  if (!info) return std::unexpected(info.error());
  std::unordered_set<std::string> have;
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    have.insert(info->text(0));
  }
  for (const char* col : {"size", "mtime_ns", "ctime_ns", "inode"}) {
    if (have.contains(col)) continue;
    if (auto r = exec(db, ("ALTER TABLE documents ADD COLUMN " + std::string(col) + " INTEGER").c_str()); !r) return r;
  }
  return {};
}

}  // namespace

std::string title_of_path(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::string content_hash(std::string_view title, std::string_view tags, std::string_view body) {
  std::string all;
  all.reserve(title.size() + tags.size() + body.size() + 2);
  all += title;
  all += '\n';
  all += tags;
  all += '\n';
  all += body;
  return sha256_hex(all);
}

std::string heading_below_title(std::string_view heading_path, std::string_view title) {
  if (heading_path.starts_with(title)) heading_path.remove_prefix(title.size());
  while (heading_path.starts_with(" > ")) heading_path.remove_prefix(3);
  return std::string(heading_path);
}

namespace {

// `n` little-endian f32 components from `bytes` into `out` (one copy on a little-endian host).
void floats_from_le(const char* bytes, std::size_t n, float* out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n) std::memcpy(out, bytes, n * 4);
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      std::uint32_t u = 0;
      for (int b = 0; b < 4; ++b) u |= std::uint32_t(static_cast<unsigned char>(bytes[4 * k + std::size_t(b)])) << (8 * b);
      out[k] = std::bit_cast<float>(u);
    }
  }
}

}  // namespace

std::vector<float> vector_from_blob(std::string_view blob) {
  std::vector<float> v(blob.size() / 4);
  floats_from_le(blob.data(), v.size(), v.data());
  return v;
}

std::string vector_to_blob(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  } else {
    for (std::size_t k = 0; k < v.size(); ++k) {
      auto u = std::bit_cast<std::uint32_t>(v[k]);
      for (int b = 0; b < 4; ++b) out[4 * k + std::size_t(b)] = char((u >> (8 * b)) & 0xff);
    }
  }
  return out;
}

void unit_length(std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  if (sum > 0.0f) {
    float n = std::sqrt(sum);
    for (float& x : v) x /= n;
  }
}

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

Result<std::unique_ptr<NoteIndex>> NoteIndex::open(const std::filesystem::path& db_file,
                                                   const std::filesystem::path& vault_root) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db_file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) return std::unexpected(index_error(raw));
  sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
  if (auto r = exec(raw, PRAGMAS); !r) return std::unexpected(r.error());
  if (auto r = exec(raw, SCHEMA); !r) return std::unexpected(r.error());
  if (auto r = add_stamp_columns(raw); !r) return std::unexpected(r.error());

  std::unique_ptr<NoteIndex> index(new NoteIndex(std::move(db)));
  const std::string identity = "2|" + path_text(vault_root);
  {
    auto l = index->lock();
    auto st = Stmt::prepare(raw, "SELECT value FROM meta WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, std::string_view("identity"));
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    bool same = *row && st->text_view(0) == identity;
    st->reset();  // ends the read, so the write lock below is not an upgrade of an old snapshot
    if (!same) {
      // One immediate transaction: the write lock is taken first, so the busy timeout covers a
      // writer on another connection (a deferred upgrade would fail at once on a changed snapshot),
      // and the rows and the identity change together or not at all.
      if (auto r = exec(raw, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
      auto rollback = [raw] {
        if (!sqlite3_get_autocommit(raw)) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
      };
      if (auto r = exec(raw, WIPE); !r) {
        rollback();
        return std::unexpected(r.error());
      }
      auto put = Stmt::prepare(raw, "INSERT OR REPLACE INTO meta(key, value) VALUES ('identity', ?1)");
      if (!put) {
        rollback();
        return std::unexpected(put.error());
      }
      if (auto r = put->bind(1, std::string_view(identity)).run(); !r) {
        rollback();
        return std::unexpected(r.error());
      }
      if (auto r = exec(raw, "COMMIT"); !r) {
        rollback();
        return std::unexpected(r.error());
      }
    }
  }
  return index;
}

Result<IndexCounts> NoteIndex::counts(std::string_view model) {
  auto l = lock();
  IndexCounts c;
  auto n = count_rows(db(), "SELECT count(*) FROM documents");
  if (!n) return std::unexpected(n.error());
  auto p = count_rows(db(), "SELECT count(*) FROM chunks");
  if (!p) return std::unexpected(p.error());
  std::string m(model);
  auto e = count_rows(db(), "SELECT count(*) FROM embeddings WHERE model = ?1", &m);
  if (!e) return std::unexpected(e.error());
  c.notes = std::uint64_t(*n);
  c.passages = std::uint64_t(*p);
  c.embedded = std::uint64_t(*e);
  return c;
}

Result<std::vector<std::string>> NoteIndex::tags() {
  std::map<std::string, std::uint64_t> counts;  // byte order of the words
  {
    auto l = lock();
    auto st = Stmt::prepare(
        db(), "SELECT f.tags FROM chunks c JOIN chunks_fts f ON f.rowid = c.id WHERE c.ord = 0 AND f.tags != ''");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string_view t = st->text_view(0);
      std::size_t i = 0, word_start = 0;
      while (i <= t.size()) {
        std::size_t here = i;
        bool sep = i == t.size();
        if (!sep) sep = is_white_space(next_char(t, i));
        if (sep) {
          if (here > word_start) ++counts[std::string(t.substr(word_start, here - word_start))];
          if (here == t.size()) break;
          word_start = i;
        }
      }
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> list(counts.begin(), counts.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto& [w, n] : list) out.push_back(std::move(w));
  return out;
}

static PreparedNote prepare_note(std::string_view path, const NoteContent& content,
                                 const std::optional<FileStamp>& stamp) {
  PreparedNote p;
  p.path = std::string(path);
  p.stamp = stamp;
  p.title = nfc(title_of_path(path));
  p.tags = nfc(join_tags(content.tags));
  p.body = nfc(content.body);
  p.hash = content_hash(p.title, p.tags, p.body);
  return p;
}

namespace {

// The stamp columns of a documents row, from column `first` on (size, mtime, ctime, inode); none
// while they are NULL (a row written before stamps were kept, or a file too recently changed).
std::optional<FileStamp> stored_stamp(const Stmt& st, int first) {
  for (int k = 0; k < 4; ++k)
    if (st.type(first + k) == SQLITE_NULL) return std::nullopt;
  return FileStamp{std::uint64_t(st.i64(first)), std::uint64_t(st.i64(first + 3)), st.i64(first + 1),
                   st.i64(first + 2)};
}

void bind_stamp(Stmt& st, int first, const std::optional<FileStamp>& s) {
  if (!s) return;  // unbound parameters are NULL
  st.bind(first, std::int64_t(s->size))
      .bind(first + 1, s->mtime_ns)
      .bind(first + 2, s->ctime_ns)
      .bind(first + 3, std::int64_t(s->inode));
}

// A file changed within the last two seconds may change again inside one timestamp tick of a
// coarse file system without its stamp changing: its stamp is not kept, so it is read again.
constexpr std::int64_t SETTLE_NS = 2'000'000'000LL;

std::optional<FileStamp> settled(const std::optional<FileStamp>& stamp, std::int64_t now_ns) {
  if (!stamp || now_ns - stamp->mtime_ns < SETTLE_NS || now_ns - stamp->ctime_ns < SETTLE_NS) return std::nullopt;
  return stamp;
}

}  // namespace

std::int64_t NoteSource::now_ns() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

bool NoteIndex::stamp_unchanged(std::string_view path, const std::optional<FileStamp>& stamp) {
  if (!stamp) return false;
  auto l = lock();
  auto st = Stmt::prepare(db(), "SELECT size, mtime_ns, ctime_ns, inode FROM documents WHERE path = ?1");
  if (!st) return false;
  auto row = st->bind(1, path).step();
  return row && *row && stored_stamp(*st, 0) == stamp;  // not rewritten since it was indexed
}

Result<bool> NoteIndex::update_note(const NoteSource& source, std::string_view path) {
  auto stamp = source.stamp(path);
  if (stamp_unchanged(path, stamp)) return false;
  auto content = source.read_note(path);
  if (!content) return std::unexpected(content.error());
  PreparedNote p = prepare_note(path, *content, settled(stamp, source.now_ns()));
  auto l = lock();
  return write_note(p, false);
}

Result<bool> NoteIndex::index_content(std::string_view path, const NoteContent& content,
                                      const std::optional<FileStamp>& stamp) {
  PreparedNote p = prepare_note(path, content, stamp);
  auto l = lock();
  return write_note(p, false);
}

Result<bool> NoteIndex::write_note(PreparedNote& note, bool in_batch) {
  const std::string_view path = note.path;
  std::optional<Stmt> local_find, local_ins, local_chunk, local_fts;
  auto find = statement(0, local_find, "SELECT id, hash, size, mtime_ns, ctime_ns, inode FROM documents WHERE path = ?1");
  if (!find) return std::unexpected(find.error());
  // A note the sync found no row for is not looked up again (a first index is mostly these).
  auto row = note.new_in_sync ? Result<bool>(false) : (*find)->bind(1, path).step();
  if (!row) return std::unexpected(row.error());
  std::optional<std::int64_t> old;
  if (*row) {
    if ((*find)->text_view(1) == note.hash) {
      // The same content: only a stamp that moved is written, so the next start skips the file.
      const bool moved = stored_stamp(**find, 2) != note.stamp;
      const std::int64_t id = (*find)->i64(0);
      (*find)->reset();
      if (moved) {
        auto put = Stmt::prepare(
            db(), "UPDATE documents SET size = ?2, mtime_ns = ?3, ctime_ns = ?4, inode = ?5 WHERE id = ?1");
        if (!put) return std::unexpected(put.error());
        put->bind(1, id);
        bind_stamp(*put, 2, note.stamp);
        if (auto r = put->run(); !r) return std::unexpected(r.error());
      }
      return false;
    }
    old = (*find)->i64(0);
  }
  (*find)->reset();
  if (!note.chunks) note.chunks = chunk_note(note.title, note.body);  // a sync has done it on its reader
  const std::vector<Chunk>& chunks = *note.chunks;

  // Inside a sync's batch the note has no transaction of its own: should a step fail, the sync
  // rolls the batch back and writes its notes again one by one.
  std::optional<Transaction> tx;
  if (!in_batch) {
    auto t = Transaction::begin(db(), batch_);
    if (!t) return std::unexpected(t.error());
    tx.emplace(std::move(*t));
  }
  if (old)
    if (auto r = delete_document_rows(*old); !r) return std::unexpected(r.error());
  auto ins = statement(1, local_ins,
                       "INSERT INTO documents(path, title, hash, size, mtime_ns, ctime_ns, inode) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!ins) return std::unexpected(ins.error());
  (*ins)->bind(1, path).bind(2, std::string_view(note.title)).bind(3, std::string_view(note.hash));
  bind_stamp(**ins, 4, note.stamp);
  if (auto r = (*ins)->run(); !r) return std::unexpected(r.error());
  const std::int64_t doc = sqlite3_last_insert_rowid(db());

  auto chunk_ins = statement(2, local_chunk, "INSERT INTO chunks(doc_id, ord) VALUES (?1, ?2)");
  if (!chunk_ins) return std::unexpected(chunk_ins.error());
  auto fts_ins =
      statement(3, local_fts, "INSERT INTO chunks_fts(rowid, heading_path, text, tags) VALUES (?1, ?2, ?3, ?4)");
  if (!fts_ins) return std::unexpected(fts_ins.error());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    (*chunk_ins)->reset();
    if (auto r = (*chunk_ins)->bind(1, doc).bind(2, std::int64_t(k)).run(); !r) return std::unexpected(r.error());
    const std::int64_t id = sqlite3_last_insert_rowid(db());
    (*fts_ins)->reset();
    (*fts_ins)->bind(1, id)  // the passages outlive the step: no copy
        .bind_static(2, chunks[k].heading_path)
        .bind_static(3, chunks[k].text)
        .bind_static(4, note.tags);
    if (auto r = (*fts_ins)->run(); !r) return std::unexpected(r.error());
  }
  if (tx)
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return true;
}

Result<Stmt*> NoteIndex::statement(std::size_t slot, std::optional<Stmt>& local, std::string_view sql) {
  std::optional<Stmt>& s = keep_statements_ ? kept_[slot] : local;
  if (s) {
    s->reset();
  } else {
    auto p = Stmt::prepare(db(), sql);
    if (!p) return std::unexpected(p.error());
    s.emplace(std::move(*p));
  }
  return &*s;
}

Status NoteIndex::delete_document_rows(std::int64_t doc) {
  static constexpr const char* statements[] = {
      "DELETE FROM embeddings WHERE chunk_id IN (SELECT id FROM chunks WHERE doc_id = ?1)",
      "DELETE FROM chunks_fts WHERE rowid IN (SELECT id FROM chunks WHERE doc_id = ?1)",
      "DELETE FROM chunks WHERE doc_id = ?1",
      "DELETE FROM documents WHERE id = ?1",
  };
  for (const char* sql : statements) {
    auto st = Stmt::prepare(db(), sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, doc).run(); !r) return r;
  }
  return {};
}

Status NoteIndex::remove_note(std::string_view path) {
  auto l = lock();
  auto tx = Transaction::begin(db(), batch_);
  if (!tx) return std::unexpected(tx.error());
  auto find = Stmt::prepare(db(), "SELECT id FROM documents WHERE path = ?1");
  if (!find) return std::unexpected(find.error());
  auto row = find->bind(1, path).step();
  if (!row) return std::unexpected(row.error());
  if (*row)
    if (auto r = delete_document_rows(find->i64(0)); !r) return r;
  return tx->commit();
}

// The stamps of the notes `wanted` (places in `paths`), taken on a few threads at once (a stat
// call is mostly waiting on the kernel, and an unchanged vault is little else). An entry is none
// when the file has no stamp, it was not wanted or `stop` was set.
static std::vector<std::optional<FileStamp>> stamps_of(const NoteSource& source, const std::vector<std::string>& paths,
                                                       const std::vector<std::size_t>& wanted,
                                                       const std::atomic<bool>* stop) {
  std::vector<std::optional<FileStamp>> out(paths.size());
  constexpr std::size_t PER_THREAD = 1024;
  const std::size_t threads = std::clamp<std::size_t>(
      wanted.size() / PER_THREAD, 1, std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4));
  auto slice = [&](std::size_t t) {
    const std::size_t from = wanted.size() * t / threads, to = wanted.size() * (t + 1) / threads;
    for (std::size_t k = from; k < to; ++k) {
      if (stop && (k & 63) == 0 && stop->load()) return;
      out[wanted[k]] = source.stamp(paths[wanted[k]]);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(slice, t);
    slice(0);
  }
  return out;
}

Result<std::uint64_t> NoteIndex::sync(const NoteSource& source, const std::atomic<bool>* stop,
                                      std::vector<NoteFailure>* failures) {
  auto listed = source.note_paths();
  if (!listed) return std::unexpected(listed.error());
  const std::vector<std::string>& paths = *listed;
  auto failed = [failures](std::string_view path, AppError e) {
    if (failures) failures->push_back({std::string(path), std::move(e)});
  };

  // The stored rows: paths to remove, and the stamps that let an unchanged note go unread.
  struct Stored {
    std::string hash;
    std::optional<FileStamp> stamp;
  };
  std::vector<std::string> stored;
  std::unordered_map<std::string, Stored, PathHash, std::equal_to<>> stored_rows;
  {
    auto l = lock();
    auto st = Stmt::prepare(db(), "SELECT path, hash, size, mtime_ns, ctime_ns, inode FROM documents");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      stored.push_back(st->text(0));
      stored_rows.emplace(stored.back(), Stored{st->text(1), stored_stamp(*st, 2)});
    }
  }
  // Only a note with a row is compared by its stamp; the others are read anyway, and their
  // readers take their stamps (a first index is all such notes).
  std::vector<std::size_t> compared;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (stored_rows.contains(std::string_view(paths[i]))) compared.push_back(i);
  auto stamps = stamps_of(source, paths, compared, stop);
  if (stop && stop->load()) return 0;
  const std::int64_t now = source.now_ns();

  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto it = stored_rows.find(std::string_view(paths[i]));
    if (it == stored_rows.end() || !stamps[i] || it->second.stamp != stamps[i]) to_read.push_back(i);
  }

  std::unordered_set<std::string_view> present(paths.begin(), paths.end());
  std::uint64_t changed = 0;
  for (const auto& p : stored) {
    if (stop && stop->load()) return changed;
    if (present.contains(p)) continue;
    if (auto r = remove_note(p); !r) return std::unexpected(r.error());
    ++changed;
  }
  if (to_read.empty()) return changed;

  // Two threads read, normalise, hash and chunk the notes, each taking the next note not yet
  // taken, up to 256 ahead of the writes; this thread writes them in listing order. (One reader
  // costs about what the writes cost, so on a busy machine the writes waited for it.) An entry
  // without a note is one unreadable (passed over, its failure kept) or read after a stop.
  struct Item {
    std::optional<PreparedNote> note;
    std::optional<AppError> failure;
  };
  constexpr std::size_t AHEAD = 256;
  struct Slot {
    Item item;
    bool ready = false;
  };
  std::vector<Slot> ring(std::min(AHEAD, to_read.size()));
  std::mutex m;
  std::condition_variable room, filled;
  std::size_t next = 0, written = 0;  // the next note to take, and the notes the writer took
  std::size_t readers_waiting = 0;
  bool writer_waiting = false, quit = false;
  // Notes written, handed back for a reader to free: their memory is the readers' (freeing it on
  // this thread cost a few per cent of a first index).
  std::vector<PreparedNote> spent;
  auto read_one = [&](std::size_t n) {
    Item item;
    if (stop && stop->load()) return item;
    const std::size_t i = to_read[n];
    const std::string& path = paths[i];
    auto it = stored_rows.find(std::string_view(path));
    // A note without a row is read whatever its stamp: its stamp is taken here, before the read.
    if (it == stored_rows.end()) stamps[i] = source.stamp(path);
    if (auto content = source.read_note(path)) {
      item.note = prepare_note(path, *content, settled(stamps[i], now));
      item.note->new_in_sync = it == stored_rows.end();
      if (it == stored_rows.end() || it->second.hash != item.note->hash)
        item.note->chunks = chunk_note(item.note->title, item.note->body);
    } else {
      item.failure = content.error();
    }
    return item;
  };
  auto read_notes = [&] {
    for (;;) {
      std::size_t n;
      std::vector<PreparedNote> trash;
      {
        std::unique_lock l(m);
        ++readers_waiting;
        room.wait(l, [&] { return quit || next >= to_read.size() || next < written + ring.size(); });
        --readers_waiting;
        if (quit || next >= to_read.size()) return;
        n = next++;
        trash.swap(spent);
      }
      trash.clear();
      Item item = read_one(n);
      std::lock_guard l(m);
      if (quit) return;
      ring[n % ring.size()] = {std::move(item), true};
      if (writer_waiting && n == written) filled.notify_one();
    }
  };
  std::array<std::jthread, 2> readers;
  for (std::size_t k = 0; k < readers.size() && k < to_read.size(); ++k) readers[k] = std::jthread(read_notes);
  // The next note in listing order, once a reader has it; `done` is the one written before.
  auto take = [&](std::optional<PreparedNote>& done) -> Item {
    std::unique_lock l(m);
    if (done) spent.push_back(std::move(*done));
    done.reset();
    Slot& slot = ring[written % ring.size()];
    writer_waiting = true;
    filled.wait(l, [&] { return slot.ready; });
    writer_waiting = false;
    Item item = std::move(slot.item);
    slot.ready = false;
    ++written;
    // The readers wait for room; they are woken once half the ring is free, not for every slot.
    if (readers_waiting && next - written <= ring.size() / 2) room.notify_all();
    return item;
  };
  struct Quit {  // however the writes end, the reading threads stop and are joined
    std::mutex& m;
    std::condition_variable& room;
    bool& quit;
    std::array<std::jthread, 2>& readers;
    ~Quit() {
      {
        std::lock_guard l(m);
        quit = true;
      }
      room.notify_all();
      for (auto& r : readers)
        if (r.joinable()) r.join();
    }
  } quit_guard{m, room, quit, readers};

  // Notes are written in batches, each one transaction with no savepoint per note: a commit or a
  // savepoint per note makes FTS5 flush its pending terms per note, which would dominate a first
  // index. A batch that fails part-way is rolled back and its notes read and written again one
  // by one, each in a transaction of its own, so one bad note costs only itself. The batch keeps
  // only the notes' places, not their text.
  std::vector<std::size_t> batch;  // indexes into to_read
  std::uint64_t batch_changed = 0;
  std::size_t batch_bytes = 0;
  auto redo_one_by_one = [&] {
    for (std::size_t n : batch) {
      const std::size_t i = to_read[n];
      auto content = source.read_note(paths[i]);
      if (!content) {
        failed(paths[i], content.error());
        continue;
      }
      PreparedNote p = prepare_note(paths[i], *content, settled(stamps[i], now));
      auto l = lock();
      auto r = write_note(p, false);
      if (r && *r) ++changed;
      if (!r) failed(paths[i], r.error());
    }
    batch.clear();
    batch_changed = 0;
    batch_bytes = 0;
  };
  auto end = [&]() -> Status {
    if (batch.empty()) return {};
    if (auto e = end_batch(); !e) {  // rolled back: nothing of the batch is stored
      redo_one_by_one();
      return {};
    }
    changed += batch_changed;
    batch.clear();
    batch_changed = 0;
    batch_bytes = 0;
    return {};
  };

  // The batches' commits copy nothing into the database file: the write-ahead log holds the sync's
  // writes and is checkpointed once, when they end (a checkpoint per batch made a first index of
  // 50,000 notes about a tenth slower).
  struct Checkpointed {
    NoteIndex& ix;
    std::int64_t pages = 1000;  // the library's default
    explicit Checkpointed(NoteIndex& i) : ix(i) {
      auto l = ix.lock();
      if (auto n = count_rows(ix.db(), "PRAGMA wal_autocheckpoint")) pages = *n;
      sqlite3_wal_autocheckpoint(ix.db(), 0);
    }
    ~Checkpointed() {
      auto l = ix.lock();
      sqlite3_wal_autocheckpoint(ix.db(), int(pages));
      sqlite3_wal_checkpoint_v2(ix.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  } checkpointed{*this};
  struct Kept {  // the note writes' statements live as long as this sync's writes
    NoteIndex& ix;
    explicit Kept(NoteIndex& i) : ix(i) {
      auto l = ix.lock();
      ix.keep_statements_ = true;
    }
    ~Kept() {
      auto l = ix.lock();
      ix.keep_statements_ = false;
      for (auto& k : ix.kept_) k.reset();
    }
  } kept{*this};
  std::optional<PreparedNote> done;
  for (std::size_t n = 0; n < to_read.size(); ++n) {
    Item item = take(done);
    if (stop && stop->load()) break;
    if (!item.note) {
      if (item.failure) failed(paths[to_read[n]], std::move(*item.failure));
      continue;
    }
    if (batch.empty())
      if (auto r = begin_batch(); !r) return std::unexpected(r.error());
    Result<bool> r;
    {
      auto l = lock();
      r = write_note(*item.note, true);
    }
    batch.push_back(n);
    if (!r) {
      abort_batch();
      redo_one_by_one();
      continue;
    }
    if (*r) {
      ++batch_changed;
      for (const Chunk& c : *item.note->chunks)
        batch_bytes += c.heading_path.size() + c.text.size() + item.note->tags.size();
    }
    done = std::move(item.note);
    if (batch.size() >= SYNC_BATCH_NOTES || batch_bytes >= SYNC_BATCH_BYTES)
      if (auto e = end(); !e) return std::unexpected(e.error());
  }
  if (auto e = end(); !e) return std::unexpected(e.error());  // a stop keeps what the batch holds
  return changed;
}

Status NoteIndex::begin_batch() {
  auto l = lock();
  if (batch_) return {};
  // Immediate: the write lock is had (or waited for) up front, never an upgrade that fails.
  if (auto r = exec(db(), "BEGIN IMMEDIATE"); !r) return r;
  batch_ = true;
  // Set once per database, inside the batch's transaction (no commit of its own). Should the
  // library refuse it, only that statement is undone and the default stays.
  auto have = count_rows(db(), "SELECT v FROM chunks_fts_config WHERE k = 'hashsize'");
  if (!have || *have != FTS_PENDING_BYTES)
    if (auto set = Stmt::prepare(db(), "INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('hashsize', ?1)"))
      (void)set->bind(1, FTS_PENDING_BYTES).run();
  return {};
}

Status NoteIndex::end_batch() {
  auto l = lock();
  if (!batch_) return {};
  batch_ = false;
  if (auto r = exec(db(), "COMMIT"); !r) {
    if (!sqlite3_get_autocommit(db())) sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
  }
  return {};
}

void NoteIndex::abort_batch() {
  auto l = lock();
  if (!batch_) return;
  batch_ = false;
  if (!sqlite3_get_autocommit(db())) sqlite3_exec(db(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<std::int64_t> NoteIndex::chunk_doc(ChunkDocCache& cache, std::int64_t chunk) {
  if (auto it = cache.docs.find(chunk); it != cache.docs.end()) return it->second;
  if (!cache.find) {
    auto st = Stmt::prepare(db(), "SELECT doc_id FROM chunks WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    cache.find.emplace(std::move(*st));
  }
  Stmt& st = *cache.find;
  st.reset();
  auto row = st.bind(1, chunk).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(index_error_text("query returned no rows"));
  cache.docs[chunk] = st.i64(0);
  return st.i64(0);
}

Result<std::vector<std::int64_t>> NoteIndex::keyword_ids(const std::string& match) {
  std::vector<std::int64_t> ids;
  if (match.empty()) return ids;  // nothing to match: the database is not touched
  auto st = Stmt::prepare(db(),
                          "SELECT rowid FROM chunks_fts\n"
                          "WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts, 3.0, 1.0, 2.0) LIMIT ?2");
  if (!st) return std::unexpected(st.error());
  st->bind(1, std::string_view(match)).bind(2, std::int64_t(LIST_LIMIT));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ids.push_back(st->i64(0));
  }
  return ids;
}

Result<std::unordered_map<std::int64_t, NoteIndex::Shown>> NoteIndex::snippets(const std::string& match,
                                                                                const std::vector<std::int64_t>& chunks) {
  std::unordered_map<std::int64_t, Shown> out;
  if (chunks.empty()) return out;
  // One walk over the matching passages, snippets made only for the wanted ones ("+rowid" keeps
  // the set from FTS5, which would run the expression once per row: a prefix longer than the
  // prefix indexes costs a merge of every word it covers each time). The expression is the
  // ranking's: it decides which words are marked.
  std::string ids = "[";
  for (std::int64_t c : chunks) ids += (ids.size() > 1 ? "," : "") + std::to_string(c);
  ids += ']';
  auto st = Stmt::prepare(db(),
                          "SELECT rowid, snippet(chunks_fts, 1, ?2, ?3, '…', 24), heading_path FROM chunks_fts\n"
                          "WHERE chunks_fts MATCH ?1 AND +rowid IN (SELECT value FROM json_each(?4))");
  if (!st) return std::unexpected(st.error());
  st->bind_static(1, match).bind_static(2, MARK_OPEN).bind_static(3, MARK_CLOSE).bind_static(4, ids);
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.emplace(st->i64(0), Shown{st->text(1), st->text(2)});
  }
  for (std::int64_t c : chunks)
    if (!out.contains(c)) return std::unexpected(index_error_text("query returned no rows"));
  return out;
}

Result<std::vector<KeywordHit>> NoteIndex::keyword_hits(std::string_view nfc_query) {
  std::vector<KeywordHit> hits;
  const auto terms = query_terms(nfc_query);
  if (terms.empty()) return hits;
  const std::string match = fts_query(terms);
  auto ids = keyword_ids(match);
  if (!ids) return std::unexpected(ids.error());
  auto snips = snippets(match, *ids);
  if (!snips) return std::unexpected(snips.error());
  for (std::int64_t id : *ids) hits.push_back({id, std::move((*snips)[id].snippet)});
  return hits;
}

Result<std::vector<std::int64_t>> NoteIndex::vector_hits(std::string_view model, const std::vector<float>& query) {
  struct Scored {
    std::int64_t chunk;
    float sim;
  };
  std::vector<Scored> rows;
  rows.reserve(scored_hint_);
  auto st = Stmt::prepare(db(), "SELECT chunk_id, vec FROM embeddings WHERE model = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, model);
  std::vector<float> v(query.size());  // each stored vector decoded into this one buffer
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string_view blob = st->blob(1);
    if (blob.size() < 4) continue;  // an empty vector marks a passage the model could not embed
    const std::size_t n = std::min(blob.size() / 4, query.size());
    floats_from_le(blob.data(), n, v.data());
    float sim = 0.0f;
    for (std::size_t k = 0; k < n; ++k) sim += query[k] * v[k];
    // A stored vector with a non-finite component would give a NaN or infinite similarity that
    // tops the total order and empties or reorders the window; such a passage counts as unembedded.
    if (!std::isfinite(sim)) continue;
    rows.push_back({st->i64(0), sim});
  }
  scored_hint_ = rows.size();
  std::vector<std::int64_t> ids;
  if (rows.empty()) return ids;
  // The window: passages within 0.04 of the best, best first (ties in reading order), at most
  // LIST_LIMIT. Only the rows inside it are sorted.
  float best = rows.front().sim;
  for (const auto& r : rows)
    if (total_order_key(r.sim) > total_order_key(best)) best = r.sim;
  const float threshold = best - 0.04f;
  std::erase_if(rows, [threshold](const Scored& r) { return !(r.sim >= threshold); });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Scored& a, const Scored& b) { return total_order_key(a.sim) > total_order_key(b.sim); });
  for (const auto& r : rows) {
    if (ids.size() >= LIST_LIMIT) break;
    ids.push_back(r.chunk);
  }
  return ids;
}

std::optional<std::vector<float>> NoteIndex::query_vector(std::string_view nfc_query, EmbedderOps* embedder,
                                                          std::string& model) {
  if (!embedder) return std::nullopt;
  auto v = embedder->embed_query(nfc_query);
  if (!v || !all_finite(*v)) return std::nullopt;  // a failed query embedding means words alone
  model = std::string(embedder->model_name());
  unit_length(*v);
  return std::move(*v);
}

// Both ranked lists of a query: by words, and by meaning when the query could be embedded. The
// query is embedded before the connection is locked; `held` keeps the lock for the caller's reads.
Result<NoteIndex::RankedLists> NoteIndex::ranked_lists(const std::string& nfc_query, EmbedderOps* embedder,
                                                       std::unique_lock<std::mutex>& held) {
  std::string model;
  auto qv = query_vector(nfc_query, embedder, model);
  held = lock();
  RankedLists lists;
  if (auto terms = query_terms(nfc_query); !terms.empty()) lists.match = fts_query(terms);
  auto kw = keyword_ids(lists.match);
  if (!kw) return std::unexpected(kw.error());
  lists.words = std::move(*kw);
  if (qv) {
    auto v = vector_hits(model, *qv);
    if (!v) return std::unexpected(v.error());
    lists.meaning = std::move(*v);
  }
  return lists;
}

Result<std::vector<SearchHit>> NoteIndex::search(std::string_view query, EmbedderOps* embedder, std::size_t limit) {
  std::vector<SearchHit> out;
  const std::string q = nfc(trim(first_chars(query, MAX_QUERY_CHARS)));
  if (q.empty()) return out;
  std::unique_lock<std::mutex> l;
  auto lists = ranked_lists(q, embedder, l);
  if (!lists) return std::unexpected(lists.error());
  const auto& kw = lists->words;
  const auto& vec = lists->meaning;

  // Fused per note: each list's passages stand for their notes.
  ChunkDocCache cache;
  std::vector<std::int64_t> word_docs, meaning_docs;
  for (std::int64_t c : kw) {
    auto doc = chunk_doc(cache, c);
    if (!doc) return std::unexpected(doc.error());
    word_docs.push_back(*doc);
  }
  for (std::int64_t c : vec) {
    auto doc = chunk_doc(cache, c);
    if (!doc) return std::unexpected(doc.error());
    meaning_docs.push_back(*doc);
  }
  std::vector<Fused> ranked = fuse(word_docs, meaning_docs);
  if (ranked.size() > limit) ranked.resize(limit);
  if (ranked.empty()) return out;

  auto d = Stmt::prepare(db(), "SELECT path, title FROM documents WHERE id = ?1");
  if (!d) return std::unexpected(d.error());
  // Snippets only for the passages that show one (made for the whole keyword list they would
  // cost about what the ranking costs).
  std::vector<std::int64_t> shown;
  for (const Fused& f : ranked)
    if (f.word) shown.push_back(kw[*f.word]);
  auto snips = snippets(lists->match, shown);
  if (!snips) return std::unexpected(snips.error());
  std::optional<Stmt> c;  // a passage found by meaning alone
  for (const Fused& f : ranked) {
    d->reset();
    auto drow = d->bind(1, f.key).step();
    if (!drow) return std::unexpected(drow.error());
    if (!*drow) return std::unexpected(index_error_text("query returned no rows"));
    SearchHit h;
    h.path = d->text(0);
    h.title = d->text(1);
    // The representative passage: the note's best by words, else its best by meaning.
    if (f.word) {
      Shown& by_words = (*snips)[kw[*f.word]];
      h.heading = heading_below_title(by_words.heading_path, h.title);
      h.snippet = std::move(by_words.snippet);
    } else {
      if (!c) {
        auto st = Stmt::prepare(db(), "SELECT heading_path, text FROM chunks_fts WHERE rowid = ?1");
        if (!st) return std::unexpected(st.error());
        c.emplace(std::move(*st));
      }
      c->reset();
      auto crow = c->bind(1, vec[*f.meaning]).step();
      if (!crow) return std::unexpected(crow.error());
      if (!*crow) return std::unexpected(index_error_text("query returned no rows"));
      h.heading = heading_below_title(c->text_view(0), h.title);
      std::string_view text = c->text_view(1);
      h.snippet = std::string(first_chars(text, 180));
      if (h.snippet.size() < text.size()) h.snippet += "…";
    }
    h.snippet = snippet_line(std::move(h.snippet));
    h.score = f.score;
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<Passage>> NoteIndex::passages(std::string_view query, EmbedderOps* embedder, std::size_t limit) {
  std::vector<Passage> out;
  const std::string q = nfc(trim(first_chars(query, MAX_QUERY_CHARS)));
  if (q.empty()) return out;
  std::unique_lock<std::mutex> l;
  auto lists = ranked_lists(q, embedder, l);
  if (!lists) return std::unexpected(lists.error());
  for (const Fused& f : fuse(lists->words, lists->meaning)) {
    const std::int64_t chunk = f.key;
    if (out.size() >= limit) break;
    auto st = Stmt::prepare(db(),
                            "SELECT d.path, d.title, f.heading_path, f.text FROM chunks c\n"
                            "JOIN documents d ON d.id = c.doc_id JOIN chunks_fts f ON f.rowid = c.id WHERE c.id = ?1");
    if (!st) return std::unexpected(st.error());
    auto row = st->bind(1, chunk).step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(index_error_text("query returned no rows"));
    if (trim(st->text_view(3)).empty()) continue;
    Passage p;
    p.path = st->text(0);
    p.title = st->text(1);
    p.heading = heading_below_title(st->text_view(2), p.title);
    p.text = st->text(3);
    out.push_back(std::move(p));
  }
  return out;
}

void to_json(Json& j, const SearchHit& h) {
  j = Json::object();
  j["path"] = h.path;
  j["title"] = h.title;
  j["heading"] = h.heading;
  j["snippet"] = h.snippet;
  j["score"] = h.score;
}

void to_json(Json& j, const Passage& p) {
  j = Json::object();
  j["path"] = p.path;
  j["title"] = p.title;
  j["heading"] = p.heading;
  j["text"] = p.text;
}

}  // namespace zq::index
