// Cost of the fused note search (words and meaning) against the search by words alone, on a
// search database of 10,000 notes whose passages carry 384-component vectors, as the real
// embedding model gives them. The query's own embedding is not part of the measure (a fixed
// vector stands in for it): the meaning side's cost is reading and scoring every stored vector.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>

#include "zq/index/note_index.h"
#include "zq/index/sqlite.h"

namespace {

namespace fs = std::filesystem;
// Measures what the meaning side adds to a note search. A shared Corpus, built on first use,
// indexes generated notes and then writes a random vector for each stored passage straight into
// the database, so no embedding model runs. The three benchmarks search it by words, search it
// with the fixed query vector, and scan the vectors by hand. RatioReporter keeps their times for
// the line that `main` prints at the end.
constexpr int NOTES = 10000;
constexpr std::size_t DIM = 384;

// Normally distributed components give directions spread evenly over the sphere, and unit length
// makes a dot product equal the cosine.
std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(DIM);
  for (auto& x : v) x = d(rng);
  zq::index::unit_length(v);
  return v;
}

// Gives the same vector whatever is asked. The model name has to equal the one written to the
// embeddings table below, where vectors are kept by model.
class FixedQuery : public zq::EmbedderOps {
 public:
  explicit FixedQuery(std::vector<float> v) : v_(std::move(v)) {}
  std::string_view model_name() const override { return "multilingual-e5-small"; }
  std::expected<std::vector<zq::Vector>, std::string> embed_passages(const std::vector<std::string>&) override {
    return std::unexpected(std::string("not used"));
  }
  std::expected<zq::Vector, std::string> embed_query(std::string_view) override { return v_; }

 private:
  std::vector<float> v_;
};

struct Corpus {
  fs::path dir;
  std::unique_ptr<zq::index::NoteIndex> index;
  std::unique_ptr<FixedQuery> query;

  Corpus() {
    dir = fs::temp_directory_path() / ("zq-bench-fused-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    index = zq::index::NoteIndex::open(dir / "index.db", "/vault").value();
    const char* words[] = {"river", "mountain", "garden", "music", "ocean", "notes", "search", "meaning", "passage",
                           "নদী", "পাহাড়", "বাগান", "গান", "সমুদ্র", "নোট", "খোঁজা", "অর্থ", "লেখা", "বই", "শব্দ"};
    std::mt19937 rng(7);
    for (int i = 0; i < NOTES; ++i) {
      std::string body;
      // Every twelfth word (k = 11, 23, 35, 47, 59) ends a paragraph, giving five paragraphs of 12
      // words.
      for (int k = 0; k < 60; ++k) body += std::string(words[rng() % 20]) + (k % 12 == 11 ? ".\n\n" : " ");
      (void)index->index_content("02-notes/n" + std::to_string(i) + ".md", {{}, body});
    }
    // Held from here to the end of the constructor because the statements below use the index's
    // connection directly. One transaction spares a commit for each vector.
    auto lock = index->lock();
    (void)zq::index::exec(index->db(), "BEGIN");
    auto ids = zq::index::Stmt::prepare(index->db(), "SELECT id FROM chunks").value();
    std::vector<std::int64_t> chunks;
    while (ids.step().value()) chunks.push_back(ids.i64(0));
    auto insert =
        zq::index::Stmt::prepare(index->db(), "INSERT INTO embeddings(chunk_id, model, vec) VALUES (?1, ?2, ?3)").value();
    for (auto c : chunks) {
      // Named so that the bytes outlive `run`, as the binding gets only a pointer and a size.
      const std::string blob = zq::index::vector_to_blob(random_unit(rng));
      insert.reset();
      (void)insert.bind(1, c).bind(2, std::string_view("multilingual-e5-small")).bind_blob(3, blob.data(), blob.size()).run();
    }
    (void)zq::index::exec(index->db(), "COMMIT");
    query = std::make_unique<FixedQuery>(random_unit(rng));
  }
  ~Corpus() { fs::remove_all(dir); }
};

// The benchmarks call this before their loops, so building the corpus is not timed.
Corpus& corpus() {
  static Corpus c;
  return c;
}

// Despite the names these hold milliseconds: GetAdjustedRealTime reports in the benchmark's own
// unit, set to kMillisecond below. Zero means not run.
double keyword_ns = 0, fused_ns = 0, bare_ns = 0;

void BM_KeywordOnly(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(c.index->search("river garden", nullptr, 20));
}

void BM_Fused(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(c.index->search("river garden", c.query.get(), 20));
  state.counters["passages"] = static_cast<double>(c.index->counts("multilingual-e5-small").value().passages);
}

// The meaning side done bare: read every stored vector and take its dot product with the query,
// decoding the floats with one copy each (the host is little-endian), no sort, no window.
void BM_BareVectorScan(benchmark::State& state) {
  auto& c = corpus();
  const auto q = c.query->embed_query("").value();
  for (auto _ : state) {
    auto lock = c.index->lock();
    auto st = zq::index::Stmt::prepare(c.index->db(), "SELECT chunk_id, vec FROM embeddings WHERE model = ?1").value();
    st.bind(1, std::string_view("multilingual-e5-small"));
    // Below the lowest possible cosine, -1, so the first row replaces it.
    float best = -2;
    std::vector<float> v(DIM);
    while (st.step().value()) {
      const auto blob = st.blob(1);
      // A full vector is 384 * 4 = 1,536 bytes; the minimum keeps a longer blob from running past
      // `v`.
      std::memcpy(v.data(), blob.data(), std::min(blob.size(), DIM * 4));
      float sim = 0;
      for (std::size_t k = 0; k < DIM; ++k) sim += q[k] * v[k];
      best = std::max(best, sim);
    }
    benchmark::DoNotOptimize(best);
  }
}

BENCHMARK(BM_KeywordOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareVectorScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fused)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.benchmark_name().starts_with("BM_KeywordOnly")) keyword_ns = r.GetAdjustedRealTime();
      if (r.benchmark_name().starts_with("BM_Fused")) fused_ns = r.GetAdjustedRealTime();
      if (r.benchmark_name().starts_with("BM_BareVectorScan")) bare_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A filter may leave one benchmark out, and its zero would spoil the division. With fused at 12
  // ms and keyword-only at 4 ms, the ratio is 3.00 and the meaning side 8 ms.
  if (keyword_ns > 0 && fused_ns > 0)
    std::printf("fused search: %.2f ms, keyword-only: %.2f ms, ratio (fused / keyword-only): %.2f; "
                "meaning side %.2f ms against a bare scan of the vectors %.2f ms\n",
                fused_ns, keyword_ns, fused_ns / keyword_ns, fused_ns - keyword_ns, bare_ns);
  return 0;
}
