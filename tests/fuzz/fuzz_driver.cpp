// The seeded fuzz driver: for every target, each input of its corpus (tests/fuzz/corpus/<target>)
// and then a bounded number of inputs made or mutated from a fixed seed, so a run is the same on
// every machine and a fault found once is found again. A broken invariant fails the target's test
// with the input; the input is also written to "fuzz-findings/<target>-<seed>-<n>" in the working
// folder for replay. A crash or an AddressSanitizer report prints the input that caused it first.
//
//   zarni-fuzz                                  the GoogleTest run (ctest runs it)
//   ZARNI_FUZZ_ITERATIONS=200000 zarni-fuzz     a longer run (default: 1500 per seed and target)
//   ZARNI_FUZZ_SEED=42 zarni-fuzz               other seeds than the fixed ones
//   zarni-fuzz --replay TARGET FILE...          runs the files as inputs of one target
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "fuzz_targets.h"

namespace fs = std::filesystem;
using zq::fuzz::Rng;
using zq::fuzz::Target;

namespace {

// The input being run, for the crash report (read only by the signal and death handlers).
const Target* current_target = nullptr;
const std::string* current_input = nullptr;

void report_current() {
  if (!current_target || !current_input) return;
  const std::string line = "\nzarni-fuzz: crashed in target " + std::string(current_target->name) + " on input " +
                           zq::fuzz::escaped(*current_input, 2000) + "\n";
  if (::write(2, line.data(), line.size()) < 0) { /* nothing more to do in a dying process */ }
  std::error_code ec;
  fs::create_directories("fuzz-findings", ec);
  std::ofstream("fuzz-findings/" + std::string(current_target->name) + "-crash", std::ios::binary) << *current_input;
}

void on_signal(int sig) {
  report_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::size_t iterations() {
  const char* v = std::getenv("ZARNI_FUZZ_ITERATIONS");
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? std::size_t(n) : 1500;
}

std::vector<std::uint64_t> seeds() {
  if (const char* v = std::getenv("ZARNI_FUZZ_SEED"); v && *v) return {std::strtoull(v, nullptr, 10)};
  return {1, 2, 3};
}

std::vector<std::string> corpus(const Target& t) {
  std::vector<std::string> out;
  const fs::path dir = fs::path(ZARNI_FUZZ_CORPUS) / std::string(t.name);
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  std::sort(files.begin(), files.end());  // the same order everywhere
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out.push_back(s.str());
  }
  return out;
}

// Runs one input; on a broken invariant keeps the input and answers the message.
std::optional<std::string> run_one(const Target& t, const std::string& input, const std::string& label) {
  current_target = &t;
  current_input = &input;
  auto fault = t.run(input);
  current_input = nullptr;
  if (!fault) return std::nullopt;
  std::error_code ec;
  fs::create_directories("fuzz-findings", ec);
  const std::string file = "fuzz-findings/" + std::string(t.name) + "-" + label;
  std::ofstream(file, std::ios::binary) << input;
  return *fault + "\n  input " + zq::fuzz::escaped(input) + "\n  kept in " + file;
}

class Fuzz : public testing::TestWithParam<const Target*> {};

TEST_P(Fuzz, CorpusAndSeededInputsKeepTheInvariants) {
  const Target& t = *GetParam();
  const auto seeds_in = corpus(t);
  EXPECT_FALSE(seeds_in.empty()) << "no corpus for " << t.name;
  int faults = 0;
  for (std::size_t k = 0; k < seeds_in.size(); ++k)
    if (auto f = run_one(t, seeds_in[k], "corpus-" + std::to_string(k)); f && ++faults <= 5)
      ADD_FAILURE() << t.name << " (corpus " << k << "): " << *f;
  for (std::uint64_t seed : seeds()) {
    Rng rng(seed);
    std::vector<std::string> pool = seeds_in;
    for (std::size_t n = 0, total = iterations(); n < total && faults <= 5; ++n) {
      std::string input;
      if (pool.empty() || rng() % 3 == 0) {
        input = t.generate(rng);
        if (input.size() > t.max_size) input.resize(t.max_size);
      } else {
        const std::string& base = pool[rng() % pool.size()];
        const std::string& other = pool[rng() % pool.size()];
        input = zq::fuzz::mutate(base, t, other, rng);
      }
      if (auto f = run_one(t, input, std::to_string(seed) + "-" + std::to_string(n)); f && ++faults <= 5)
        ADD_FAILURE() << t.name << " (seed " << seed << ", input " << n << "): " << *f;
      if (pool.size() < 256 && rng() % 8 == 0) pool.push_back(std::move(input));  // mutate the mutants too
    }
  }
  EXPECT_EQ(faults, 0) << t.name;
}

std::vector<const Target*> all_targets() {
  std::vector<const Target*> v;
  for (const auto& t : zq::fuzz::targets()) v.push_back(&t);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Targets, Fuzz, testing::ValuesIn(all_targets()),
                         [](const testing::TestParamInfo<const Target*>& i) { return std::string(i.param->name); });

int replay(int argc, char** argv) {
  const Target* t = zq::fuzz::find_target(argv[2]);
  if (!t) {
    std::fprintf(stderr, "no target %s\n", argv[2]);
    return 2;
  }
  int bad = 0;
  for (int k = 3; k < argc; ++k) {
    std::ifstream in(argv[k], std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string input = s.str();
    current_target = t;
    current_input = &input;
    auto f = t->run(input);
    std::printf("%s: %s\n", argv[k], f ? f->c_str() : "ok");
    bad += f ? 1 : 0;
  }
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGSEGV, on_signal);
  std::signal(SIGABRT, on_signal);
  std::signal(SIGBUS, on_signal);
  std::signal(SIGFPE, on_signal);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(report_current);
#endif
  if (argc >= 3 && std::strcmp(argv[1], "--replay") == 0) return replay(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
