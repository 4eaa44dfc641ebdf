// The search database on real SQLite files: schema and identity, indexing by content hash, the
// note search and the passages with their fusion, known tags and the guard on stored vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sqlite3.h>
#include <unistd.h>

#include "zq/index/note_index.h"
#include "zq/index/query.h"
#include "zq/index/text.h"

namespace fs = std::filesystem;
using namespace zq::index;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("zq-index-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
};

std::unique_ptr<NoteIndex> open_index(const fs::path& db, const fs::path& root = "/vault/a") {
  auto r = NoteIndex::open(db, root);
  EXPECT_TRUE(r) << (r ? "" : r.error().fmt_in(true));
  return r ? std::move(*r) : nullptr;
}

std::vector<std::string> column(NoteIndex& ix, const std::string& sql) {
  auto l = ix.lock();
  auto st = Stmt::prepare(ix.db(), sql);
  EXPECT_TRUE(st);
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

void put_vector(NoteIndex& ix, std::int64_t chunk, const std::vector<float>& v, std::string_view model = "m") {
  auto l = ix.lock();
  auto st = Stmt::prepare(ix.db(), "INSERT OR REPLACE INTO embeddings(chunk_id, model, vec) VALUES (?1, ?2, ?3)");
  std::string blob = vector_to_blob(v);
  ASSERT_TRUE(st->bind(1, chunk).bind(2, model).bind_blob(3, blob.data(), blob.size()).run());
}

// An embedder whose query vectors are chosen by the test.
class FixedEmbedder : public zq::EmbedderOps {
 public:
  std::map<std::string, zq::Vector, std::less<>> queries;
  std::string_view model_name() const override { return "m"; }
  std::expected<std::vector<zq::Vector>, std::string> embed_passages(const std::vector<std::string>&) override {
    return std::unexpected("not used");
  }
  std::expected<zq::Vector, std::string> embed_query(std::string_view text) override {
    auto it = queries.find(text);
    if (it == queries.end()) return std::unexpected("unknown query");
    return it->second;
  }
};

std::int64_t first_chunk(NoteIndex& ix, const std::string& path) {
  auto ids = column(ix, "SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id WHERE d.path = '" + path +
                            "' ORDER BY c.ord");
  return ids.empty() ? -1 : std::stoll(ids[0]);
}

TEST(SearchDatabase, NewFileSchemaAndIdentity) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  ASSERT_TRUE(ix);
  auto tables = column(*ix, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE "
                            "'chunks_fts_%' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"chunks", "chunks_doc", "chunks_fts", "documents", "embeddings", "meta"}));
  EXPECT_EQ(column(*ix, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column(*ix, "SELECT value FROM meta WHERE key = 'identity'"), std::vector<std::string>{"2|/vault/a"});
  auto c = ix->counts("");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->notes + c->passages + c->embedded, 0u);
}

TEST(SearchDatabase, AnotherVaultEmptiesRowsKeepsOtherMeta) {
  TempDir t;
  auto db = t.path / "index.db";
  {
    auto ix = open_index(db);
    ASSERT_TRUE(ix->index_content("02-notes/a.md", {{"x"}, "alpha"}));
    put_vector(*ix, first_chunk(*ix, "02-notes/a.md"), {1, 0});
    auto l = ix->lock();
    ASSERT_TRUE(exec(ix->db(), "INSERT INTO meta(key, value) VALUES ('other', 'kept')"));
  }
  {
    auto same = open_index(db);  // same root: every row stays
    EXPECT_EQ(same->counts("m")->notes, 1u);
    EXPECT_EQ(same->counts("m")->embedded, 1u);
  }
  auto other = open_index(db, "/vault/A");  // another path text is another vault
  auto c = other->counts("m");
  EXPECT_EQ(c->notes + c->passages + c->embedded, 0u);
  EXPECT_TRUE(column(*other, "SELECT rowid FROM chunks_fts").empty());
  EXPECT_EQ(column(*other, "SELECT value FROM meta ORDER BY key"), (std::vector<std::string>{"2|/vault/A", "kept"}));
}

TEST(SearchDatabase, EarlierVersionOpensWithItsRows) {
  TempDir t;
  const auto db = t.path / "index.db";
  {
    // The file as the previous version left it: documents without the stamp columns.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "CREATE TABLE documents(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT "
                           "NULL, hash TEXT NOT NULL);"
                           "CREATE TABLE chunks(id INTEGER PRIMARY KEY, doc_id INTEGER NOT NULL, ord INTEGER NOT NULL);"
                           "CREATE VIRTUAL TABLE chunks_fts USING fts5(heading_path, text, tags, tokenize = "
                           "\"unicode61 categories 'L* N* Co Mn Mc'\", prefix = '2 3 4');"
                           "CREATE TABLE embeddings(chunk_id INTEGER PRIMARY KEY, model TEXT NOT NULL, vec BLOB NOT NULL);"
                           "INSERT INTO meta VALUES ('identity', '2|/vault/a');"
                           "INSERT INTO documents VALUES (1, 'a.md', 'a', 'h');"
                           "INSERT INTO chunks VALUES (1, 1, 0);"
                           "INSERT INTO chunks_fts(rowid, heading_path, text, tags) VALUES (1, 'a', 'old walnut', '');"
                           "INSERT INTO embeddings VALUES (1, 'm', x'0000803f');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto ix = open_index(db);
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->counts("m")->notes, 1u);
  EXPECT_EQ(ix->counts("m")->embedded, 1u);  // the vectors survive: nothing is rebuilt
  EXPECT_EQ(ix->search("walnut", nullptr, 5)->size(), 1u);
  EXPECT_EQ(column(*ix, "SELECT count(*) FROM pragma_table_info('documents') WHERE name IN "
                        "('size', 'mtime_ns', 'ctime_ns', 'inode')"),
            std::vector<std::string>{"4"});
  // A row of the earlier version has no stamp; writing one keeps it, and reopening changes nothing.
  ASSERT_TRUE(ix->index_content("b.md", {{}, "pecan"}, FileStamp{5, 77, 1000, 2000}));
  ix.reset();
  ix = open_index(db);
  EXPECT_EQ(column(*ix, "SELECT size || ' ' || inode FROM documents WHERE path = 'b.md'"), std::vector<std::string>{"5 77"});
  EXPECT_EQ(column(*ix, "SELECT count(*) FROM documents WHERE size IS NULL"), std::vector<std::string>{"1"});
}

TEST(SearchDatabase, OpenFailureIsIndexFailed) {
  TempDir t;
  auto r = NoteIndex::open(t.path / "missing" / "index.db", "/v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.index.failed");
  ASSERT_TRUE(r.error().param("reason"));
  EXPECT_FALSE(r.error().param("reason")->empty());
}

TEST(NoteIndexing, ContentHashDecidesRewrites) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  EXPECT_EQ(*ix->index_content("02-notes/Idea.md", {{"a", "b"}, "body"}), true);
  EXPECT_EQ(*ix->index_content("02-notes/Idea.md", {{"a", "b"}, "body"}), false);
  EXPECT_EQ(*ix->index_content("02-notes/Idea.md", {{"b", "a"}, "body"}), true);  // tag order counts
  EXPECT_EQ(column(*ix, "SELECT tags FROM chunks_fts"), std::vector<std::string>{"b a"});
  EXPECT_EQ(column(*ix, "SELECT title FROM documents"), std::vector<std::string>{"Idea"});

  // Composed and decomposed Bengali are one content.
  const std::string composed = "\u0995\u09CB\u09B2";        // কোল
  const std::string decomposed = "\u0995\u09C7\u09BE\u09B2";
  EXPECT_EQ(*ix->index_content("02-notes/bn.md", {{}, composed}), true);
  EXPECT_EQ(*ix->index_content("02-notes/bn.md", {{}, decomposed}), false);

  ASSERT_TRUE(ix->remove_note("02-notes/never.md"));
  ASSERT_TRUE(ix->remove_note("02-notes/Idea.md"));
  EXPECT_EQ(column(*ix, "SELECT path FROM documents"), std::vector<std::string>{"02-notes/bn.md"});
  EXPECT_EQ(ix->counts("")->passages, 1u);
}

