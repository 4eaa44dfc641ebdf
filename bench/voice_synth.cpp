// synthesize on the stand-in Bengali voice (fixtures/voice, written by the build) against bare
// Run calls of a session on the same model with the same inputs. Prints the ratio; the goal is
// that the engine adds at most 10%.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "zq/ml/runtime.h"
#include "zq/voice/bengali.h"
#include "zq/voice/voice.h"

namespace {
namespace fs = std::filesystem;

// Finds the voice from the program's own place, so the working directory does not matter: /b/bin/x
// gives /b/fixtures/voice. readlink writes no terminating zero, hence the string built from n. If
// the link cannot be read, "bin/x" leads to the relative path fixtures/voice.
fs::path fixtures() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  fs::path exe = n > 0 ? fs::path(std::string(buf, std::size_t(n))) : fs::path("bin/x");
  return exe.parent_path().parent_path() / "fixtures/voice";
}

const std::string TEXT = "আমাদের গ্রামের নদীর ধারে একটি স্কুল তৈরি হয়েছিল। সেখানে অনেক ছাত্র পড়ত।";
// Mean seconds per iteration. The library may call a benchmark several times while it looks for an
// iteration count, and the last call's mean is the one that stays.
double g_engine = 0, g_bare = 0;

void BM_Synthesize(benchmark::State& state) {
  const fs::path f = fixtures();
  if (!zq::voice::synthesize({f / "bn", f / "en"}, TEXT, 0)) state.SkipWithError("no voice");  // loads it once
  // The clock starts after the call above, so loading the voice is not part of the mean.
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto s = zq::voice::synthesize({f / "bn", f / "en"}, TEXT, 0);
    if (!s) state.SkipWithError("synthesis failed");
    benchmark::DoNotOptimize(s->data());
  }
  g_engine = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
}

// Reading the tokens, applying the text rules and opening the session all come before the clock
// starts. What is timed is wrapping the inputs as tensors and calling Run, while BM_Synthesize
// times the whole of synthesize.
void BM_BareRun(benchmark::State& state) {
  const fs::path f = fixtures();
  std::ifstream tf(f / "bn" / "tokens.txt", std::ios::binary);
  const auto tokens = zq::voice::read_tokens(std::string(std::istreambuf_iterator<char>(tf), {}));
  auto ids = zq::voice::bengali_token_ids(zq::voice::normalise_bengali(TEXT), tokens, tokens.at("<BLNK>"));
  auto env = zq::ml::runtime_environment();
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(4);
  auto session = zq::ml::open_session(**env, f / "bn" / "model.onnx", o);
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const char* in[] = {"input", "input_lengths", "scales"};
  const char* out[] = {"output"};
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::int64_t len = std::int64_t(ids.size());
    float scales[3] = {0.667f, 1.0f, 0.8f};
    const std::int64_t shape[2] = {1, len}, one[1] = {1}, three[1] = {3};
    // These tensors use the given buffers without copying them, so ids, len and scales must stay
    // alive and unchanged until Run returns. With 90 ids the shapes are {1, 90}, {1} and {3}.
    Ort::Value v[3] = {Ort::Value::CreateTensor<std::int64_t>(mem, ids.data(), ids.size(), shape, 2),
                       Ort::Value::CreateTensor<std::int64_t>(mem, &len, 1, one, 1),
                       Ort::Value::CreateTensor<float>(mem, scales, 3, three, 1)};
    // Values are matched to names by position, so v must keep the order of in.
    auto r = (*session)->Run(Ort::RunOptions{nullptr}, in, v, 3, out, 1);
    benchmark::DoNotOptimize(r[0].GetTensorData<float>());
  }
  g_bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
}

BENCHMARK(BM_Synthesize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRun)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // g_bare is still 0 when BM_BareRun was filtered out or returned early without a session.
  if (g_bare > 0) std::printf("synthesize / bare Run: %.2f (goal <= 1.10)\n", g_engine / g_bare);
}
