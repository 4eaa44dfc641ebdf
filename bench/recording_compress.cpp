// The saving of a stopped recording and the decoding of a brought sound file, against the peer
// programs with the same settings, on one hour of 16 kHz mono sound (ZARNI_BENCH_SECONDS
// shortens it):
// - compress_recording to MP3 (CBR 32 kbit/s, 16 kHz mono, no VBR tag) against `lame`;
// - compress_recording to M4A (AAC 96 kbit/s at 48 kHz) against `ffmpeg -ar 48000`, and against
//   `ffmpeg` encoding 48 kHz samples made beforehand by the same resampler (libswresample at its
//   defaults), so that only the encoding is compared;
// - decode_audio_file of the MP3 against `ffmpeg -ar 16000 -ac 1 -f f32le`.
// Prints the time ratios; the goal of each is at most 1.1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "zq/speech/encode.h"

namespace {
namespace fs = std::filesystem;
namespace speech = zq::speech;

const fs::path DIR = fs::temp_directory_path() / ("zarni-bench-rec-" + std::to_string(::getpid()));
double g_mp3 = 0, g_lame = 0, g_m4a = 0, g_ffmpeg_aac = 0, g_ffmpeg_aac48 = 0, g_decode = 0, g_ffmpeg_decode = 0;

std::size_t seconds() {
  const char* s = std::getenv("ZARNI_BENCH_SECONDS");
  long v = s ? std::atol(s) : 0;
  return v > 0 ? std::size_t(v) : 3600;
}

void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(char((v >> (8 * i)) & 0xff));
}

void wav_header(std::ofstream& out, std::uint32_t rate, std::uint32_t data) {
  out << "RIFF";
  put(out, data + 36, 4);
  out << "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  put(out, rate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out << "data";
  put(out, data, 4);
}

// The recorder's layout: a 44-byte header and 16-bit mono samples of speech-like tones.
void write_wav(const fs::path& wav16, std::size_t secs) {
  std::ofstream out(wav16, std::ios::binary);
  wav_header(out, 16000, std::uint32_t(secs * 16000 * 2));
  std::vector<std::int16_t> block(16000);
  std::uint32_t noise = 1;
  for (std::size_t s = 0; s < secs; ++s) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      const float t = float(s * 16000 + i);
      noise = noise * 1664525u + 1013904223u;
      const float v = 0.25f * std::sin(t * 0.0785f) * (0.6f + 0.4f * std::sin(t * 0.0004f)) +
                      0.08f * std::sin(t * 0.311f) + 0.01f * (float(noise >> 8) / float(1 << 24) - 0.5f);
      block[i] = std::int16_t(v * 32767.0f);
    }
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
  }
}

double timed(const std::function<bool()>& run, benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  if (!run()) state.SkipWithError("failed");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

bool compress(const char* out, speech::Compression kind) {
  return bool(speech::compress_recording(DIR / "in.wav", DIR / out, kind, {}));
}

void BM_CompressMp3(benchmark::State& state) {
  for (auto _ : state) g_mp3 = timed([] { return compress("ours.mp3", speech::Compression::Mp3); }, state);
}
void BM_LameProgram(benchmark::State& state) {
  const std::string cmd =
      "lame --quiet -m m -b 32 --cbr -t --resample 16 " + q(DIR / "in.wav") + " " + q(DIR / "lame.mp3");
  for (auto _ : state) g_lame = timed([&] { return shell(cmd); }, state);
}
void BM_CompressM4a(benchmark::State& state) {
  for (auto _ : state) g_m4a = timed([] { return compress("ours.m4a", speech::Compression::Aac); }, state);
}
void BM_FfmpegAac(benchmark::State& state) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + q(DIR / "in.wav") +
                          " -ar 48000 -c:a aac -b:a 96k " + q(DIR / "ffmpeg.m4a");
  for (auto _ : state) g_ffmpeg_aac = timed([&] { return shell(cmd); }, state);
}
// The same encoder settings on 48 kHz samples resampled beforehand, so that the resampling does
// not weigh on the comparison.
void BM_FfmpegAacSameSamples(benchmark::State& state) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + q(DIR / "in48.wav") + " -c:a aac -b:a 96k " +
                          q(DIR / "ffmpeg48.m4a");
  for (auto _ : state) g_ffmpeg_aac48 = timed([&] { return shell(cmd); }, state);
}
void BM_DecodeMp3(benchmark::State& state) {
  for (auto _ : state)
    g_decode = timed(
        [&] {
          auto samples = speech::decode_audio_file(DIR / "ours.mp3");
          if (samples) benchmark::DoNotOptimize(samples->data());
          return bool(samples);
        },
        state);
}
void BM_FfmpegDecode(benchmark::State& state) {
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + q(DIR / "ours.mp3") +
                          " -ar 16000 -ac 1 -f f32le " + q(DIR / "ffmpeg.f32");
  for (auto _ : state) g_ffmpeg_decode = timed([&] { return shell(cmd); }, state);
}

BENCHMARK(BM_CompressMp3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LameProgram)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CompressM4a)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FfmpegAac)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FfmpegAacSameSamples)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FfmpegDecode)->Unit(benchmark::kMillisecond)->Iterations(1);

void ratio(const char* what, double ours, double peer) {
  if (ours > 0 && peer > 0) std::printf("%s: %.2f (goal <= 1.10)\n", what, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  fs::create_directories(DIR);
  write_wav(DIR / "in.wav", seconds());
  if (!shell("ffmpeg -nostdin -loglevel error -y -i " + q(DIR / "in.wav") + " -ar 48000 " + q(DIR / "in48.wav")))
    std::fprintf(stderr, "the 48 kHz samples could not be made\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ratio("compress_recording mp3 / lame", g_mp3, g_lame);
  ratio("compress_recording m4a / ffmpeg", g_m4a, g_ffmpeg_aac);
  ratio("compress_recording m4a / ffmpeg on the same 48 kHz samples", g_m4a, g_ffmpeg_aac48);
  ratio("decode_audio_file / ffmpeg", g_decode, g_ffmpeg_decode);
  std::error_code ec;
  fs::remove_all(DIR, ec);
}