TEST(NoteSearch, KeywordOnlyScoresAndHits) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  // Three notes match "garden" (the first three times, so it ranks first); others keep bm25 meaningful.
  ASSERT_TRUE(ix->index_content("02-notes/Plan.md", {{}, "# Garden\n\ngarden garden garden\n\n# Other\n\ngarden"}));
  ASSERT_TRUE(ix->index_content("02-notes/b.md", {{}, "the garden and\nthe house"}));
  ASSERT_TRUE(ix->index_content("02-notes/c.md", {{}, std::string(300, 'x') + " garden " + std::string(300, 'y')}));
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(ix->index_content("01-daily/d" + std::to_string(k) + ".md", {{}, "nothing"}));

  auto hits = ix->search("  Garden  ", nullptr, 20);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].path, "02-notes/Plan.md");
  EXPECT_EQ((*hits)[0].heading, "Garden");
  EXPECT_EQ((*hits)[0].score, 1.0 / 61);
  EXPECT_EQ((*hits)[1].score, 1.0 / 62);
  EXPECT_EQ((*hits)[2].score, 1.0 / 63);
  auto b = std::find_if(hits->begin(), hits->end(), [](const SearchHit& h) { return h.path == "02-notes/b.md"; });
  ASSERT_NE(b, hits->end());
  EXPECT_EQ(b->snippet, "the \xEE\x80\x80garden\xEE\x80\x81 and the house");  // one line
  EXPECT_EQ(zq::compact(zq::Json(*b)).substr(0, 55), R"({"path":"02-notes/b.md","title":"b","heading":"","snipp)");

  EXPECT_TRUE(ix->search(" \t", nullptr, 20)->empty());
  EXPECT_TRUE(ix->search("!!!", nullptr, 20)->empty());
  EXPECT_EQ(ix->search("garden", nullptr, 2)->size(), 2u);
  // A prefix finds the word.
  EXPECT_EQ(ix->search("gar", nullptr, 20)->size(), 3u);
}

