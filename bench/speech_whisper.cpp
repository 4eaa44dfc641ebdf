// Local transcription of a minute of espeak-ng speech with the build's tiny whisper model through
// transcribe_local, against the whisper command-line program of the root with the same model,
// file and parameters when it is installed (whisper-cli, from whisper.cpp-tools). Prints the
// ratio of the two times (goal: at most 1.1). Paths: the build's speech-fixtures folder beside
// bin/, or the arguments --model=PATH --wav=PATH.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zq/speech/audio.h"
#include "zq/speech/whisper.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zq::speech;

fs::path model_path, wav_path;
double ours_seconds = 0, peer_seconds = 0;

void BM_TranscribeLocalMinute(benchmark::State& state) {
  std::ifstream in(wav_path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto wav = parse_wav(bytes);
  auto model = load_whisper_model(model_path);
  if (!wav || !model) {
    state.SkipWithError("the tiny model or the minute of speech is missing; build the speech fixtures first");
    return;
  }
  ModelList models = {{Language::Bengali, *model}};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = transcribe_local(models, wav->samples);
    ours_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_TranscribeLocalMinute)->Iterations(3)->Unit(benchmark::kMillisecond);

// The peer: the same decoding parameters as run_whisper (greedy, one candidate, the language,
// the threads, no context, no timestamps, single segment, blank suppressed).
void BM_WhisperCliMinute(benchmark::State& state) {
  std::string threads = std::to_string(whisper_threads());
  std::vector<std::string> args = {"whisper-cli", "-m", model_path.string(), "-f", wav_path.string(), "-l", "bn",
                                   "-t", threads, "-bo", "1", "-nt", "-mc", "0", "-np", "-ng"};
  for (auto _ : state) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      state.SkipWithError("whisper-cli is not installed (Debian package whisper.cpp-tools)");
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(pid, &status, 0);
    peer_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("whisper-cli failed on the tiny model");
      peer_seconds = 0;
      return;
    }
  }
}
BENCHMARK(BM_WhisperCliMinute)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  fs::path fixtures = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "speech-fixtures";
  model_path = fixtures / "tiny-whisper.bin";
  wav_path = fixtures / "speech-60s.wav";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--model=")) {
      model_path = a.substr(8);
    } else if (a.starts_with("--wav=")) {
      wav_path = a.substr(6);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ours_seconds > 0 && peer_seconds > 0)
    std::printf("transcribe_local / whisper-cli: %.3f (goal <= 1.1)\n", ours_seconds / peer_seconds);
  return 0;
}
