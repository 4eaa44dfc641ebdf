// Index and keyword search at 10,000 notes (ZARNI_BENCH_NOTES=N for a quicker run), beside their
// peers on the same data:
//   first full index        vs a bare SQLite FTS5 program inserting the same passages in bulk
//                           (goal: at most 1.15 times); beside it, for information, vs the same
//                           program with the index's FTS5 setting of pending terms
//   restart                 a new connection's sync of the unchanged vault, as a start does it,
//                           vs the first full index (goal: at most 5 %); no note may be read
//   unchanged re-sync       the same on the connection that made the index
//   one changed note        (what the indexing thread does for one save)
//   search_notes p50 / p95  vs the bare FTS5 MATCH of the same terms, and `rg -c` over the vault
//   search_notes p50 on a vault of many words (about 8,000 distinct, half of them Bengali, in
//                           the skewed frequencies of real text) vs the bare FTS5 MATCH there
//                           (goal: at most 1.3 times): with 40 distinct words every passage matches
//                           and the search's own costs hide behind FTS5's
// The vaults are generated (mixed Bengali and English notes of 1–3 KB with headings, lists and
// tables) in a temp folder; the ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <atomic>
#include <cstdlib>

#include "zq/index/chunk.h"
#include "zq/index/note_index.h"
#include "zq/index/query.h"
#include "zq/index/text.h"
#include "zq/index/vault_source.h"
#include "zq/vault/vault.h"

namespace fs = std::filesystem;
using namespace zq::index;
using Clock = std::chrono::steady_clock;

namespace {

int note_count() {
  static const int n = [] {
    const char* v = std::getenv("ZARNI_BENCH_NOTES");
    int k = v ? std::atoi(v) : 0;
    return k > 0 ? k : 10000;
  }();
  return n;
}
const char* BN_WORDS[] = {"বাংলা", "ভাষা", "নদী", "কবিতা", "গান", "মানুষ", "সময়", "পৃথিবী", "আকাশ", "বই",
                          "শিক্ষা", "বিজ্ঞান", "ইতিহাস", "গ্রাম", "শহর", "বৃষ্টি", "আলো", "স্বপ্ন", "কাজ", "বন্ধু"};
const char* EN_WORDS[] = {"river", "garden", "language", "science", "history", "music", "letter", "window",
                          "market", "station", "journey", "morning", "project", "meeting", "idea", "paper",
                          "system", "memory", "forest", "bridge"};

// The many-word vault's vocabulary: made-up words of two to four syllables, each script's words
// distinct, drawn with a frequency falling as one over their rank.
struct Vocabulary {
  std::vector<std::string> bn, en;
};

const Vocabulary& many_words() {
  static const Vocabulary v = [] {
    const char* consonants[] = {"ক", "খ", "গ", "ঘ", "চ", "ছ", "জ", "ট", "ড", "ত", "থ", "দ", "ধ", "ন", "প",
                                "ফ", "ব", "ভ", "ম", "য", "র", "ল", "শ", "স", "হ"};
    const char* signs[] = {"", "া", "ি", "ী", "ু", "ে", "ো", "্র"};
    const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "st", "tr"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ea", "ou"};
    std::mt19937 rng(11);
    Vocabulary out;
    std::set<std::string> seen;
    auto make = [&](std::vector<std::string>& list, auto&& syllable) {
      while (list.size() < 4000) {
        std::string w;
        for (int k = 0, n = 2 + int(rng() % 3); k < n; ++k) w += syllable();
        if (seen.insert(w).second) list.push_back(w);
      }
    };
    make(out.bn, [&] { return std::string(consonants[rng() % 25]) + signs[rng() % 8]; });
    make(out.en, [&] { return std::string(onsets[rng() % 18]) + vowels[rng() % 7]; });
    return out;
  }();
  return v;
}

struct World {
  bool many = false;  // the vault of many words, else the one of 40
  fs::path dir;
  std::optional<zq::Vault> vault;
  std::vector<std::string> paths;
  std::vector<std::tuple<std::string, std::string, std::string>> passages;  // heading, text, tags
  std::map<std::string, double> seconds;                                     // figures for the ratios
  std::unique_ptr<NoteIndex> searched;                                       // built_index's
};

World& world() {
  static World w;
  return w;
}

World& many_world() {
  static World w = [] {
    World m;
    m.many = true;
    return m;
  }();
  return w;
}

// A word of rank r comes about 1/(r + 1) as often as the commonest.
const std::string& frequent_word(std::mt19937& rng, const std::vector<std::string>& list) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto r = std::size_t(std::exp(u(rng) * std::log(double(list.size() + 1)))) - 1;
  return list[std::min(r, list.size() - 1)];
}

