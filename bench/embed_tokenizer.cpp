// Tokenizer speed: texts per second of our tokenizer.json reader on 10,000 mixed Bengali and
// English passages, against SentencePiece's own spm_encode on the same texts with the same tiny
// model (its time includes starting the program and loading the model once). Also counts the
// texts on which both give the same ids. Prints the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "zq/ml/tokenizer.h"
#include "zq/base/json.h"

namespace {

namespace fs = std::filesystem;

// Compares in-process tokenizing with the spm_encode program on the same generated texts.
// `fixtures` finds the data from the running program's own location, in fixtures/embed beside the
// folder that holds it, so the working directory does not matter. `texts` builds the passages once
// and both benchmarks share them; RatioReporter keeps their rates, and `main` prints the ratio if
// both ran.
fs::path fixtures() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "fixtures" / "embed";
}

// Builds 10,000 texts of 3 to 12 corpus lines, with a made word after about one line in four. The
// corpus needs at least one non-empty line, because its line count is used as a divisor.
std::vector<std::string> passages() {
  std::ifstream in(fixtures() / "corpus.txt");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  const char* made[] = {"zarnification", "বহুমাত্রিক", "überlong", "বিশ্ববিদ্যালয়ের", "2025-12-21", "e-mail", "ক্ষমতায়ন"};
  std::uint64_t seed = 42;
  // A linear congruential generator, wrapping at 64 bits. The shift keeps the upper 31 bits, since
  // the low bits of such a generator repeat in short cycles.
  auto next = [&] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  std::vector<std::string> out;
  for (int i = 0; i < 10000; ++i) {
    std::string p;
    const int n = 3 + static_cast<int>(next() % 10);
    for (int k = 0; k < n; ++k) {
      p += lines[next() % lines.size()];
      if (next() % 4 == 0) p += std::string(" ") + made[next() % 7];
      p += ' ';
    }
    p.pop_back();
    out.push_back(std::move(p));
  }
  return out;
}

const std::vector<std::string>& texts() {
  static const auto t = passages();
  return t;
}

double ours_per_second = 0, spm_per_second = 0;

void BM_Tokenizer(benchmark::State& state) {
  auto tok = zq::ml::Tokenizer::from_file(fixtures() / "model" / "tokenizer.json");
  if (!tok) {
    state.SkipWithError(tok.error().c_str());
    return;
  }
  // Fetched before the loop so that generating the texts is not timed; loading the tokenizer stays
  // outside too.
  const auto& t = texts();
  for (auto _ : state) {
    for (const auto& s : t) benchmark::DoNotOptimize(tok->encode(s, false));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.size()));
}

void BM_SpmEncode(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zq-bench-spm-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // The enclosing block closes the file, and so flushes it, before the command reads it.
    std::ofstream out(dir / "in.txt");
    for (const auto& s : texts()) out << s << '\n';
  }
  const std::string cmd = "spm_encode --model=" + (fixtures() / "spm" / "tiny.model").string() +
                          " --output_format=id < " + (dir / "in.txt").string() + " > " + (dir / "out.txt").string();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("spm_encode failed");
      break;
    }
    // The rate is worked out from this measured wall time, as the work is done in another process.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts().size()));

  // How many texts give the same ids both ways.
  auto tok = zq::ml::Tokenizer::from_file(fixtures() / "model" / "tokenizer.json");
  std::ifstream in(dir / "out.txt");
  std::size_t same = 0, k = 0;
  // Output line k belongs to text k, which holds because the texts contain no line breaks. If the
  // tokenizer did not load, the count stays 0.
  for (std::string line; tok && std::getline(in, line) && k < texts().size(); ++k) {
    std::istringstream ids(line);
    std::vector<std::int64_t> want;
    for (std::int64_t v; ids >> v;) want.push_back(v);
    // Adds 1 only when both id lists agree in length, order and values.
    same += tok->encode(texts()[k], false)->ids == want;
  }
  state.counters["same_ids"] = static_cast<double>(same);
  fs::remove_all(dir);
}

BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SpmEncode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Keeps the items-per-second rate of each run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // This counter comes from SetItemsProcessed; a run without it is passed over and leaves its
      // rate unchanged.
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      if (r.benchmark_name().starts_with("BM_Tokenizer")) ours_per_second = it->second;
      if (r.benchmark_name().starts_with("BM_SpmEncode")) spm_per_second = it->second;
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
  // Nothing is printed when either rate is still 0, which also avoids dividing by zero.
  if (ours_per_second > 0 && spm_per_second > 0)
    std::printf("tokenizer: %.0f texts/s, spm_encode: %.0f texts/s, ratio (ours / spm_encode): %.2f\n", ours_per_second,
                spm_per_second, ours_per_second / spm_per_second);
  return 0;
}
