// Decoding with FFmpeg (any container, first audio stream) and compression of the recorder's WAV
// with LAME (MP3, 32 kbit/s a channel at the WAV's rate) or FFmpeg's AAC encoder in MPEG-4
// (96 kbit/s at 48 kHz, resampled from 16 kHz by libswresample; decoding brings any rate to 16 kHz
// the same way). Every FFmpeg and LAME handle is owned by one
// unique_ptr with its deleter, so each failure path releases everything it made.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "zq/platform/media_engines.h"
#include "zq/speech/audio.h"
#include "zq/speech/encode.h"

namespace zq::speech {
namespace {

// The engines' tables; each entry point below has made sure they are loaded.
const platform::FfmpegTable& ff() { return platform::ffmpeg_table(); }
const platform::LameTable& lm() { return platform::lame_table(); }

// The buffer starts zeroed, so it is a valid string whatever av_strerror writes. It calls into
// FFmpeg and so may be used only once the engine is loaded.
std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(code, buf, sizeof buf);
  return buf;
}

// An opened input needs avformat_close_input, which closes the file as well as freeing the
// context. The pointer it sets to null is only the local copy, which is enough because the
// unique_ptr is letting go anyway.
struct InputClose {
  void operator()(AVFormatContext* c) const { ff().avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { ff().swr_free(&s); }
};
// avformat_free_context doesn't close the output file, so that comes first. pb is null when the
// file was not opened yet or compress_aac has closed it already.
struct OutputFree {
  void operator()(AVFormatContext* c) const {
    if (c->pb) ff().avio_closep(&c->pb);
    ff().avformat_free_context(c);
  }
};
struct LameClose {
  void operator()(lame_global_flags* g) const { lm().lame_close(g); }
};
// The result of fclose is lost here, which is why compress_mp3 closes the file itself when it
// succeeds.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

AppError read_error(std::string reason) { return err_reason("err.transcribe.read", std::move(reason)); }
AppError compress_error(std::string reason) { return err_reason("err.record.compress", std::move(reason)); }

// The engine is loaded before anything else, because even the error texts come from FFmpeg.
Result<std::unique_ptr<AVFormatContext, InputClose>> open_input(const std::filesystem::path& path) {
  if (auto engine = platform::ffmpeg(); !engine) return std::unexpected(read_error(engine.error()));
  AVFormatContext* raw = nullptr;
  int rc = ff().avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) return std::unexpected(read_error(av_text(rc)));
  // Ownership starts only after success: avformat_open_input frees the context itself when it
  // fails.
  std::unique_ptr<AVFormatContext, InputClose> fmt(raw);
  // Some containers don't state everything in their header; this reads some packets to fill in the
  // stream parameters and the duration.
  rc = ff().avformat_find_stream_info(fmt.get(), nullptr);
  if (rc < 0) return std::unexpected(read_error(av_text(rc)));
  return fmt;
}

}  // namespace

// Lifts quiet sound towards a peak of 0.5 and leaves louder sound alone. A peak of 0.1 gets a gain
// of 5 and reaches 0.5; a peak of 0.01 would need 50, is held to 20 and reaches 0.2. Silence is
// skipped, which also avoids dividing by zero, and NaN samples don't count for the peak.
void normalise_peak(std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples)
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  if (peak > 0.0f && peak < 0.5f) {
    float gain = std::min(0.5f / peak, 20.0f);
    for (float& s : samples) s *= gain;
  }
}

