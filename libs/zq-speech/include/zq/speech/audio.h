// The audio front end of speech input: capture from the default input (or, in loopback, from
// the default output's monitor) on PulseAudio as mono float chunks at the device's own rate, the
// conversion to 16 kHz (libswresample), the utterance segmenter over 480-sample (30 ms) frames, and
// the reader of 16-bit PCM WAV files.
// Invariants: the capture callback only converts, down-mixes and enqueues; dropping the
// CaptureStream stops it and releases the queue's sending side; a failed open leaves nothing
// running and drops the sender, so a waiting receiver sees the queue closed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/speech/channel.h"

struct SwrContext;

namespace zq::speech {

inline constexpr std::size_t FRAME = 480;               // 30 ms at 16 kHz
inline constexpr float VOICE_THRESHOLD = 0.008f;        // rms above which a frame is voiced
inline constexpr std::size_t PREROLL_FRAMES = 10;       // 300 ms kept before speech
inline constexpr std::size_t QUIET_END_FRAMES = 23;     // 690 ms of quiet ends an utterance
inline constexpr std::size_t MAX_UTTERANCE = 224000;    // samples; whole frames make 224160

using Chunk = std::vector<float>;
using ChunkSender = Sender<Chunk>;
using ChunkReceiver = Receiver<Chunk>;

// The running device stream. Capture stops and the sender is released when it is dropped.
class CaptureStream {
 public:
  struct Impl;
  explicit CaptureStream(std::unique_ptr<Impl> impl);
  CaptureStream(CaptureStream&&) noexcept;
  CaptureStream& operator=(CaptureStream&&) noexcept;
  ~CaptureStream();
  std::uint32_t rate() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The default input device: "err.dictation.no_mic" when there is none, else "err.dictation.mic"
// {reason}.
Result<CaptureStream> open_microphone(ChunkSender sender);
// The default output device's sound: "err.record.no_system", else "err.record.system" {reason}.
Result<CaptureStream> open_system_audio(ChunkSender sender);

AppError capture_error(std::string_view key, std::string failure);

// Sample formats as the capture names them; only I16, I32, U16 and F32 are taken.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };
std::string_view sample_format_name(SampleFormat f);
bool sample_format_supported(SampleFormat f);
// One device buffer (native byte order) of a supported format as floats.
std::vector<float> convert_samples(SampleFormat f, std::span<const std::byte> bytes);

std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels);

// Mono float samples at a source's rate brought to 16 kHz by libswresample (FFmpeg, opened on
// first need), chunk by chunk; at 16 kHz (and as default-made) the samples pass as they are.
// `finish` gives back what the resampler still holds once the source has ended.
class Resampler16k {
 public:
  Resampler16k() = default;
  // `key` is the error answered (with the reason) when FFmpeg cannot be opened.
  static Result<Resampler16k> open(std::uint32_t rate, std::string_view key);
  std::vector<float> push(std::span<const float> chunk);
  std::vector<float> finish();

 private:
  struct SwrFree {
    void operator()(SwrContext* s) const;
  };
  std::vector<float> convert(const float* in, std::size_t count);
  std::uint32_t rate_ = 16000;
  std::unique_ptr<SwrContext, SwrFree> swr_;
};

struct Utterance {
  std::uint64_t start = 0;  // first sample's index in the 16 kHz stream
  std::vector<float> samples;
};

class SpeechSegmenter {
 public:
  std::vector<Utterance> push(std::span<const float> samples);
  std::optional<Utterance> flush();

  // For the listener's level: an utterance is being collected, and its run of quiet frames.
  bool in_speech() const { return in_speech_; }
  std::size_t quiet_frames() const { return quiet_; }
  std::size_t preroll_frames() const { return preroll_.size(); }

 private:
  std::vector<float> pending_;
  std::deque<std::vector<float>> preroll_;
  std::vector<float> current_;
  std::size_t voiced_ = 0;
  std::size_t quiet_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t start_ = 0;
  bool in_speech_ = false;
};

// The root mean square of a block in 32-bit float.
float block_rms(std::span<const float> block);

struct WavAudio {
  std::vector<float> samples;  // mono
  std::uint32_t rate = 16000;
};
// A 16-bit PCM WAV file; none for anything else.
std::optional<WavAudio> parse_wav(std::string_view bytes);

}  // namespace zq::speech
