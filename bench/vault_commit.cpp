// One save and checkpoint commit in a 10,000-note vault, against the same change made with the
// git command line (`git add FILE && git commit`) on the same vault. Prints the ratio of the two
// mean times (below 1: the vault is faster). The git command line reads no user or system
// configuration here, like the program itself.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "zq/base/json.h"
#include "zq/vault/vault.h"

namespace fs = std::filesystem;

namespace {

constexpr int NOTES = 10000;
constexpr int FOLDERS = 100;

fs::path g_root;
// Optional because the vault can be opened only once g_root is known, and so that main can close
// it before deleting the folder.
std::optional<zq::Vault> g_vault;
// Mean seconds per iteration, filled in by MeanReporter; zero means no usable run.
double g_vault_seconds = 0, g_git_seconds = 0;

// Spreads the notes evenly, 100 to a folder: 7919 becomes "02-notes/f19/note 7919.md". The space
// in the name is why the git commands quote the path.
std::string note_rel(int i) { return "02-notes/f" + std::to_string(i % FOLDERS) + "/note " + std::to_string(i) + ".md"; }

void make_vault() {
  std::mt19937_64 rng{std::random_device{}()};
  g_root = fs::temp_directory_path() / ("zarni-bench-vault-" + std::to_string(rng()));
  auto v = zq::Vault::open(g_root);
  if (!v) std::abort();
  g_vault.emplace(*v);
  std::string filler;
  for (int k = 0; k < 40; ++k) filler += "A line of the note's body, much like what people write. ";
  // fopen creates no folders, so they must exist before the notes are written.
  for (int f = 0; f < FOLDERS; ++f) fs::create_directories(g_root / "02-notes" / ("f" + std::to_string(f)));
  for (int i = 0; i < NOTES; ++i) {
    std::string text = "---\ntitle: note " + std::to_string(i) + "\ncreated: 2024-01-01T00:00:00+00:00\n---\n\n" +
                       "Note " + std::to_string(i) + "\n" + filler + "\n";
    FILE* f = std::fopen((g_root / note_rel(i)).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Commits the whole set before timing starts, so a measured round has only its own note to
  // record.
  if (!g_vault->commit("Edit notes")) std::abort();
}

// With system and global configuration switched off, the author and committer that git needs come
// from these variables.
std::string git_command(const std::string& args) {
  return "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=Zarni GIT_AUTHOR_EMAIL=zarni@localhost "
         "GIT_COMMITTER_NAME=Zarni GIT_COMMITTER_EMAIL=zarni@localhost git -C '" +
         g_root.string() + "' " + args;
}

void BM_VaultSaveAndCheckpoint(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 10000, so the 60 rounds touch different notes in scattered
    // folders: 0, 7919, 5838 and so on.
    std::string path = note_rel((round * 7919) % NOTES);
    // The round number makes the text new, so the commit has a change to record. It is raised
    // here, after the path was computed from it.
    auto saved = g_vault->save_note(path, "vault round " + std::to_string(round++) + "\n", {});
    auto c = g_vault->commit("Edit " + path);
    if (!saved || !c || !*c) state.SkipWithError("save or commit failed");
  }
}

void BM_GitAddAndCommit(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    std::string path = note_rel((round * 104729 + 13) % NOTES);
    std::string text = "---\ntitle: x\n---\n\ngit round " + std::to_string(round++) + "\n";
    if (!zq::write_file_atomic(g_root / path, text)) state.SkipWithError("write failed");
    // The && keeps the commit from running after a failed add. Two git processes are started per
    // round, and both count in the time.
    std::string cmd = git_command("add '" + path + "'") + " && " + git_command("commit -q -m 'Edit " + path + "'");
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("git failed");
  }
}

class MeanReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // A skipped run leaves its mean at zero, and main then prints no ratio.
      if (r.skipped || r.iterations == 0) continue;
      // The accumulated time is in seconds whatever unit the benchmark displays: 0.6 s over 60
      // iterations gives 0.01, printed by main as 10 ms.
      double mean = r.real_accumulated_time / static_cast<double>(r.iterations);
      if (r.benchmark_name().starts_with("BM_Vault")) g_vault_seconds = mean;
      if (r.benchmark_name().starts_with("BM_Git")) g_git_seconds = mean;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_VaultSaveAndCheckpoint)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_GitAddAndCommit)->Unit(benchmark::kMillisecond)->Iterations(60);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  make_vault();
  MeanReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_vault_seconds > 0 && g_git_seconds > 0)
    std::printf("vault save + checkpoint: %.2f ms, git add + commit: %.2f ms, ratio vault/git: %.2f (goal: at most 1)\n",
                g_vault_seconds * 1e3, g_git_seconds * 1e3, g_vault_seconds / g_git_seconds);
  // Closes the vault while its folder still exists; as a global it would otherwise outlive the
  // removal below.
  g_vault.reset();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  benchmark::Shutdown();
}