// Packets of the chosen stream go to the decoder, take_frames collects its frames, and convert
// resamples and down-mixes them into `out`. At the end the decoder is emptied before the
// resampler, since its last frames still have to pass through it.
Result<std::vector<float>> decode_audio_file(const std::filesystem::path& path) {
  ZQ_TRY(auto fmt, open_input(path));
  int index = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      index = int(i);
      break;
    }
  }
  if (index < 0) return std::unexpected(read_error("the file holds no sound"));
  AVStream* stream = fmt->streams[index];
  const AVCodec* codec = ff().avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return std::unexpected(read_error("no decoder for the file's sound"));
  std::unique_ptr<AVCodecContext, CodecFree> dec(ff().avcodec_alloc_context3(codec));
  if (!dec) return std::unexpected(read_error("out of memory"));
  int rc = ff().avcodec_parameters_to_context(dec.get(), stream->codecpar);
  if (rc >= 0) rc = ff().avcodec_open2(dec.get(), codec, nullptr);
  if (rc < 0) return std::unexpected(read_error(av_text(rc)));
  // Read after avcodec_open2, when the decoder has settled them. The rate must be positive because
  // convert divides by it.
  int channels = dec->ch_layout.nb_channels;
  int rate = dec->sample_rate;
  if (channels <= 0 || rate <= 0) return std::unexpected(read_error("the file holds no sound"));

  // Interleaved float at 16 kHz in the file's own channels, which are then averaged.
  SwrContext* swr_raw = nullptr;
  // Both sides have the same layout, so this step changes only rate and sample format, for example
  // from planar to interleaved; the averaging is left to downmix_to_mono.
  rc = ff().swr_alloc_set_opts2(&swr_raw, &dec->ch_layout, AV_SAMPLE_FMT_FLT, 16000, &dec->ch_layout,
                                dec->sample_fmt, rate, 0, nullptr);
  std::unique_ptr<SwrContext, SwrFree> swr(swr_raw);
  if (rc >= 0) rc = ff().swr_init(swr.get());
  if (rc < 0) return std::unexpected(read_error(av_text(rc)));

  std::vector<float> out;
  std::vector<float> interleaved;
  // Converts `count` input frames (none: what the resampler still holds) and keeps the result.
  auto convert = [&](const std::uint8_t** in, int count) -> Status {
    for (;;) {
      // 1024 frames at 48 kHz give 341, plus 256 for what the resampler held back. When draining,
      // count is 0 and each round has space for 256 frames.
      const int room = int(std::int64_t(count) * 16000 / rate) + 256;
      interleaved.resize(std::size_t(room) * std::size_t(channels));
      auto* dst = reinterpret_cast<std::uint8_t*>(interleaved.data());
      const int got = ff().swr_convert(swr.get(), &dst, room, in, count);
      if (got < 0) return std::unexpected(read_error(av_text(got)));
      // Shrinks to what was really written, or stale samples from the unused space would be mixed
      // in.
      interleaved.resize(std::size_t(got) * std::size_t(channels));
      if (channels > 1) {
        const auto mono = downmix_to_mono(interleaved, std::size_t(channels));
        out.insert(out.end(), mono.begin(), mono.end());
      } else {
        out.insert(out.end(), interleaved.begin(), interleaved.end());
      }
      // With input one round is enough, as the rest stays in the resampler; draining goes on until
      // it gives nothing.
      if (in || got == 0) return {};
    }
  };
  std::unique_ptr<AVPacket, PacketFree> pkt(ff().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(ff().av_frame_alloc());
  auto take_frames = [&]() -> Status {
    for (;;) {
      int r = ff().avcodec_receive_frame(dec.get(), frame.get());
      // Neither code is a failure: EAGAIN means the decoder wants another packet, EOF that it has
      // been emptied.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected(read_error(av_text(r)));
      // extended_data points to every plane, while `data` has space for only eight, too few for
      // planar sound with more channels.
      Status converted = convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
      // The frame is released before the result is looked at, so both outcomes give its buffers
      // back.
      ff().av_frame_unref(frame.get());
      if (!converted) return converted;
    }
  };
  while ((rc = ff().av_read_frame(fmt.get(), pkt.get())) >= 0) {
    if (pkt->stream_index == index) {
      int s = ff().avcodec_send_packet(dec.get(), pkt.get());
      ff().av_packet_unref(pkt.get());
      // A damaged packet is passed over and decoding goes on with the next; other errors end it.
      // Taking the frames after each packet keeps the decoder ready to accept another.
      if (s < 0 && s != AVERROR_INVALIDDATA) return std::unexpected(read_error(av_text(s)));
      ZQ_TRY_VOID(take_frames());
    } else {
      ff().av_packet_unref(pkt.get());
    }
  }
  // The loop ends on the end of the file and on a read error alike; only the first may go on to a
  // result.
  if (rc != AVERROR_EOF) return std::unexpected(read_error(av_text(rc)));
  // A null packet tells the decoder that no more input comes, so it gives out the frames it was
  // holding.
  ff().avcodec_send_packet(dec.get(), nullptr);
  ZQ_TRY_VOID(take_frames());
  ZQ_TRY_VOID(convert(nullptr, 0));
  // Done last because the gain depends on the peak of the whole file.
  normalise_peak(out);
  return out;
}

