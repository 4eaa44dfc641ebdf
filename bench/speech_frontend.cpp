// The audio front end over an hour of sound: 48 kHz stereo is down-mixed, converted to 16 kHz and
// cut into utterances, in 10 ms device buffers as the capture delivers them. Prints the time as a
// share of the sound's length (goal: at most 0.2 %).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "zq/speech/audio.h"

namespace {

using namespace zq::speech;

void BM_FrontEndHourOf48kStereo(benchmark::State& state) {
  // One second of sound: 0.6 s of a voice-like tone, then quiet; stereo interleaved.
  std::vector<float> second(48000 * 2);
  for (std::size_t i = 0; i < 48000; ++i) {
    float v = i < 28800 ? 0.3f * std::sin(float(i) * 0.05f) * (1.0f + 0.5f * std::sin(float(i) * 0.001f)) : 0.0f;
    second[2 * i] = v;
    second[2 * i + 1] = 0.9f * v;
  }
  const std::size_t buffer = 480 * 2;  // 10 ms at 48 kHz, two channels
  const int seconds = 3600;
  double share = 0;
  for (auto _ : state) {
    auto r = Resampler16k::open(48000, "err.dictation.mic");
    if (!r) {
      state.SkipWithError("no resampler");
      return;
    }
    SpeechSegmenter seg;
    std::size_t utterances = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < seconds; ++s) {
      for (std::size_t off = 0; off < second.size(); off += buffer) {
        auto mono = downmix_to_mono(std::span<const float>(second).subspan(off, buffer), 2);
        auto s16 = r->push(mono);
        utterances += seg.push(s16).size();
      }
    }
    if (seg.flush()) ++utterances;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    share = elapsed / seconds * 100.0;
    benchmark::DoNotOptimize(utterances);
    state.counters["utterances"] = double(utterances);
  }
  state.counters["share_of_sound_%"] = share;
  std::printf("front end: %.4f %% of the sound's length (goal <= 0.2 %%)\n", share);
}
BENCHMARK(BM_FrontEndHourOf48kStereo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
