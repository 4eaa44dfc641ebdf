// MP3 on LAME (writing) and FFmpeg (reading from memory). Only the ID3v2 skipping of `join_mp3`
// looks inside MP3 data; everything else is the codecs' business.
#include "zq/voice/mp3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "zq/base/files.h"
#include "zq/base/wav.h"
#include "zq/platform/media_engines.h"
#include "zq/voice/voice.h"

namespace zq::voice {
namespace fs = std::filesystem;

namespace {

// The engines' tables; encode_mp3 and decode_mp3 make sure they are loaded.
const platform::FfmpegTable& ff() { return platform::ffmpeg_table(); }
const platform::LameTable& lm() { return platform::lame_table(); }

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(code, buf, sizeof buf);
  return buf;
}

struct LameDeleter {
  void operator()(lame_global_flags* g) const { lm().lame_close(g); }
};

// The view is borrowed, so the bytes must outlive every read. `at` never passes `data.size()`:
// reads advance by what is left at most and seeks are range-checked, which keeps the subtraction
// in read_memory from wrapping.
struct MemoryReader {
  std::string_view data;
  std::size_t at = 0;
};

int read_memory(void* opaque, std::uint8_t* buf, int size) {
  auto* r = static_cast<MemoryReader*>(opaque);
  const std::size_t n = std::min<std::size_t>(std::size_t(size), r->data.size() - r->at);
  // FFmpeg expects AVERROR_EOF at the end of the data, not a count of 0. A shorter count than
  // asked for is fine, so the last block needs no special case.
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buf, r->data.data() + r->at, n);
  r->at += n;
  return int(n);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
  auto* r = static_cast<MemoryReader*>(opaque);
  // With AVSEEK_SIZE FFmpeg asks only for the total length, so the position stays where it is.
  if (whence & AVSEEK_SIZE) return std::int64_t(r->data.size());
  std::int64_t base = 0;
  // AVSEEK_FORCE is a flag that can be or-ed into `whence`; it is masked off so the plain SEEK_
  // values match.
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = std::int64_t(r->at);
      break;
    case SEEK_END:
      base = std::int64_t(r->data.size());
      break;
    default:
      return -1;
  }
  const std::int64_t to = base + offset;
  // A target equal to the size is allowed and makes the next read answer end of file. A refused
  // seek leaves the position as it was.
  if (to < 0 || to > std::int64_t(r->data.size())) return -1;
  r->at = std::size_t(to);
  return to;
}