// Takes the length the container reports, without decoding: 90500000 units of AV_TIME_BASE are
// 90.5 seconds. An unknown or negative duration gives 0, so 0 doesn't prove an empty file.
Result<float> audio_file_seconds(const std::filesystem::path& path) {
  ZQ_TRY(auto fmt, open_input(path));
  if (fmt->duration == AV_NOPTS_VALUE || fmt->duration < 0) return 0.0f;
  return float(double(fmt->duration) / double(AV_TIME_BASE));
}

namespace {

// The recorder's WAV read one second at a time.
struct WavBlocks {
  std::ifstream in;
  std::uint16_t channels = 1;
  std::uint32_t rate = 0;
  // The header's byte count, kept unchanged as the total for progress; `left` is the one that
  // counts down.
  std::uint32_t data_size = 0;
  std::uint32_t left = 0;
  std::vector<char> buffer;

  // Reads the fixed 44-byte header with the data chunk at byte 36. Unlike parse_wav it doesn't
  // search for chunks, so a WAV with others before its data is refused.
  Status open(const std::filesystem::path& path) {
    in.open(path, std::ios::binary);
    if (!in) return std::unexpected(compress_error(std::strerror(errno)));
    unsigned char h[44];
    if (!in.read(reinterpret_cast<char*>(h), 44)) return std::unexpected(compress_error("the file is too short"));
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 36, "data", 4) != 0)
      return std::unexpected(compress_error("not a WAV file written here"));
    channels = std::uint16_t(h[22] | h[23] << 8);
    // From here on channels is 1 or 2, the cases the encoders are set up for.
    if (channels == 0) channels = 1;
    if (channels > 2) channels = 2;
    rate = std::uint32_t(h[24]) | std::uint32_t(h[25]) << 8 | std::uint32_t(h[26]) << 16 | std::uint32_t(h[27]) << 24;
    data_size = std::uint32_t(h[40]) | std::uint32_t(h[41]) << 8 | std::uint32_t(h[42]) << 16 | std::uint32_t(h[43]) << 24;
    // A rate of 0 would make blocks of no bytes and never reach the end.
    if (rate == 0) return std::unexpected(compress_error("not a WAV file written here"));
    left = data_size;
    // One second of 16-bit samples: 32000 bytes for mono at 16 kHz.
    buffer.resize(std::size_t(channels) * rate * 2);
    return {};
  }
  // The next block's samples; empty at the end.
  Result<std::vector<std::int16_t>> next() {
    std::size_t n = std::min<std::size_t>(buffer.size(), left);
    // Keeps to whole samples: a single leftover byte becomes 0 and ends the reading.
    n -= n % 2;
    if (n == 0) {
      left = 0;
      return std::vector<std::int16_t>{};
    }
    // A file shorter than its header says is an error here, whereas parse_wav takes what is there.
    if (!in.read(buffer.data(), std::streamsize(n)))
      return std::unexpected(compress_error("the sound data is shorter than its header says"));
    left -= std::uint32_t(n);
    std::vector<std::int16_t> s(n / 2);
    // Joins the bytes low one first, so the result doesn't depend on the machine's byte order.
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = std::int16_t(std::uint16_t(std::uint8_t(buffer[2 * i])) | std::uint16_t(std::uint8_t(buffer[2 * i + 1])) << 8);
    return s;
  }
};