std::string sentence(std::mt19937& rng, bool bengali, bool many) {
  std::uniform_int_distribution<int> len(6, 14), pick(0, 19);
  std::string s;
  int n = len(rng);
  for (int k = 0; k < n; ++k) {
    if (k) s += ' ';
    if (many)
      s += frequent_word(rng, bengali ? many_words().bn : many_words().en);
    else
      s += bengali ? BN_WORDS[pick(rng)] : EN_WORDS[pick(rng)];
  }
  s += bengali ? "।" : ".";
  return s;
}

// At most `n` bytes of `s`, never cutting a character (a cut one would make the note unreadable).
std::string first_bytes(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string note_body(std::mt19937& rng, bool many) {
  auto sentence = [many](std::mt19937& r, bool bn) { return ::sentence(r, bn, many); };
  std::uniform_int_distribution<int> size(1000, 3000), coin(0, 3);
  const std::size_t target = std::size_t(size(rng));
  std::string b;
  int section = 0;
  while (b.size() < target) {
    bool bn = coin(rng) < 2;
    switch (coin(rng)) {
      case 0:
        b += (section++ % 2 ? "## " : "# ") + first_bytes(sentence(rng, bn), 30) + "\n\n";
        break;
      case 1:
        for (int k = 0; k < 3; ++k) b += "- " + sentence(rng, bn) + "\n";
        b += "\n";
        break;
      case 2:
        b += "| a | b |\n|---|---|\n| " + sentence(rng, bn) + " | " + sentence(rng, !bn) + " |\n\n";
        break;
      default:
        b += sentence(rng, bn) + " " + sentence(rng, bn) + " " + sentence(rng, !bn) + "\n\n";
    }
  }
  return b;
}

void make_world(World& w = world()) {
  if (w.vault) return;
  w.dir = fs::temp_directory_path() /
          ((w.many ? "zarni-index-bench-many-" : "zarni-index-bench-") + std::to_string(::getpid()));
  fs::remove_all(w.dir);
  auto v = zq::Vault::open(w.dir / "vault");
  if (!v) {
    std::fprintf(stderr, "vault: %s\n", v.error().fmt_in(true).c_str());
    std::exit(1);
  }
  w.vault = *v;
  std::mt19937 rng(7);
  const char* folders[] = {"00-inbox", "01-daily", "02-notes", "03-projects", "04-sources", "05-wiki"};
  for (int k = 0; k < note_count(); ++k) {
    std::string rel = std::string(folders[k % 6]) + "/note " + std::to_string(k) + ".md";
    std::string body = note_body(rng, w.many);
    std::ofstream(w.dir / "vault" / rel) << "---\ntags:\n- " << EN_WORDS[k % 20] << "\n- " << BN_WORDS[k % 20]
                                         << "\n---\n\n" << body;
    w.paths.push_back(rel);
    std::string tags = std::string(EN_WORDS[k % 20]) + " " + BN_WORDS[k % 20];
    for (auto& c : chunk_note(title_of_path(rel), zq::nfc(body))) w.passages.emplace_back(c.heading_path, c.text, tags);
  }
  // A note's stamp is kept only once it is two seconds old (a coarse clock could hide a rewrite):
  // the vault a user starts on was not written in the last two seconds, so neither is this one.
  if (!w.many) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

// The vault's notes, counting how many are read (a restart must read none of an unchanged vault).
class CountingNotes : public VaultNotes {
 public:
  using VaultNotes::VaultNotes;
  zq::Result<NoteContent> read_note(std::string_view path) const override {
    ++reads;
    return VaultNotes::read_note(path);
  }
  mutable std::atomic<std::uint64_t> reads{0};
};

void fresh_index(std::unique_ptr<NoteIndex>& ix, const fs::path& db, const World& w = world()) {
  ix.reset();
  fs::remove(db);
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  ix = std::move(*NoteIndex::open(db, w.dir / "vault"));
}

double percentile(std::vector<double> v, double p);

// The peer: the same passages into a bare FTS5 table of the same tokenizer, one transaction;
// `hash_bytes` (when not 0) sets FTS5's pending terms as the index's own table has them.
double build_bare(const fs::path& db, const World& w = world(), std::int64_t hash_bytes = 0);

// The index's FTS5 setting of pending terms, 0 when it keeps the default.
std::int64_t index_hash_bytes(const fs::path& db) {
  sqlite3* raw = nullptr;
  std::int64_t n = 0;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT v FROM chunks_fts_config WHERE k = 'hashsize'", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return n;
}

// Each round indexes the vault afresh and, untimed beside it (before it in one round, after it in
// the next), runs the bare peer, so that both see the same load of the machine; the figures are
// the best round of each, and the median of the rounds' own ratios. On the other side of the
// index runs the peer with the index's own FTS5 setting of pending terms: against it the ratio
// is what the index costs beyond the full-text rows alone.
void BM_FirstIndex(benchmark::State& state) {
  make_world();
  std::unique_ptr<NoteIndex> ix;
  VaultNotes source(*world().vault);
  double best = 1e9, best_bare = 1e9, best_same = 1e9;
  std::vector<double> ratios, same_ratios;
  std::int64_t hash_bytes = 0;  // the index's, once it made one
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    double bare = round % 2 ? 0 : build_bare(world().dir / "bare.db");
    double same = round % 2 ? build_bare(world().dir / "bare.db", world(), hash_bytes) : 0;
    fresh_index(ix, world().dir / "index.db");
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto n = ix->sync(source);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(n);
    state.PauseTiming();
    hash_bytes = index_hash_bytes(world().dir / "index.db");
    if (round % 2) bare = build_bare(world().dir / "bare.db");
    if (round++ % 2 == 0) same = build_bare(world().dir / "bare.db", world(), hash_bytes);
    state.ResumeTiming();
    best = std::min(best, secs);
    best_bare = std::min(best_bare, bare);
    best_same = std::min(best_same, same);
    ratios.push_back(secs / bare);
    same_ratios.push_back(secs / same);
  }
  world().seconds["first"] = best;
  world().seconds["bare_beside"] = best_bare;
  world().seconds["bare_same_settings"] = best_same;
  world().seconds["first_ratio_median"] = percentile(ratios, 0.5);
  world().seconds["first_same_ratio_median"] = percentile(same_ratios, 0.5);
  // Every generated note must be indexed, or the figures measure a smaller vault.
  if (auto c = ix->counts(""); !c || c->notes != std::uint64_t(note_count()))
    state.SkipWithError("not every note was indexed");
}

// A start: the program opens the database the first index left and compares it with the vault.
void BM_Restart(benchmark::State& state) {
  make_world();
  const fs::path db = world().dir / "index.db";
  if (!fs::exists(db)) {
    std::unique_ptr<NoteIndex> ix;
    fresh_index(ix, db);
    (void)ix->sync(VaultNotes(*world().vault));
  }
  CountingNotes source(*world().vault);
  double best = 1e9;
  std::uint64_t changed = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto ix = NoteIndex::open(db, world().dir / "vault");
    auto n = ix ? (*ix)->sync(source) : zq::Result<std::uint64_t>(std::unexpected(ix.error()));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    if (n) changed += *n;
    benchmark::DoNotOptimize(n);
  }
  world().seconds["restart"] = best;
  state.counters["notes_read"] = double(source.reads.load());
  if (source.reads.load() != 0 || changed != 0) state.SkipWithError("a restart read or rewrote unchanged notes");
}

