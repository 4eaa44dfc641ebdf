// NoteIndex: the search database "index.db" of the open vault — one SQLite connection behind one
// lock. It holds the notes cut into passages (documents, chunks), a full-text table over them
// (chunks_fts: FTS5, unicode61 keeping Bengali marks inside words, prefix indexes 2–4) and the
// passages' vectors (embeddings). Its identity row ("2|" + vault root) ties the rows to one vault:
// opening it for another root empties the four note tables and keeps other meta rows.
// Each note's row also keeps its file's stamp (size, mtime, ctime, inode) once that stamp is two
// seconds old, so a start passes over an unchanged note without reading it.
// Invariants: every statement runs under the lock; a note's rows are written in one transaction
// (or one batch of a sync, redone note by note when it fails), so they are all old or all new; a
// note is rewritten only when its content hash changes.
#pragma once
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zq/index/embedder_ops.h"
#include "zq/index/chunk.h"
#include "zq/base/error.h"
#include "zq/index/sqlite.h"
#include "zq/base/json.h"

namespace zq::index {

// What indexing needs of the vault: its notes' paths (as the tree lists them) and one note's
// tags and body. The vault adapter (vault_source.h) reads through the vault's own note reader.
struct NoteContent {
  std::vector<std::string> tags;  // front-matter order
  std::string body;               // the text after the front matter
};

// What the file system says of a note file; equal stamps mean the file was not rewritten.
struct FileStamp {
  std::uint64_t size = 0, inode = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

class NoteSource {
 public:
  virtual ~NoteSource() = default;
  virtual Result<NoteContent> read_note(std::string_view path) const = 0;
  // The note file's stamp, or none (then the note is always read).
  virtual std::optional<FileStamp> stamp(std::string_view /*path*/) const { return std::nullopt; }
  // Every note of the vault tree, vault-relative with "/" and ".md", in tree order.
  virtual Result<std::vector<std::string>> note_paths() const = 0;
  // The clock the stamps are judged by (nanoseconds since 1970): a stamp younger than two
  // seconds is not kept, since a coarse file system may rewrite the file within one tick.
  virtual std::int64_t now_ns() const;
};

// A note that a sync could not read or write, and why; the sync went on without it.
struct NoteFailure {
  std::string path;
  AppError error;
};

struct SearchHit {
  std::string path;
  std::string title;
  std::string heading;
  std::string snippet;  // matched words between U+E000 and U+E001
  double score = 0;
};

struct Passage {
  std::string path;
  std::string title;
  std::string heading;
  std::string text;
};

struct KeywordHit {
  std::int64_t chunk = 0;
  std::string snippet;
};

struct IndexCounts {
  std::uint64_t notes = 0, passages = 0, embedded = 0;
};

inline constexpr std::string_view MARK_OPEN = "\xEE\x80\x80";   // U+E000
inline constexpr std::string_view MARK_CLOSE = "\xEE\x80\x81";  // U+E001
inline constexpr std::size_t LIST_LIMIT = 50;

// The note's title: its file name without ".md".
std::string title_of_path(std::string_view path);
// The content hash over NFC title, tags and body.
std::string content_hash(std::string_view title, std::string_view tags, std::string_view body);
// A heading path without the leading title and " > " separators.
std::string heading_below_title(std::string_view heading_path, std::string_view title);

// Stored vectors: little-endian f32 components; trailing bytes ignored.
std::vector<float> vector_from_blob(std::string_view blob);
std::string vector_to_blob(const std::vector<float>& v);
// Unit length (when the sum of squares is above 0), in 32-bit floats.
void unit_length(std::vector<float>& v);
bool all_finite(const std::vector<float>& v);

// Passage to note, for the calls of one search (with its statement, prepared once).
struct ChunkDocCache {
  std::unordered_map<std::int64_t, std::int64_t> docs;
  std::optional<Stmt> find;
};

// A note read and normalised, its hash made and (when it is known to have changed) its passages
// cut: the part of indexing that needs no database, which a sync does on threads of its own
// ahead of the writes.
struct PreparedNote {
  std::string path;
  std::optional<FileStamp> stamp;
  std::string title, tags, body, hash;
  std::optional<std::vector<Chunk>> chunks;
  bool new_in_sync = false;  // the sync that read it found no row of its path
};

class NoteIndex {
 public:
  static Result<std::unique_ptr<NoteIndex>> open(const std::filesystem::path& db_file,
                                                 const std::filesystem::path& vault_root);