// Encodes block by block straight into the file. The output is created only once LAME has accepted
// the settings.
Status compress_mp3(WavBlocks& wav, const std::filesystem::path& out, const CompressProgress& progress) {
  if (auto engine = platform::lame(); !engine) return std::unexpected(compress_error(engine.error()));
  std::unique_ptr<lame_global_flags, LameClose> lame(lm().lame_init());
  if (!lame) return std::unexpected(compress_error("the MP3 encoder could not start"));
  lm().lame_set_in_samplerate(lame.get(), int(wav.rate));
  // Given explicitly, since LAME otherwise picks an output rate of its own to suit the bitrate.
  lm().lame_set_out_samplerate(lame.get(), int(wav.rate));
  lm().lame_set_num_channels(lame.get(), wav.channels);
  lm().lame_set_mode(lame.get(), wav.channels == 1 ? MONO : STEREO);
  lm().lame_set_brate(lame.get(), 32 * wav.channels);
  lm().lame_set_VBR(lame.get(), vbr_off);
  // The tag would be a frame at the start that has to be filled in after encoding; without it the
  // file is written in one go from front to back.
  lm().lame_set_bWriteVbrTag(lame.get(), 0);
  // Puts the settings above into effect, so it must follow all of them and precede the first
  // block.
  if (lm().lame_init_params(lame.get()) < 0)
    return std::unexpected(compress_error("the MP3 encoder refused the settings"));
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(out.c_str(), "wb"));
  if (!file) return std::unexpected(compress_error(std::strerror(errno)));
  std::vector<unsigned char> mp3;
  std::uint64_t done = 0;
  for (;;) {
    ZQ_TRY(auto block, wav.next());
    if (block.empty()) break;
    done += block.size() * 2;
    int frames = int(block.size() / wav.channels);
    // LAME's worst case is 1.25 bytes a sample plus 7200: a block of 16000 frames gets 27200
    // bytes.
    mp3.resize(std::size_t(frames) * 5 / 4 + 7200);
    // For mono the same samples are given as left and right; the interleaved call expects two
    // channels.
    int n = wav.channels == 1
                ? lm().lame_encode_buffer(lame.get(), block.data(), block.data(), frames, mp3.data(), int(mp3.size()))
                : lm().lame_encode_buffer_interleaved(lame.get(), block.data(), frames, mp3.data(), int(mp3.size()));
    if (n < 0) return std::unexpected(compress_error("the MP3 encoder failed"));
    if (std::fwrite(mp3.data(), 1, std::size_t(n), file.get()) != std::size_t(n))
      return std::unexpected(compress_error(std::strerror(errno)));
    if (progress) progress(float(std::min(double(done) / double(std::max<std::uint32_t>(wav.data_size, 1)), 1.0)));
  }
  // LAME holds back samples until it can fill a frame. Without the flush the end of the recording
  // would be missing.
  mp3.resize(7200);
  int n = lm().lame_encode_flush(lame.get(), mp3.data(), int(mp3.size()));
  if (n < 0) return std::unexpected(compress_error("the MP3 encoder failed"));
  if (std::fwrite(mp3.data(), 1, std::size_t(n), file.get()) != std::size_t(n) || std::fflush(file.get()) != 0)
    return std::unexpected(compress_error(std::strerror(errno)));
  // Released first so that FileClose doesn't close it again. The result counts, because a failed
  // write may show only on closing.
  if (std::fclose(file.release()) != 0) return std::unexpected(compress_error(std::strerror(errno)));
  return {};
}

