// The note search with a query of one word typed many times, beside the word typed once, on an
// index of 3,000 generated notes (ZARNI_BENCH_NOTES=N for another size). Goal: a query of 500
// repeated words (and one of 500 distinct words, which the term bound cuts) answers within the
// time of the one-word query, and a query of 200,000 characters (cut to MAX_QUERY_CHARS) within the same. The
// ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "zq/index/note_index.h"

namespace fs = std::filesystem;
using namespace zq::index;

namespace {

const char* WORDS[] = {"bee", "bear", "book", "bridge", "bread", "blue", "river", "garden", "market", "morning",
                       "বাংলা", "বই", "বন্ধু", "বৃষ্টি", "নদী", "গান", "আকাশ", "letter", "window", "paper"};

struct World {
  fs::path dir;
  std::unique_ptr<NoteIndex> index;
  std::map<std::string, double> seconds;
};

World& world() {
  static World w = [] {
    World w;
    w.dir = fs::temp_directory_path() / ("zarni-bench-search-" + std::to_string(::getpid()));
    fs::remove_all(w.dir);
    fs::create_directories(w.dir);
    const char* v = std::getenv("ZARNI_BENCH_NOTES");
    const int notes = v && std::atoi(v) > 0 ? std::atoi(v) : 3000;
    w.index = std::move(*NoteIndex::open(w.dir / "index.db", w.dir / "vault"));
    std::mt19937 rng(11);
    for (int n = 0; n < notes; ++n) {
      std::string body = "# Part\n\n";
      for (int k = 0; k < 200; ++k) {
        body += WORDS[rng() % std::size(WORDS)];
        body += k % 17 == 16 ? ".\n\n" : " ";
      }
      (void)w.index->index_content("02-notes/n" + std::to_string(n) + ".md", {{"tag"}, body});
    }
    return w;
  }();
  return w;
}

std::string repeated(const std::string& word, int times) {
  std::string q;
  for (int k = 0; k < times; ++k) q += word + " ";
  return q;
}

std::string distinct(int count) {
  std::string q;
  for (int k = 0; k < count; ++k) q += "b" + std::to_string(k) + " ";
  return q;
}

void search_bench(benchmark::State& state, const std::string& name, const std::string& query) {
  auto& w = world();
  std::size_t hits = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = w.index->search(query, nullptr, 20);
    if (!r) state.SkipWithError(r.error().fmt_in(true).c_str());
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(hits);
  }
  w.seconds[name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                    double(state.iterations());
  state.counters["hits"] = double(hits);
}

BENCHMARK_CAPTURE(search_bench, one_word, std::string("one_word"), std::string("b"))
    ->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_bench, word_500_times, std::string("word_500_times"), repeated("b", 500))
    ->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_bench, two_words_250_times, std::string("two_words_250_times"), repeated("b বই", 250))
    ->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_bench, distinct_500_words, std::string("distinct_500_words"), distinct(500))
    ->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search_bench, long_word, std::string("long_word"), std::string(200'000, 'b') + " b")
    ->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& w = world();
  const double one = w.seconds["one_word"];
  if (one > 0)
    for (const char* k : {"word_500_times", "two_words_250_times", "distinct_500_words", "long_word"})
      if (w.seconds.contains(k)) std::printf("%-22s %.2f times the one-word query (goal: at most 1.5)\n", k, w.seconds[k] / one);
  benchmark::Shutdown();
  fs::remove_all(w.dir);
  return 0;
}