TEST(NoteSearch, RepeatedWordsAnswerAsTheWordOnce) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  ASSERT_TRUE(ix->index_content("a.md", {{}, "bee hive and a bear"}));
  ASSERT_TRUE(ix->index_content("b.md", {{}, "the bear sleeps"}));
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(ix->index_content("x" + std::to_string(k) + ".md", {{}, "nothing else"}));
  auto once = ix->search("b", nullptr, 20);
  ASSERT_TRUE(once);
  ASSERT_EQ(once->size(), 2u);
  std::string many;
  for (int k = 0; k < 500; ++k) many += k % 3 ? "b " : "B\u00A0";
  for (const auto& q : {many, std::string(10'000, 'b') + " b"}) {
    auto hits = ix->search(q, nullptr, 20);
    ASSERT_TRUE(hits) << hits.error().fmt_in(true);
    ASSERT_EQ(hits->size(), once->size());
    for (std::size_t k = 0; k < hits->size(); ++k) {
      EXPECT_EQ((*hits)[k].path, (*once)[k].path);
      EXPECT_EQ((*hits)[k].snippet, (*once)[k].snippet);
    }
  }
  // Only the first MAX_QUERY_CHARS characters of a query are read.
  EXPECT_TRUE(ix->search(std::string(MAX_QUERY_CHARS, '!') + " bee", nullptr, 20)->empty());
  EXPECT_EQ(ix->search(std::string(MAX_QUERY_CHARS - 4, '!') + " bee", nullptr, 20)->size(), 1u);
}

// A vault of many distinct words in both scripts, with lists (passages of several lines), common
// words that match more passages than the keyword list holds, and notes repeated word for word
// (equal bm25 scores). Searching by words alone answers the notes in the order of their first
// passage in the bm25 ranking of FTS5 (the one statement below, whose snippet of that passage is
// the hit's), whichever way the search gets there.
TEST(NoteSearch, ManyWordVaultAnswersTheRankedPassagesAndTheirSnippets) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const char* latin[] = {"ka", "ro", "mi", "ten", "sa", "lu", "ve", "dor", "pi", "gan", "el", "sho"};
  const char* bangla[] = {"ক", "কা", "রি", "নে", "মো", "লা", "সু", "দি", "গা", "বে", "তা", "প্র"};
  std::vector<std::string> words;
  for (int k = 0; k < 1200; ++k) {
    const char** syl = k % 2 ? bangla : latin;
    std::string w;
    for (int s = 0, n = 2 + int(next(3)); s < n; ++s) w += syl[next(12)];
    words.push_back(w);
  }
  // Skewed: a few words in most notes, most words in few.
  auto word = [&] {
    double u = double(next(1u << 20)) / double(1u << 20);
    return words[std::size_t(u * u * u * double(words.size()))];
  };
  auto line = [&](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += (k ? " " : "") + word();
    return s;
  };
  std::string copied_words;  // from the body of a note that has two copies
  for (int k = 0; k < 160; ++k) {
    std::string body = "# " + line(2) + "\n\n" + line(40) + "\n\n- " + line(6) + "\n- " + line(6) + "\n\n## " +
                       line(2) + "\n\n" + line(30) + "\n";
    const std::string path = "02-notes/n" + std::to_string(k) + ".md";
    ASSERT_TRUE(ix->index_content(path, {{word(), word()}, body}));
    if (k == 80) {
      const std::size_t from = body.find("\n\n") + 2;
      std::size_t to = from;
      for (int w = 0; w < 3; ++w) to = body.find(' ', to + 1);
      copied_words = body.substr(from, to - from);
    }
    if (k % 40 == 0) {
      for (int c = 1; c <= 2; ++c)
        ASSERT_TRUE(ix->index_content("03-projects/c" + std::to_string(k + c) + ".md", {{}, body}));
    }
  }

  bool several_lines = false;  // some snippet of the fixture holds a line feed
  auto reference = [&](const std::string& q) {
    auto l = ix->lock();
    auto st = Stmt::prepare(ix->db(),
                            "SELECT rowid, snippet(chunks_fts, 1, ?2, ?3, '…', 24) FROM chunks_fts\n"
                            "WHERE chunks_fts MATCH ?1 ORDER BY bm25(chunks_fts, 3.0, 1.0, 2.0) LIMIT ?4");
    const std::string match = fts_query(query_terms(q));
    st->bind(1, std::string_view(match)).bind(2, MARK_OPEN).bind(3, MARK_CLOSE).bind(4, std::int64_t(50));
    std::vector<std::pair<std::int64_t, std::string>> rows;
    while (st->step().value()) rows.emplace_back(st->i64(0), st->text(1));
    auto of = Stmt::prepare(ix->db(),
                            "SELECT d.path, d.title, f.heading_path FROM chunks c JOIN documents d ON d.id = c.doc_id "
                            "JOIN chunks_fts f ON f.rowid = c.id WHERE c.id = ?1");
    std::vector<SearchHit> out;
    std::vector<std::string> seen;
    for (auto& [id, snippet] : rows) {
      of->reset();
      EXPECT_TRUE(of->bind(1, id).step().value());
      if (std::find(seen.begin(), seen.end(), of->text(0)) != seen.end()) continue;
      seen.push_back(of->text(0));
      several_lines |= snippet.find('\n') != std::string::npos;
      std::replace(snippet.begin(), snippet.end(), '\n', ' ');
      out.push_back({of->text(0), of->text(1), heading_below_title(of->text_view(2), of->text_view(1)), snippet,
                     1.0 / (60.0 + double(seen.size()))});
    }
    return out;
  };
  // Among the queries: common words (more passages than the list holds), prefixes, rare words,
  // several words at once, and the words of a note that has two copies.
  std::vector<std::string> queries = {words[0],
                                      words[1],
                                      words[2] + " " + words[3],
                                      std::string(first_chars(words[5], 2)),
                                      std::string(first_chars(words[6], 3)),
                                      words[900],
                                      words[901],
                                      words[0] + " " + words[901],
                                      words[4] + " " + words[6] + " " + words[8],
                                      copied_words};
  bool over_the_list = false, copies_shown = false;
  for (const auto& q : queries) {
    const auto want = reference(q);
    auto got = ix->search(q, nullptr, 20);
    ASSERT_TRUE(got) << got.error().fmt_in(true);
    ASSERT_FALSE(want.empty()) << q;
    ASSERT_EQ(got->size(), std::min<std::size_t>(want.size(), 20)) << q;
    for (std::size_t k = 0; k < got->size(); ++k) {
      EXPECT_EQ((*got)[k].path, want[k].path) << q << " #" << k;
      EXPECT_EQ((*got)[k].heading, want[k].heading) << q << " #" << k;
      EXPECT_EQ((*got)[k].snippet, want[k].snippet) << q << " #" << k;
      EXPECT_EQ((*got)[k].score, want[k].score) << q << " #" << k;
      copies_shown |= (*got)[k].path.starts_with("03-projects/");
    }
    auto l = ix->lock();
    over_the_list |= *count_rows(ix->db(), "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '" +
                                               fts_query(query_terms(q)) + "'") > 50;
  }
  // What the fixture is for: the cut of the keyword list, snippets of several lines, equal scores.
  EXPECT_TRUE(over_the_list);
  EXPECT_TRUE(several_lines);
  EXPECT_TRUE(copies_shown);
}