struct AvioDeleter {
  void operator()(AVIOContext* c) const {
    if (!c) return;
    // The buffer is freed through the context because FFmpeg may have replaced the one it was
    // given, and avio_context_free does not free it. This order matters, as the field is gone once
    // the context is.
    ff().av_freep(&c->buffer);
    ff().avio_context_free(&c);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { ff().avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};

// Planar frames hold one plane per channel, indexed by `i` alone; packed frames keep all channels
// in plane 0, so stereo sample 3 of channel 1 is at index 3 * 2 + 1 = 7. Integer samples are
// scaled to -1..1, for example 16384 in 16 bits gives 0.5. A format not listed reads as silence.
float sample_at(const AVFrame* f, int channel, int i, bool planar, int channels) {
  const int idx = planar ? i : i * channels + channel;
  const std::uint8_t* plane = planar ? f->extended_data[channel] : f->extended_data[0];
  switch (f->format) {
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      return reinterpret_cast<const float*>(plane)[idx];
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      return float(reinterpret_cast<const double*>(plane)[idx]);
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      return float(reinterpret_cast<const std::int16_t*>(plane)[idx]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      return float(double(reinterpret_cast<const std::int32_t*>(plane)[idx]) / 2147483648.0);
    default:
      return 0.0f;
  }
}

}  // namespace

// Doubles the rate by putting the midpoint after each sample: {0.0, 0.5} becomes the 16-bit forms
// of 0.0, 0.25, 0.5, 0.5. The last sample has no successor and is repeated, so the output is
// exactly twice as long.
std::vector<std::int16_t> double_rate_pcm(const std::vector<float>& x) {
  std::vector<std::int16_t> out;
  out.resize(x.size() * 2);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float next = i + 1 < x.size() ? x[i + 1] : x[i];
    out[2 * i] = zq::pcm16(x[i]);
    out[2 * i + 1] = zq::pcm16((x[i] + next) / 2.0f);
  }
  return out;
}

Status encode_mp3(const std::vector<float>& samples, std::uint32_t rate, const fs::path& path) {
  // The doubled samples are declared to LAME as 44100 Hz below, so this check, double_rate_pcm and
  // those two settings have to change together.
  if (rate != VOICE_RATE) return std::unexpected(voice_failed("cannot encode sound at " + std::to_string(rate) + " Hz"));
  if (auto engine = platform::lame(); !engine) return std::unexpected(voice_failed(engine.error()));
  const std::vector<std::int16_t> pcm = double_rate_pcm(samples);
  std::unique_ptr<lame_global_flags, LameDeleter> gf(lm().lame_init());
  if (!gf) return std::unexpected(voice_failed("the MP3 encoder could not be started"));
  lm().lame_set_in_samplerate(gf.get(), 44100);
  lm().lame_set_out_samplerate(gf.get(), 44100);
  lm().lame_set_num_channels(gf.get(), 1);
  lm().lame_set_mode(gf.get(), MONO);
  lm().lame_set_VBR(gf.get(), vbr_off);
  lm().lame_set_brate(gf.get(), 96);
  lm().lame_set_write_id3tag_automatic(gf.get(), 0);
  if (lm().lame_init_params(gf.get()) < 0) return std::unexpected(voice_failed("the MP3 encoder refused its settings"));

  // The whole file is made in memory (96 kbit/s: about a seventh of the 16-bit sound) and written
  // through the one atomic writer, whose short temp name fits beside any target name.
  constexpr std::size_t BLOCK = 44100;  // one second
  // LAME's worst case for n samples is 1.25 * n + 7200 bytes, here 55125 + 7200 = 62325. The flush
  // needs up to 7200 and reuses the same buffer.
  std::vector<unsigned char> buf(BLOCK * 5 / 4 + 7200);
  std::string file;
  file.reserve(pcm.size() / 4 + buf.size());
  for (std::size_t at = 0; at < pcm.size(); at += BLOCK) {
    const std::size_t n = std::min(BLOCK, pcm.size() - at);
    // The one channel is passed as both left and right. A result of 0 is normal, since LAME holds
    // samples back until a frame is full; a negative one must be caught before the cast to an
    // unsigned size.
    const int w =
        lm().lame_encode_buffer(gf.get(), pcm.data() + at, pcm.data() + at, int(n), buf.data(), int(buf.size()));
    if (w < 0) return std::unexpected(voice_failed("the MP3 encoder failed (" + std::to_string(w) + ")"));
    file.append(reinterpret_cast<const char*>(buf.data()), std::size_t(w));
  }
  // Pushes out the samples LAME still holds, padded to whole frames; without it the end of the
  // sound would be cut off.
  const int w = lm().lame_encode_flush(gf.get(), buf.data(), int(buf.size()));
  if (w < 0) return std::unexpected(voice_failed("the MP3 encoder failed (" + std::to_string(w) + ")"));
  file.append(reinterpret_cast<const char*>(buf.data()), std::size_t(w));
  // Reached only when all encoding has succeeded, so an encoder failure leaves the target path
  // untouched.
  if (auto written = write_file_atomic(path, file); !written) return std::unexpected(voice_failed(written.error()));
  return {};
}

// Opens the bytes through the memory callbacks, decodes the best audio stream packet by packet
// into `mono`, then resamples to `rate` if the source differs. `reader` and `io` are declared
// before `fmt`, so they are destroyed after the format context that reads through them.
Result<std::vector<float>> decode_mp3(std::string_view mp3, std::uint32_t rate) {
  if (auto engine = platform::ffmpeg(); !engine) return std::unexpected(voice_failed(engine.error()));
  // Failures are answered, never logged: FFmpeg's own messages stay off standard error.
  static std::once_flag quiet;
  std::call_once(quiet, [] { ff().av_log_set_level(AV_LOG_QUIET); });
  MemoryReader reader{mp3, 0};
  constexpr int IO_BUFFER = 32768;
  auto* io_buf = static_cast<unsigned char*>(ff().av_malloc(IO_BUFFER));
  if (!io_buf) return std::unexpected(voice_failed("out of memory"));
  std::unique_ptr<AVIOContext, AvioDeleter> io(
      ff().avio_alloc_context(io_buf, IO_BUFFER, 0, &reader, &read_memory, nullptr, &seek_memory));
  // Until the context exists nothing owns `io_buf`, so it is freed by hand here; afterwards
  // AvioDeleter does it.
  if (!io) {
    ff().av_free(io_buf);
    return std::unexpected(voice_failed("out of memory"));
  }
  AVFormatContext* raw = ff().avformat_alloc_context();
  if (!raw) return std::unexpected(voice_failed("out of memory"));
  raw->pb = io.get();
  // Marks `pb` as the caller's, so closing the format context leaves it for `io` to free.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context itself, which is why `raw` goes into a
  // unique_ptr only after this call. Naming the mp3 demuxer skips the guessing of the container.
  if (int e = ff().avformat_open_input(&raw, nullptr, ff().av_find_input_format("mp3"), nullptr); e < 0)
    return std::unexpected(voice_failed("the MP3 sound could not be read: " + av_text(e)));
  std::unique_ptr<AVFormatContext, FormatDeleter> fmt(raw);
  if (int e = ff().avformat_find_stream_info(fmt.get(), nullptr); e < 0)
    return std::unexpected(voice_failed("the MP3 sound could not be read: " + av_text(e)));
  const int stream = ff().av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) return std::unexpected(voice_failed("the MP3 data holds no sound"));
  const AVCodecParameters* par = fmt->streams[stream]->codecpar;
  const AVCodec* codec = ff().avcodec_find_decoder(par->codec_id);
  if (!codec) return std::unexpected(voice_failed("no decoder for the sound"));
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(ff().avcodec_alloc_context3(codec));
  if (!ctx || ff().avcodec_parameters_to_context(ctx.get(), par) < 0)
    return std::unexpected(voice_failed("the decoder could not be set up"));
  if (int e = ff().avcodec_open2(ctx.get(), codec, nullptr); e < 0)
    return std::unexpected(voice_failed("the decoder could not be opened: " + av_text(e)));

