// encode_mp3 of ten minutes of 22050 Hz sound against the lame program with the same settings
// (44100 Hz mono CBR 96 kbit/s from the same doubled 16-bit signal). Prints the time ratio; the
// goal is at most 1.1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zq/voice/mp3.h"

namespace {
namespace fs = std::filesystem;

// The process id in the name keeps two simultaneous runs from overwriting each other's in.raw and
// mp3 files.
const fs::path DIR = fs::temp_directory_path() / ("zarni-bench-mp3-" + std::to_string(::getpid()));
// Seconds of the latest iteration, since each pass overwrites the value, so the ratio compares one
// run with one run and not two means.
double g_ours = 0, g_lame = 0;

// The two sines peak at 0.3 + 0.1 = 0.4 at most, well inside full scale, so no sample clips.
std::vector<float> ten_minutes() {
  std::vector<float> s(22050 * 600);
  // The largest index, 13,229,999, is below 2^24 = 16,777,216, so float(i) is still exact.
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = 0.3f * std::sin(float(i) * 0.0627f) + 0.1f * std::sin(float(i) * 0.301f);
  return s;
}

void BM_EncodeMp3(benchmark::State& state) {
  const auto samples = ten_minutes();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!zq::voice::encode_mp3(samples, 22050, DIR / "ours.mp3")) state.SkipWithError("encode failed");
    g_ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
}

void BM_LameProgram(benchmark::State& state) {
  const auto pcm = zq::voice::double_rate_pcm(ten_minutes());
  {
    // The inner block closes the stream, which flushes the samples to disk before lame opens the
    // file.
    std::ofstream raw(DIR / "in.raw", std::ios::binary);
    raw.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
  }
  const std::string cmd = "lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m m -b 96 --cbr '" +
                          (DIR / "in.raw").string() + "' '" + (DIR / "lame.mp3").string() + "'";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // This time includes starting the shell and the program, and reading the raw file.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("lame failed");
    g_lame = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
}

BENCHMARK(BM_EncodeMp3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LameProgram)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  fs::create_directories(DIR);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // g_lame stays 0 when a filter leaves its benchmark out, and then there is nothing to divide by.
  if (g_lame > 0) std::printf("encode_mp3 / lame: %.2f (goal <= 1.10)\n", g_ours / g_lame);
  std::error_code ec;
  fs::remove_all(DIR, ec);
}