TEST(NoteSearch, BengaliInEitherFormFindsTheSameNotes) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  const std::string kol_c = "\u0995\u09CB\u09B2", kol_d = "\u0995\u09C7\u09BE\u09B2";
  ASSERT_TRUE(ix->index_content("a.md", {{}, "নদীর " + kol_d + " ভরা।"}));  // stored decomposed on disk
  ASSERT_TRUE(ix->index_content("b.md", {{}, "কুল আর কাল"}));
  ASSERT_TRUE(ix->index_content("c.md", {{}, "বাংলাদেশের গান"}));
  ASSERT_TRUE(ix->index_content("d.md", {{}, "র\u200Dযাব এসেছে"}));  // a word written with a joiner
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(ix->index_content("x" + std::to_string(k) + ".md", {{}, "অন্য কিছু"}));
  for (const auto& q : {kol_c, kol_d}) {
    auto hits = ix->search(q, nullptr, 20);
    ASSERT_EQ(hits->size(), 1u) << q;  // কোল is not কুল or কাল
    EXPECT_EQ((*hits)[0].path, "a.md");
  }
  EXPECT_EQ((*ix->search("বাংলা", nullptr, 20))[0].path, "c.md");  // prefix of a whole Bengali word
  EXPECT_EQ((*ix->search("র\u200Dযাব", nullptr, 20))[0].path, "d.md");
}

