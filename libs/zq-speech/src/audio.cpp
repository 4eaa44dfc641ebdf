// Conversion, down-mix, the resampling to 16 kHz, the segmenter and the WAV reader.
#include "zq/speech/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "zq/platform/media_engines.h"

namespace zq::speech {

// Turns raw sound into mono float samples and cuts a live stream into utterances. Format
// conversion, down-mix and loudness are plain functions that keep nothing between calls, so a
// caller can chain them in the order its source needs. Resampler16k and SpeechSegmenter do carry
// state from one push to the next, and their last samples come out only through finish and flush.
// The WAV reader goes its own way from bytes to mono and hands back the header's rate, leaving any
// resampling to its caller.
AppError capture_error(std::string_view key, std::string failure) { return err_reason(key, std::move(failure)); }

// The enum's numeric value is the index, so the names must stand in the enumerators' order.
std::string_view sample_format_name(SampleFormat f) {
  static constexpr std::string_view NAMES[] = {"I8",  "I16", "I24", "I32", "I64",   "U8",     "U16",   "U24",
                                               "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
  return NAMES[std::size_t(f)];
}

// These are the four formats convert_samples has a case for. Change both together, as any other
// format converts to an empty vector there.
bool sample_format_supported(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

// Only whole samples are converted: 7 bytes of I16 give 3 samples and the last byte is dropped.
std::vector<float> convert_samples(SampleFormat f, std::span<const std::byte> bytes) {
  std::vector<float> out;
  // The first argument carries only the type T; its value is unused.
  auto each = [&]<class T>(T, auto convert) {
    std::size_t n = bytes.size() / sizeof(T);
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      T x;
      // The bytes need not be aligned for T, so each sample is copied out instead of read through
      // a cast pointer.
      std::memcpy(&x, bytes.data() + i * sizeof(T), sizeof(T));
      out[i] = convert(x);
    }
  };
  switch (f) {
    case SampleFormat::I16:
      each(std::int16_t{}, [](std::int16_t x) { return float(x) / 32768.0f; });
      break;
    case SampleFormat::I32:
      each(std::int32_t{}, [](std::int32_t x) { return float(double(x) / 2147483648.0); });
      break;
    case SampleFormat::U16:
      // Unsigned samples rest at 32768: 0 becomes -1, 32768 becomes 0 and 65535 just under 1.
      each(std::uint16_t{}, [](std::uint16_t x) { return (float(x) - 32768.0f) / 32768.0f; });
      break;
    case SampleFormat::F32:
      each(float{}, [](float x) { return x; });
      break;
    default:
      break;
  }
  return out;
}

// Averages each frame, so the result stays within the range of its inputs: 1.0 and 0.5 give 0.75.
// An incomplete last frame is dropped, and a channel count of 0 is copied through like mono.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::size_t channels) {
  if (channels <= 1) return {samples.begin(), samples.end()};
  std::size_t frames = samples.size() / channels;
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
    out[i] = sum / float(channels);
  }
  return out;
}

void Resampler16k::SwrFree::operator()(SwrContext* s) const { platform::ffmpeg_table().swr_free(&s); }

// At 16 kHz swr_ stays null, which convert takes as pass-through, and FFmpeg isn't needed at all.
Result<Resampler16k> Resampler16k::open(std::uint32_t rate, std::string_view key) {
  Resampler16k r;
  r.rate_ = rate;
  if (rate == 16000) return r;
  if (auto engine = platform::ffmpeg(); !engine) return std::unexpected(err_reason(key, engine.error()));
  const auto& ff = platform::ffmpeg_table();
  AVChannelLayout mono{};
  ff.av_channel_layout_default(&mono, 1);
  SwrContext* raw = nullptr;
  int rc = ff.swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, 16000, &mono, AV_SAMPLE_FMT_FLT, int(rate), 0,
                                  nullptr);
  // Ownership is taken before rc is tested, so a failing swr_init still frees the context.
  r.swr_.reset(raw);
  if (rc >= 0) rc = ff.swr_init(r.swr_.get());
  if (rc < 0) return std::unexpected(err_reason(key, "the resampler could not be set up (" + std::to_string(rc) + ")"));
  return r;
}