double build_bare(const fs::path& db, const World& w, std::int64_t hash_bytes) {
  fs::remove(db);
  sqlite3* raw = nullptr;
  sqlite3_open(db.c_str(), &raw);
  sqlite3_exec(raw,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE VIRTUAL TABLE f USING "
               "fts5(heading_path, text, tags, tokenize = \"unicode61 categories 'L* N* Co Mn Mc'\", "
               "prefix = '2 3 4');",
               nullptr, nullptr, nullptr);
  if (hash_bytes > 0)
    sqlite3_exec(raw, ("INSERT INTO f(f, rank) VALUES ('hashsize', " + std::to_string(hash_bytes) + ")").c_str(),
                 nullptr, nullptr, nullptr);
  auto t0 = Clock::now();
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO f(heading_path, text, tags) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  for (const auto& [h, t, g] : w.passages) {
    sqlite3_bind_text(st, 1, h.data(), int(h.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, t.data(), int(t.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, g.data(), int(g.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_close(raw);
  return secs;
}

void BM_BareFts5Insert(benchmark::State& state) {
  make_world();
  for (auto _ : state) {
    double secs = build_bare(world().dir / "bare.db");
    world().seconds["bare_insert"] = secs;
    state.SetIterationTime(secs);
  }
}

NoteIndex& built_index(World& w = world()) {
  if (!w.searched) {
    make_world(w);
    fresh_index(w.searched, w.dir / "search.db", w);
    (void)w.searched->sync(VaultNotes(*w.vault));
  }
  return *w.searched;
}

void BM_UnchangedResync(benchmark::State& state) {
  NoteIndex& ix = built_index();
  VaultNotes source(*world().vault);
  // The index was just made: every note is already current, and its stamp says so.
  double best = 1e9;
  bool first = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto n = ix.sync(source);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (first) world().seconds["resync_read"] = secs;
    first = false;
    best = std::min(best, secs);
    benchmark::DoNotOptimize(n);
  }
  world().seconds["resync"] = best;
}

void BM_OneChangedNote(benchmark::State& state) {
  NoteIndex& ix = built_index();
  VaultNotes source(*world().vault);
  const std::string rel = world().paths[17];
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(world().dir / "vault" / rel) << "---\ntags:\n- x\n---\n\nchanged " << round++ << " river garden\n";
    state.ResumeTiming();
    auto r = ix.update_note(source, rel);
    benchmark::DoNotOptimize(r);
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

const std::vector<std::string> ONE_WORD = {"river", "বাংলা", "garden", "নদী", "gard", "কবি"};
const std::vector<std::string> TWO_WORDS = {"river garden", "বাংলা ভাষা", "music science", "নদী আকাশ"};

// Of the many-word vault: words a search is run for, which stand in hundreds to thousands of
// passages (of ranks 0 to 30 in either language), two such words at once, and prefixes; and, apart,
// rare words (ranks 300 and 3,000, in tens of passages), for which the bare MATCH costs less than
// the snippets of the 20 hits that FTS5 makes.
std::vector<std::string> many_word_queries(bool rare) {
  const auto& v = many_words();
  std::vector<std::string> q;
  for (const auto* list : {&v.en, &v.bn}) {
    if (rare) {
      for (std::size_t rank : {300, 3000}) q.push_back((*list)[rank]);
      continue;
    }
    for (std::size_t rank : {0, 3, 10, 30}) q.push_back((*list)[rank]);
    q.push_back((*list)[5] + " " + (*list)[40]);
    q.push_back(std::string(first_chars((*list)[100], 3)));
  }
  return q;
}

void search_bench(benchmark::State& state, const std::vector<std::string>& queries, const std::string& key) {
  NoteIndex& ix = built_index();
  std::vector<double> ms;
  std::size_t k = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto hits = ix.search(queries[k++ % queries.size()], nullptr, 20);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(hits);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  world().seconds[key + "_p50"] = percentile(ms, 0.5) / 1000;
  world().seconds[key + "_p95"] = percentile(ms, 0.95) / 1000;
}

// The bare FTS5 MATCH of a query's terms on `raw` (a database of build_bare), in milliseconds.
double bare_match(sqlite3* raw, const std::string& query) {
  std::string match = fts_query(query_terms(query));
  auto t0 = Clock::now();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT rowid FROM f WHERE f MATCH ?1 ORDER BY bm25(f) LIMIT 50", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, match.data(), int(match.size()), SQLITE_STATIC);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++rows;
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(rows);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

sqlite3* open_bare(World& w) {
  built_index(w);
  if (!fs::exists(w.dir / "bare.db")) build_bare(w.dir / "bare.db", w);
  sqlite3* raw = nullptr;
  sqlite3_open((w.dir / "bare.db").c_str(), &raw);
  return raw;
}

void bare_match_bench(benchmark::State& state, const std::vector<std::string>& queries, const std::string& key) {
  sqlite3* raw = open_bare(world());
  std::vector<double> ms;
  std::size_t k = 0;
  for (auto _ : state) ms.push_back(bare_match(raw, queries[k++ % queries.size()]));
  sqlite3_close(raw);
  state.counters["p50_ms"] = percentile(ms, 0.5);
  world().seconds[key + "_bare_p50"] = percentile(ms, 0.5) / 1000;
}

// On the many-word vault each round runs a query's search and its bare MATCH one right after the
// other (which first alternates), so that both see the same load of the machine.
void many_word_bench(benchmark::State& state, bool rare, const std::string& key) {
  World& w = many_world();
  NoteIndex& ix = built_index(w);
  sqlite3* raw = open_bare(w);
  const auto queries = many_word_queries(rare);
  std::vector<double> ours, bare;
  std::size_t k = 0;
  for (auto _ : state) {
    const std::string& q = queries[k % queries.size()];
    state.PauseTiming();
    if (k % 2) bare.push_back(bare_match(raw, q));
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto hits = ix.search(q, nullptr, 20);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(hits);
    state.PauseTiming();
    if (k % 2 == 0) bare.push_back(bare_match(raw, q));
    state.ResumeTiming();
    ++k;
  }
  sqlite3_close(raw);
  state.counters["p50_ms"] = percentile(ours, 0.5);
  state.counters["p95_ms"] = percentile(ours, 0.95);
  state.counters["bare_p50_ms"] = percentile(bare, 0.5);
  world().seconds[key + "_p50"] = percentile(ours, 0.5) / 1000;
  world().seconds[key + "_bare_p50"] = percentile(bare, 0.5) / 1000;
}

void rg_bench(benchmark::State& state, const std::vector<std::string>& queries, const std::string& key) {
  make_world();
  std::vector<double> ms;
  std::size_t k = 0;
  for (auto _ : state) {
    std::string cmd = "rg -c -i -e '" + query_terms(queries[k++ % queries.size()])[0] + "' '" +
                      (world().dir / "vault").string() + "' > /dev/null 2>&1";
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(rc);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  world().seconds[key + "_rg_p50"] = percentile(ms, 0.5) / 1000;
}

BENCHMARK(BM_FirstIndex)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFts5Insert)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restart)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedResync)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneChangedNote)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_bench, one_word, ONE_WORD, std::string("one"))->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare_match_bench, one_word, ONE_WORD, std::string("one"))->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rg_bench, one_word, ONE_WORD, std::string("one"))->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_bench, two_words, TWO_WORDS, std::string("two"))->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare_match_bench, two_words, TWO_WORDS, std::string("two"))->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rg_bench, two_words, TWO_WORDS, std::string("two"))->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(many_word_bench, frequent, false, std::string("many"))->Iterations(600)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(many_word_bench, rare, true, std::string("rare"))->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& s = world().seconds;
  auto ratio = [&](const char* what, const std::string& a, const std::string& b, const char* goal) {
    if (s.count(a) && s.count(b) && s[b] > 0)
      std::printf("%-44s %8.3f  (%.4f s / %.4f s)  goal %s\n", what, s[a] / s[b], s[a], s[b], goal);
  };
  std::printf("\nratios at %d notes, %zu passages (the many-word vault: %zu)\n", note_count(), world().passages.size(),
              many_world().passages.size());
  ratio("first index / bare FTS5 bulk insert", "first", "bare_beside", "<= 1.15");
  if (s.count("first_ratio_median"))
    std::printf("%-44s %8.3f  goal <= 1.15\n", "  (the median of the rounds' own ratios)", s["first_ratio_median"]);
  ratio("  (vs the peer with the index's FTS5 setting)", "first", "bare_same_settings", "-");
  if (s.count("first_same_ratio_median"))
    std::printf("%-44s %8.3f  goal -\n", "  (the median of its rounds' ratios)", s["first_same_ratio_median"]);
  ratio("restart's sync of the unchanged vault / first", "restart", "first", "<= 0.05");
  ratio("unchanged re-sync / first index", "resync", "first", "<= 0.05");
  ratio("  (its first run, reading every note)", "resync_read", "first", "-");
  ratio("search p50, one word / bare MATCH p50", "one_p50", "one_bare_p50", "<= 2");
  ratio("search p50, two words / bare MATCH p50", "two_p50", "two_bare_p50", "<= 2");
  ratio("search p50, many-word vault / bare MATCH p50", "many_p50", "many_bare_p50", "<= 1.3");
  ratio("  (its rare words)", "rare_p50", "rare_bare_p50", "-");
  ratio("search p50, one word / rg -c p50", "one_p50", "one_rg_p50", "-");
  ratio("search p50, two words / rg -c p50", "two_p50", "two_rg_p50", "-");
  ratio("search p95 / p50, one word", "one_p95", "one_p50", "-");
  for (World* w : {&world(), &many_world()}) {
    w->searched.reset();
    if (!w->dir.empty() && !std::getenv("KEEPX")) fs::remove_all(w->dir);
  }
  return 0;
}