  std::unique_ptr<AVPacket, PacketDeleter> pkt(ff().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(ff().av_frame_alloc());
  std::vector<float> mono;
  std::vector<float> interleaved;
  std::uint32_t source_rate = 0;
  // Takes every frame the decoder has ready and appends it to `mono`. EAGAIN (more input wanted)
  // and end of file (flushed) both count as success, so the same lambda serves after each packet
  // and after the final flush.
  auto drain = [&]() -> Status {
    for (;;) {
      const int e = ff().avcodec_receive_frame(ctx.get(), frame.get());
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return {};
      if (e < 0) return std::unexpected(voice_failed("the MP3 sound could not be decoded: " + av_text(e)));
      int channels = frame->ch_layout.nb_channels;
      if (channels <= 0) channels = 1;
      if (frame->sample_rate > 0) source_rate = std::uint32_t(frame->sample_rate);
      const bool planar = ff().av_sample_fmt_is_planar(AVSampleFormat(frame->format)) != 0;
      interleaved.resize(std::size_t(frame->nb_samples) * std::size_t(channels));
      for (int i = 0; i < frame->nb_samples; ++i)
        for (int ch = 0; ch < channels; ++ch)
          interleaved[std::size_t(i) * std::size_t(channels) + std::size_t(ch)] =
              sample_at(frame.get(), ch, i, planar, channels);
      mix_to_mono(mono, interleaved.data(), interleaved.size(), std::uint32_t(channels));
      ff().av_frame_unref(frame.get());
    }
  };
  for (;;) {
    const int e = ff().av_read_frame(fmt.get(), pkt.get());
    if (e < 0) break;  // the end of the data (or a damaged tail): decode what came
    if (pkt->stream_index == stream) {
      const int s = ff().avcodec_send_packet(ctx.get(), pkt.get());
      ff().av_packet_unref(pkt.get());
      // Invalid data in one packet is tolerated: decoding goes on with the next packet instead of
      // failing the whole sound.
      if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA)
        return std::unexpected(voice_failed("the MP3 sound could not be decoded: " + av_text(s)));
      if (auto d = drain(); !d) return std::unexpected(d.error());
    } else {
      ff().av_packet_unref(pkt.get());
    }
  }
  // A null packet tells the decoder that input has ended, so the frames it still holds come out in
  // the last drain.
  ff().avcodec_send_packet(ctx.get(), nullptr);
  if (auto d = drain(); !d) return std::unexpected(d.error());
  if (source_rate == 0) source_rate = std::uint32_t(std::max(0, ctx->sample_rate));