TEST(NoteSearch, FusionWithVectorsAndNonFiniteGuard) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  ASSERT_TRUE(ix->index_content("a.md", {{}, "apple pie"}));
  ASSERT_TRUE(ix->index_content("b.md", {{}, std::string(200, 'w') + " beta " + std::string(40, 'z')}));
  ASSERT_TRUE(ix->index_content("c.md", {{}, "cherry"}));
  ASSERT_TRUE(ix->index_content("n.md", {{}, "nan vector"}));
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(ix->index_content("o" + std::to_string(k) + ".md", {{}, "other"}));
  put_vector(*ix, first_chunk(*ix, "a.md"), {0.6f, 0.8f});
  put_vector(*ix, first_chunk(*ix, "b.md"), {1.0f, 0.0f});
  put_vector(*ix, first_chunk(*ix, "c.md"), {0.0f, 1.0f});
  put_vector(*ix, first_chunk(*ix, "n.md"), {NAN, 1.0f});
  put_vector(*ix, first_chunk(*ix, "o0.md"), {INFINITY, 0.0f});
  FixedEmbedder e;
  e.queries["apple"] = {3.0f, 0.0f};  // normalised to (1, 0): b best, a at 0.6 (outside the window)
  e.queries["???"] = {0.0f, 2.0f};    // no terms: meaning alone; c (1.0) then a (0.8) is outside 0.04

  auto hits = ix->search("apple", &e, 20);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].path, "b.md");  // 2/61 by meaning beats 1/61 by words
  EXPECT_EQ((*hits)[0].score, 2.0 / 61);
  EXPECT_EQ((*hits)[0].snippet, std::string(180, 'w') + "…");
  EXPECT_EQ((*hits)[1].path, "a.md");
  EXPECT_EQ((*hits)[1].score, 1.0 / 61);

  auto meaning = ix->search("???", &e, 20);
  ASSERT_EQ(meaning->size(), 1u);
  EXPECT_EQ((*meaning)[0].path, "c.md");
  EXPECT_EQ((*meaning)[0].snippet, "cherry");

  // A failing query embedding falls back to words alone.
  EXPECT_EQ(ix->search("cherry", &e, 20)->front().score, 1.0 / 61);
  // The stored NaN and infinite vectors never take part, and never empty the window.
  const auto c_chunk = first_chunk(*ix, "c.md");
  put_vector(*ix, first_chunk(*ix, "o1.md"), {0.0f, NAN});
  auto l = ix->lock();
  auto ids = ix->vector_hits("m", {0.0f, 1.0f});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::int64_t>{c_chunk});
}