  Result<IndexCounts> counts(std::string_view model);
  Result<std::vector<std::string>> tags();

  // Reads the note through the source; true when its rows were written, false when unchanged.
  Result<bool> update_note(const NoteSource& source, std::string_view path);
  // The same from content already read (the title comes from the path).
  Result<bool> index_content(std::string_view path, const NoteContent& content,
                             const std::optional<FileStamp>& stamp = std::nullopt);
  Status remove_note(std::string_view path);
  // Removed plus rewritten notes. `stop`, when set, ends the walk between two notes. A note whose
  // stored stamp equals its file's is not read. Notes that fail are passed over and, when
  // `failures` is given, listed there.
  Result<std::uint64_t> sync(const NoteSource& source, const std::atomic<bool>* stop = nullptr,
                             std::vector<NoteFailure>* failures = nullptr);

  // Best notes for a query; `embedder` null means by words alone.
  Result<std::vector<SearchHit>> search(std::string_view query, EmbedderOps* embedder, std::size_t limit);
  // Best passages for an AI task, ranked per passage, blank ones skipped.
  Result<std::vector<Passage>> passages(std::string_view query, EmbedderOps* embedder, std::size_t limit);

  // The building blocks; callers hold the lock (lock()).
  Result<std::vector<KeywordHit>> keyword_hits(std::string_view nfc_query);
  Result<std::vector<std::int64_t>> vector_hits(std::string_view model, const std::vector<float>& query);
  Result<std::int64_t> chunk_doc(ChunkDocCache& cache, std::int64_t chunk);

  // For the meaning side (embedding of pending passages): the connection under its lock.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(lock_); }
  sqlite3* db() { return db_.get(); }

 private:
  explicit NoteIndex(DbHandle db) : db_(std::move(db)) {}
  Status delete_document_rows(std::int64_t doc);
  // Under the lock. `in_batch`: a sync's batch is open and the note gets no transaction of its own.
  Result<bool> write_note(PreparedNote& note, bool in_batch);
  bool stamp_unchanged(std::string_view path, const std::optional<FileStamp>& stamp);
  std::optional<std::vector<float>> query_vector(std::string_view nfc_query, EmbedderOps* embedder,
                                                 std::string& model);
  struct RankedLists {
    std::string match;                  // the keyword query's FTS5 expression; empty without terms
    std::vector<std::int64_t> words;    // passage ids, best first
    std::vector<std::int64_t> meaning;  // passage ids, best first
  };
  // The keyword list without snippets: the passages matching `match` by bm25, best first.
  Result<std::vector<std::int64_t>> keyword_ids(const std::string& match);
  // A passage as a hit shows it: its snippet for the keyword query, and its heading path.
  struct Shown {
    std::string snippet, heading_path;
  };
  // The passages `chunks` for the expression `match`, by passage, each snippet as the keyword
  // list's statement would make it.
  Result<std::unordered_map<std::int64_t, Shown>> snippets(const std::string& match,
                                                           const std::vector<std::int64_t>& chunks);
  Result<RankedLists> ranked_lists(const std::string& nfc_query, EmbedderOps* embedder,
                                   std::unique_lock<std::mutex>& held);
  Status begin_batch();
  Status end_batch();
  void abort_batch();
  // A note write's statement: prepared into `local`, or, while a sync writes, kept in `kept_`
  // for its next note (a prepare per statement and note costs about as much as the insert).
  Result<Stmt*> statement(std::size_t slot, std::optional<Stmt>& local, std::string_view sql);
  std::array<std::optional<Stmt>, 4> kept_;  // under lock_
  bool keep_statements_ = false;
  std::mutex lock_;
  DbHandle db_;
  // A sync's batch transaction is open (under lock_). The job's thread is the only writer; a write
  // from elsewhere meanwhile would get a savepoint of its own.
  bool batch_ = false;
  std::size_t scored_hint_ = 0;  // rows the last vector scan scored (under lock_), to size the next
  struct PathHash {  // looks paths up by view, with no string made
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
};

void to_json(Json& j, const SearchHit& h);
void to_json(Json& j, const Passage& p);

}  // namespace zq::index