  if (!mono.empty() && source_rate != 0 && source_rate != rate) {
    // Source samples per output sample: from 44100 to 22050 Hz the ratio is 2.0, and 44100 samples
    // become 22050.
    const double ratio = double(source_rate) / double(rate);
    const double want = double(mono.size()) / ratio;
    // Converting a double that does not fit into size_t is undefined, so the count is clamped at
    // both ends first.
    const std::size_t count = want <= 0 ? 0 : want >= double(SIZE_MAX) ? SIZE_MAX : std::size_t(want);
    return resample_linear(mono, ratio, count);
  }
  return mono;
}

// The first part is kept whole, its tag included; later parts lose a leading ID3v2 tag so that
// none ends up between the audio frames.
std::string join_mp3(const std::vector<std::string>& parts) {
  std::string out;
  if (parts.empty()) return out;
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  out += parts.front();
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    std::size_t skip = 0;
    if (p.size() >= 10 && p.compare(0, 3, "ID3") == 0) {
      // The tag size is stored in four bytes of 7 bits each. Bytes 0, 0, 2, 1 give 2 * 128 + 1 =
      // 257, and with the 10-byte header 267 bytes are skipped.
      auto b = [&p](std::size_t i) { return std::size_t(static_cast<unsigned char>(p[i]) & 0x7f); };
      skip = 10 + (b(6) << 21) + (b(7) << 14) + (b(8) << 7) + b(9);
      // This flag announces a 10-byte footer, which the stored size does not count.
      if (static_cast<unsigned char>(p[5]) & 0x10) skip += 10;
    }
    // A part whose tag claims to reach its end or beyond adds nothing.
    if (skip < p.size()) out.append(p, skip, std::string::npos);
  }
  return out;
}

// Appends to `out` rather than replacing it, so frames can be mixed one after another. `channels`
// must not be 0, as it is a divisor.
void mix_to_mono(std::vector<float>& out, const float* values, std::size_t count, std::uint32_t channels) {
  out.reserve(out.size() + (count + channels - 1) / channels);
  if (channels == 1) {
    // Negative zero is the neutral start of a float sum: adding it keeps a sample of -0.0, where
    // +0.0 would turn it into +0.0.
    for (std::size_t i = 0; i < count; ++i) out.push_back(-0.0f + values[i]);
    return;
  }
  for (std::size_t i = 0; i < count; i += channels) {
    float sum = -0.0f;
    // An incomplete last group is still divided by the full channel count: with 5 values in 2
    // channels the third output is half the fifth value.
    const std::size_t end = std::min(count, i + channels);
    for (std::size_t k = i; k < end; ++k) sum += values[k];
    out.push_back(sum / float(channels));
  }
}

// Each output sample blends the two inputs around position i * ratio. With ratio 0.5, i = 3 falls
// at 1.5 and gives the mean of x[1] and x[2]. `ratio` must not be negative, since the position is
// cast to an unsigned index.
std::vector<float> resample_linear(const std::vector<float>& x, double ratio, std::size_t count) {
  std::vector<float> out;
  if (x.empty()) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double p = double(i) * ratio;
    std::size_t i0 = std::size_t(p);
    // Positions past the end hold the last sample: both indices become the last one and the two
    // weights add up to 1.
    if (i0 >= x.size()) i0 = x.size() - 1;
    const std::size_t i1 = i0 + 1 < x.size() ? i0 + 1 : i0;
    const float t = float(p - std::trunc(p));
    out.push_back((1.0f - t) * x[i0] + t * x[i1]);
  }
  return out;
}

// Accepts an ID3 tag or the 11 set bits that begin an MPEG frame, such as 0xFF 0xFB. Only the
// first bytes are looked at, so true does not mean the data will decode.
bool looks_like_mp3(std::string_view b) {
  if (b.size() >= 3 && b.compare(0, 3, "ID3") == 0) return true;
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xff && (static_cast<unsigned char>(b[1]) & 0xe0) == 0xe0;
}

}  // namespace zq::voice