TEST(Passages, RankedPerPassageBlankOnesSkipped) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  // Passages of one note: "kiwi" three times, then blank (a picture), then "kiwi" again.
  ASSERT_TRUE(ix->index_content("n.md", {{}, "# A\n\nkiwi kiwi kiwi\n\n# B\n\n![kiwi](k.png)\n\n# C\n\nkiwi kiwi\n\n# D\n\nkiwi"}));
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(ix->index_content("o" + std::to_string(k) + ".md", {{}, "other"}));
  auto p = ix->passages("kiwi", nullptr, 10);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 3u);  // the picture passage matches by its heading, but is blank
  EXPECT_EQ((*p)[0].heading, "A");
  EXPECT_EQ((*p)[0].text, "kiwi kiwi kiwi");
  EXPECT_EQ((*p)[0].path, "n.md");
  EXPECT_EQ(ix->passages("kiwi", nullptr, 1)->size(), 1u);
  EXPECT_TRUE(ix->passages("   ", nullptr, 5)->empty());
  EXPECT_TRUE(ix->passages("...", nullptr, 5)->empty());
}

TEST(KnownTags, CountThenByteOrder) {
  TempDir t;
  auto ix = open_index(t.path / "index.db");
  EXPECT_TRUE(ix->tags()->empty());
  ASSERT_TRUE(ix->index_content("a.md", {{"x", "y"}, "# A\n\none\n\n# B\n\ntwo"}));
  ASSERT_TRUE(ix->index_content("b.md", {{"y"}, "b"}));
  ASSERT_TRUE(ix->index_content("c.md", {{"two words", "Zed"}, "c"}));
  ASSERT_TRUE(ix->index_content("d.md", {{}, "d"}));
  EXPECT_EQ(*ix->tags(), (std::vector<std::string>{"y", "Zed", "two", "words", "x"}));
}

}  // namespace