// Blocks are resampled into `pending`, cut into encoder frames by send, and the finished packets
// are written by drain. The end runs through the same stages in order: resampler, last short
// frame, encoder, trailer, file.
Status compress_aac(WavBlocks& wav, const std::filesystem::path& out, const CompressProgress& progress) {
  if (auto engine = platform::ffmpeg(); !engine) return std::unexpected(compress_error(engine.error()));
  int out_rate = wav.rate == 16000 ? 48000 : int(wav.rate);
  AVFormatContext* raw = nullptr;
  int rc = ff().avformat_alloc_output_context2(&raw, nullptr, "mp4", out.c_str());
  if (rc < 0 || !raw) return std::unexpected(compress_error(av_text(rc)));
  std::unique_ptr<AVFormatContext, OutputFree> mux(raw);
  const AVCodec* codec = ff().avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return std::unexpected(compress_error("no AAC encoder"));
  std::unique_ptr<AVCodecContext, CodecFree> enc(ff().avcodec_alloc_context3(codec));
  // FFmpeg's AAC encoder takes planar float, which is why `pending` has a separate queue for each
  // channel.
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = out_rate;
  ff().av_channel_layout_default(&enc->ch_layout, wav.channels);
  enc->bit_rate = 96000;
  // With one tick per sample, pts is simply the number of samples sent so far.
  enc->time_base = AVRational{1, out_rate};
  // MP4 keeps the codec's configuration in its header. The flag must be set before avcodec_open2,
  // which prepares that configuration.
  if (mux->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  rc = ff().avcodec_open2(enc.get(), codec, nullptr);
  if (rc < 0) return std::unexpected(compress_error(av_text(rc)));
  AVStream* st = ff().avformat_new_stream(mux.get(), nullptr);
  if (!st) return std::unexpected(compress_error("out of memory"));
  // Only a wish: avformat_write_header may choose another time base, so drain rescales each
  // packet's times.
  st->time_base = enc->time_base;
  rc = ff().avcodec_parameters_from_context(st->codecpar, enc.get());
  if (rc >= 0) rc = ff().avio_open(&mux->pb, out.c_str(), AVIO_FLAG_WRITE);
  if (rc >= 0) rc = ff().avformat_write_header(mux.get(), nullptr);
  if (rc < 0) return std::unexpected(compress_error(av_text(rc)));

  std::unique_ptr<AVPacket, PacketFree> pkt(ff().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(ff().av_frame_alloc());
  auto drain = [&]() -> Status {
    for (;;) {
      int r = ff().avcodec_receive_packet(enc.get(), pkt.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected(compress_error(av_text(r)));
      ff().av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
      pkt->stream_index = st->index;
      // This takes over the packet's data, so the same packet can be filled again without an
      // unref.
      r = ff().av_interleaved_write_frame(mux.get(), pkt.get());
      if (r < 0) return std::unexpected(compress_error(av_text(r)));
    }
  };
  // An encoder that accepts any length reports 0; 1024 is then used as the frame size.
  const int frame_size = enc->frame_size > 0 ? enc->frame_size : 1024;
  const int ch = wav.channels;
  // The queues grow and shrink together, so the length of pending[0] holds for every channel.
  std::vector<std::vector<float>> pending(static_cast<std::size_t>(ch));
  // The WAV's 16-bit samples as float at the encoder's rate (48 kHz from 16 kHz).
  SwrContext* swr_raw = nullptr;
  rc = ff().swr_alloc_set_opts2(&swr_raw, &enc->ch_layout, AV_SAMPLE_FMT_FLT, out_rate, &enc->ch_layout,
                                AV_SAMPLE_FMT_S16, int(wav.rate), 0, nullptr);
  std::unique_ptr<SwrContext, SwrFree> swr(swr_raw);
  if (rc >= 0) rc = ff().swr_init(swr.get());
  if (rc < 0) return std::unexpected(compress_error(av_text(rc)));
  std::vector<float> converted;
  // Converts `count` frames (none: what the resampler still holds) into `pending`.
  auto convert = [&](const std::int16_t* in, int count) -> Status {
    const auto* src = reinterpret_cast<const std::uint8_t*>(in);
    for (;;) {
      // A second at 16 kHz becomes 48000 frames, plus 256 for what was held back.
      const int room = int(std::int64_t(count) * out_rate / std::int64_t(wav.rate)) + 256;
      converted.resize(std::size_t(room) * std::size_t(ch));
      auto* dst = reinterpret_cast<std::uint8_t*>(converted.data());
      const int got = ff().swr_convert(swr.get(), &dst, room, in ? &src : nullptr, count);
      if (got < 0) return std::unexpected(compress_error(av_text(got)));
      for (std::size_t i = 0; i < std::size_t(got); ++i)
        for (int k = 0; k < ch; ++k) pending[std::size_t(k)].push_back(converted[i * std::size_t(ch) + std::size_t(k)]);
      if (in || got == 0) return {};
    }
  };
  std::int64_t pts = 0;
  // Needs at least `count` samples in each queue and takes them from the front. Frames of 1024 get
  // the pts 0, 1024, 2048 and so on.
  auto send = [&](int count) -> Status {
    frame->nb_samples = count;
    frame->format = enc->sample_fmt;
    frame->sample_rate = out_rate;
    // The unref after each send clears these fields, so they are set anew every time, and before
    // av_frame_get_buffer, which sizes the buffer by them.
    ff().av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    int r = ff().av_frame_get_buffer(frame.get(), 0);
    if (r < 0) return std::unexpected(compress_error(av_text(r)));
    for (int k = 0; k < ch; ++k) {
      std::memcpy(frame->data[k], pending[std::size_t(k)].data(), std::size_t(count) * sizeof(float));
      pending[std::size_t(k)].erase(pending[std::size_t(k)].begin(), pending[std::size_t(k)].begin() + count);
    }
    frame->pts = pts;
    pts += count;
    r = ff().avcodec_send_frame(enc.get(), frame.get());
    ff().av_frame_unref(frame.get());
    if (r < 0) return std::unexpected(compress_error(av_text(r)));
    // Emptying the encoder after each frame keeps it able to accept the next one.
    return drain();
  };
  std::uint64_t done = 0;
  for (;;) {
    ZQ_TRY(auto block, wav.next());
    if (block.empty()) break;
    done += block.size() * 2;
    ZQ_TRY_VOID(convert(block.data(), int(block.size() / std::size_t(ch))));
    while (int(pending[0].size()) >= frame_size) ZQ_TRY_VOID(send(frame_size));
    if (progress) progress(float(std::min(double(done) / double(std::max<std::uint32_t>(wav.data_size, 1)), 1.0)));
  }
  // The resampler's tail must reach `pending` before the last frame is cut.
  ZQ_TRY_VOID(convert(nullptr, 0));
  while (int(pending[0].size()) >= frame_size) ZQ_TRY_VOID(send(frame_size));
  // Only the last frame may be shorter than frame_size, so this waits until no more samples can
  // come.
  if (!pending[0].empty()) ZQ_TRY_VOID(send(int(pending[0].size())));
  // A null frame ends the input and makes the encoder release the packets it still holds.
  rc = ff().avcodec_send_frame(enc.get(), nullptr);
  if (rc < 0) return std::unexpected(compress_error(av_text(rc)));
  ZQ_TRY_VOID(drain());
  // The trailer writes MP4's index, without which the file can't be played, so it has to come
  // before the file is closed.
  rc = ff().av_write_trailer(mux.get());
  if (rc < 0) return std::unexpected(compress_error(av_text(rc)));
  // Closed here and not left to OutputFree, which would lose the error. pb is null afterwards, so
  // it isn't closed twice.
  rc = ff().avio_closep(&mux->pb);
  if (rc < 0) return std::unexpected(compress_error(av_text(rc)));
  return {};
}

}  // namespace

Status compress_recording(const std::filesystem::path& wav_path, const std::filesystem::path& out, Compression kind,
                          const CompressProgress& progress) {
  WavBlocks wav;
  // The source is opened before the old output is removed, so an unreadable WAV leaves that output
  // in place.
  ZQ_TRY_VOID(wav.open(wav_path));
  std::error_code ec;
  // The error is ignored on purpose: an output that doesn't exist yet is no failure.
  std::filesystem::remove(out, ec);
  return kind == Compression::Mp3 ? compress_mp3(wav, out, progress) : compress_aac(wav, out, progress);
}

}  // namespace zq::speech