// A null `in` asks for the samples the resampler still holds. With input one call is enough, since
// what doesn't fit stays inside for the next; draining repeats until nothing comes. An error
// yields no samples.
std::vector<float> Resampler16k::convert(const float* in, std::size_t count) {
  if (!swr_) return in ? std::vector<float>(in, in + count) : std::vector<float>{};
  const auto& ff = platform::ffmpeg_table();
  std::vector<float> out;
  const auto* src = reinterpret_cast<const std::uint8_t*>(in);
  for (;;) {
    const std::size_t at = out.size();
    // 4800 samples at 48 kHz need 1600, and the extra 256 leave space for samples held over from
    // earlier calls.
    const int room = int(std::uint64_t(count) * 16000 / rate_) + 256;
    out.resize(at + std::size_t(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const int got = ff.swr_convert(swr_.get(), &dst, room, in ? &src : nullptr, int(count));
    out.resize(at + std::size_t(std::max(got, 0)));
    if (got <= 0 || in) return out;
  }
}

std::vector<float> Resampler16k::push(std::span<const float> chunk) {
  // An empty span may have a null pointer, which convert would take for the request to drain.
  if (chunk.empty()) return {};
  return convert(chunk.data(), chunk.size());
}

std::vector<float> Resampler16k::finish() { return convert(nullptr, 0); }

float block_rms(std::span<const float> block) {
  if (block.empty()) return 0;
  float sum = 0;
  for (float x : block) sum += x * x;
  return std::sqrt(sum / float(block.size()));
}

// Judges whole frames only; a shorter remainder waits in pending_ for the next call. Speech opens
// on one voiced frame and closes after a run of quiet ones, which stay in the utterance as its
// tail.
std::vector<Utterance> SpeechSegmenter::push(std::span<const float> samples) {
  std::vector<Utterance> done;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  std::size_t whole = pending_.size() / FRAME * FRAME;
  for (std::size_t off = 0; off < whole; off += FRAME) {
    std::span<const float> frame(pending_.data() + off, FRAME);
    std::uint64_t p = position_;
    position_ += FRAME;
    bool voiced = block_rms(frame) > VOICE_THRESHOLD;
    if (!in_speech_) {
      if (voiced) {
        in_speech_ = true;
        // The held frames directly precede this one: with 3 held at position 10 * FRAME, the
        // utterance starts at 7 * FRAME.
        start_ = p - FRAME * preroll_.size();
        current_.clear();
        for (auto& f : preroll_) current_.insert(current_.end(), f.begin(), f.end());
        preroll_.clear();
        current_.insert(current_.end(), frame.begin(), frame.end());
        voiced_ = 1;
        quiet_ = 0;
      } else {
        preroll_.emplace_back(frame.begin(), frame.end());
        if (preroll_.size() > PREROLL_FRAMES) preroll_.pop_front();
      }
      continue;
    }
    current_.insert(current_.end(), frame.begin(), frame.end());
    if (voiced) {
      ++voiced_;
      quiet_ = 0;
    } else {
      ++quiet_;
    }
    // A cut for length also leaves speech, so a voiced frame right after it opens a new utterance
    // without pre-roll.
    if (current_.size() >= MAX_UTTERANCE || quiet_ >= QUIET_END_FRAMES) {
      std::vector<float> taken = std::move(current_);
      current_ = {};
      // Three voiced frames or fewer count as a noise and are dropped. This must be read before
      // voiced_ is reset.
      bool keep = voiced_ > 3;
      in_speech_ = false;
      voiced_ = 0;
      quiet_ = 0;
      if (keep) done.push_back({start_, std::move(taken)});
    }
  }
  // Erased only after the loop, because `frame` points into pending_.
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(whole));
  return done;
}

// The unjudged remainder joins an open utterance, which must still pass the same voiced-frame
// test. Outside speech it is discarded.
std::optional<Utterance> SpeechSegmenter::flush() {
  std::vector<float> rest = std::move(pending_);
  pending_ = {};
  std::optional<Utterance> out;
  if (in_speech_) {
    current_.insert(current_.end(), rest.begin(), rest.end());
    std::vector<float> taken = std::move(current_);
    current_ = {};
    if (voiced_ > 3) out = Utterance{start_, std::move(taken)};
  }
  in_speech_ = false;
  voiced_ = 0;
  quiet_ = 0;
  return out;
}

namespace {
// Each char goes through uint8_t first, since a signed 0xFF would otherwise spread ones over the
// higher bytes. Callers check that all four bytes exist.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}
}  // namespace

std::optional<WavAudio> parse_wav(std::string_view b) {
  if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  std::uint16_t bits = 16, channels = 1;
  std::uint32_t rate = 16000;
  // 64-bit offsets: a chunk size near 4 GiB must not wrap around and walk backwards.
  std::uint64_t pos = 12;
  while (pos + 8 <= b.size()) {
    std::string_view id = b.substr(std::size_t(pos), 4);
    std::uint64_t size = le32(b, std::size_t(pos) + 4);
    if (id == "fmt ") {
      // The 8-byte chunk header and 16 bytes of format fields must be there before the reads
      // below.
      if (pos + 24 > b.size()) return std::nullopt;
      channels = le16(b, std::size_t(pos) + 10);
      rate = le32(b, std::size_t(pos) + 12);
      bits = le16(b, std::size_t(pos) + 22);
    } else if (id == "data") {
      if (bits != 16) return std::nullopt;
      std::uint64_t begin = pos + 8;
      // A data size beyond the end of the file is cut to what is there: 1000 announced with 600
      // left gives 300 samples.
      std::uint64_t end = std::min<std::uint64_t>(begin + size, b.size());
      std::vector<float> raw;
      raw.reserve(std::size_t((end - begin) / 2));
      for (std::uint64_t i = begin; i + 2 <= end; i += 2)
        raw.push_back(float(std::int16_t(le16(b, std::size_t(i)))) / 32768.0f);
      return WavAudio{downmix_to_mono(raw, channels), rate};
    }
    // RIFF pads chunks to even length, so a size of 5 moves on by 14 bytes.
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace zq::speech
