// The audio front end on its own: conversions, down-mix, the resampling to 16 kHz, the segmenter
// and the WAV reader.
#include "zq/speech/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace zq::speech {
namespace {

// Checks the audio front end on synthetic signals whose right answer can be worked out by hand:
// zeros pass for silence, a sine of amplitude 0.5 for speech. Small builders make the signals, and
// push_all, resampled and wav bring them to the segmenter, the resampler and the WAV reader. The
// segmenter and the resampler keep state between pushes, so pieces pushed into one object count as
// one continuous signal, and flush or finish hands over what is still held back.
std::vector<float> tone(std::size_t n, float amp) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * std::sin(float(i) * 0.3f);
  return v;
}
std::vector<float> frames(std::size_t count, bool voiced) { return voiced ? tone(count * FRAME, 0.5f) : std::vector<float>(count * FRAME, 0.0f); }

std::vector<float> sine(std::size_t n, double hz, double rate, float amp) {
  std::vector<float> v(n);
  // The phase is worked out in double, so that it stays accurate over tens of thousands of
  // samples.
  for (std::size_t i = 0; i < n; ++i) v[i] = amp * float(std::sin(2.0 * M_PI * hz * double(i) / rate));
  return v;
}
float rms(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  // An empty span gives 0 instead of the NaN of 0 / 0.
  return s.empty() ? 0.0f : float(std::sqrt(sum / double(s.size())));
}
// Sends the input through one resampler in pieces of `chunk` samples, the last one possibly
// shorter, and appends what finish still holds. The chunk must be above zero, or the loop would
// not advance.
std::vector<float> resampled(std::uint32_t rate, const std::vector<float>& in, std::size_t chunk) {
  auto r = Resampler16k::open(rate, "err.dictation.mic");
  EXPECT_TRUE(r) << r.error().code();
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += chunk) {
    auto part = r->push(std::span<const float>(in).subspan(at, std::min(chunk, in.size() - at)));
    out.insert(out.end(), part.begin(), part.end());
  }
  auto rest = r->finish();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The conversion to 16 kHz is libswresample's low-pass resampling: a tone below 8 kHz keeps its
// level and length whatever the chunks, a tone above it is taken out rather than folded back
// into the speech band (as an average of neighbouring samples would leave a third of it).
TEST(Resample, ToSixteenKilohertzKeepsTheSpeechBandAndDropsWhatLiesAbove) {
  struct Case {
    std::uint32_t rate;
    double hz;
    float level;  // of the output's middle against the input's
  };
  // The two high tones lie above 8 kHz, half the output rate. Without a low-pass, 12000 Hz would
  // come back as 16000 - 12000 = 4000 Hz and 11025 Hz as 4975 Hz.
  for (const Case& c : {Case{48000, 1000, 1.0f}, Case{44100, 3000, 1.0f}, Case{48000, 12000, 0.0f},
                        Case{44100, 11025, 0.0f}}) {
    const auto in = sine(c.rate, c.hz, c.rate, 0.5f);  // one second
    const auto whole = resampled(c.rate, in, in.size());
    EXPECT_NEAR(double(whole.size()), 16000.0, 2.0) << c.rate << " " << c.hz;
    // Samples 4000 to 11999 are the middle half second, away from the filter's run-in and tail.
    const std::span<const float> middle = std::span<const float>(whole).subspan(4000, 8000);
    EXPECT_NEAR(rms(middle) / rms(in), c.level, 0.02f) << c.rate << " " << c.hz;
    for (std::size_t chunk : {std::size_t(1), std::size_t(441), std::size_t(4096)}) {
      const auto pieces = resampled(c.rate, in, chunk);
      // Equal sizes are asserted first, because the loop below indexes both vectors by the length
      // of one.
      ASSERT_EQ(pieces.size(), whole.size()) << chunk;
      for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(pieces[i], whole[i], 1e-5f) << chunk << " at " << i;
    }
  }
}

TEST(Resample, At16kTheOutputIsTheInputChunkForChunk) {
  Resampler16k r;
  // A default-built resampler passes its input through unchanged, so exact equality holds and
  // finish has nothing left to give.
  for (auto chunk : {tone(1000, 0.3f), tone(1, 0.3f), tone(777, 0.9f)}) EXPECT_EQ(r.push(chunk), chunk);
  EXPECT_TRUE(r.finish().empty());
  auto opened = Resampler16k::open(16000, "err.dictation.mic");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->push(tone(5, 0.2f)), tone(5, 0.2f));
}

TEST(Downmix, StereoFramesAverageAndAnOddSampleIsDropped) {
  // 883 samples are 441 stereo frames and one sample over; the values alternate 0 and 1, so each
  // full frame averages to 0.5.
  std::vector<float> in(883);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i % 2) ? 1.0f : 0.0f;
  auto out = downmix_to_mono(in, 2);
  ASSERT_EQ(out.size(), 441u);
  for (float x : out) EXPECT_FLOAT_EQ(x, 0.5f);
  // A channel count of 0 is treated like mono: the samples come back as they are, with none
  // dropped.
  EXPECT_EQ(downmix_to_mono(in, 0), in);
  EXPECT_EQ(downmix_to_mono(in, 1), in);
}

TEST(Convert, TheFourSupportedFormats) {
  // Lays the values out in the machine's own byte order. The braced list deduces one type, so all
  // the values of a call must have the same type.
  auto bytes = [](auto... v) {
    std::vector<std::byte> b;
    for (auto x : {v...}) {
      auto* p = reinterpret_cast<const std::byte*>(&x);
      b.insert(b.end(), p, p + sizeof x);
    }
    return b;
  };
  // Signed 16-bit samples are divided by 32768: -32768 gives -1 and 16384 gives 0.5.
  EXPECT_EQ(convert_samples(SampleFormat::I16, bytes(std::int16_t(-32768), std::int16_t(16384))),
            (std::vector<float>{-1.0f, 0.5f}));
  // 1073741824 is 2^30, half of the full scale of 2^31.
  EXPECT_EQ(convert_samples(SampleFormat::I32, bytes(std::int32_t(1073741824))), (std::vector<float>{0.5f}));
  // Unsigned samples have their zero at 32768, so 0 becomes (0 - 32768) / 32768 = -1.
  EXPECT_EQ(convert_samples(SampleFormat::U16, bytes(std::uint16_t(0), std::uint16_t(32768))),
            (std::vector<float>{-1.0f, 0.0f}));
  EXPECT_EQ(convert_samples(SampleFormat::F32, bytes(0.25f)), (std::vector<float>{0.25f}));
  for (auto f : {SampleFormat::U8, SampleFormat::I24, SampleFormat::F64}) EXPECT_FALSE(sample_format_supported(f));
  EXPECT_EQ(sample_format_name(SampleFormat::U8), "U8");
  EXPECT_EQ(sample_format_name(SampleFormat::DsdU32), "DsdU32");
}

// Pushes the parts in order into one segmenter and gathers the utterances that were closed on the
// way; speech still open at the end stays in the segmenter.
std::vector<Utterance> push_all(SpeechSegmenter& s, const std::vector<std::vector<float>>& parts) {
  std::vector<Utterance> all;
  for (const auto& p : parts)
    for (auto& u : s.push(p)) all.push_back(std::move(u));
  return all;
}

TEST(Segmenter, VoicedRunsAfterQuietFrames) {
  struct Case {
    std::size_t before, voiced;
    std::size_t utterances;
    std::uint64_t start;  // of the one utterance
  };
  // With 15 quiet frames the preroll keeps the last ten, so the utterance starts at frame 5. With
  // three quiet frames or none it starts at 0. Three voiced frames are too few to make an
  // utterance, four are enough.
  for (Case c : {Case{15, 4, 1, 5 * FRAME}, Case{15, 3, 0, 0}, Case{3, 4, 1, 0}, Case{0, 5, 1, 0}}) {
    SpeechSegmenter s;
    auto out = push_all(s, {frames(c.before, false), frames(c.voiced, true), frames(QUIET_END_FRAMES, false)});
    ASSERT_EQ(out.size(), c.utterances) << c.before << "/" << c.voiced;
    if (!out.empty()) {
      EXPECT_EQ(out[0].start, c.start);
      std::size_t pre = std::min<std::size_t>(c.before, PREROLL_FRAMES);
      // An utterance holds the preroll, the voiced frames and the quiet frames that closed it; for
      // the first case that is 10 + 4 + QUIET_END_FRAMES frames.
      EXPECT_EQ(out[0].samples.size(), (pre + c.voiced + QUIET_END_FRAMES) * FRAME);
      EXPECT_FALSE(s.in_speech());
    }
  }
}

TEST(Segmenter, SilenceAloneGivesNothingAndThePrerollHoldsTenFrames) {
  SpeechSegmenter s;
  // 700 quiet frames go in, far more than the preroll may keep, so old frames have to be dropped
  // as new ones come.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(s.push(frames(7, false)).empty());
  EXPECT_EQ(s.preroll_frames(), PREROLL_FRAMES);
  EXPECT_FALSE(s.flush());
}

TEST(Segmenter, ContinuousSpeechIsCutIntoUtterancesOf224160Samples) {
  SpeechSegmenter s;
  // Of the 12 quiet frames the preroll keeps ten, hence the start at frame 2. The first utterance
  // is full at 467 frames of 480 samples, ten of them quiet and 457 voiced. The 477 voiced frames
  // left fill a second one, and the last ten stay open.
  auto out = push_all(s, {frames(12, false), tone(467 * FRAME * 2, 0.5f)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].samples.size(), 224160u);
  EXPECT_EQ(out[0].start, 2 * FRAME);
  EXPECT_EQ(out[1].samples.size(), 224160u);
  // The second utterance begins right where the first was cut: no sample is lost or repeated
  // between them.
  EXPECT_EQ(out[1].start, out[0].start + 224160u);
}

TEST(Segmenter, PartialFramesWaitAndFlushAppendsThem) {
  SpeechSegmenter s;
  auto v = tone(FRAME, 0.5f);
  // 479 samples are one short of a frame, and a frame is judged only when it is complete; the one
  // sample pushed next completes it.
  EXPECT_TRUE(s.push(std::span(v).first(479)).empty());
  EXPECT_FALSE(s.in_speech());
  EXPECT_TRUE(s.push(std::span(v).subspan(479)).empty());
  EXPECT_TRUE(s.in_speech());
  s.push(frames(4, true));
  s.push(tone(100, 0.5f));
  auto u = s.flush();
  ASSERT_TRUE(u);
  // The five voiced frames come back together with the 100 samples that never filled a sixth.
  EXPECT_EQ(u->samples.size(), 5 * FRAME + 100);
  // The first flush emptied the segmenter, so a second one has nothing to give.
  EXPECT_FALSE(s.flush());
}

TEST(Segmenter, TheThresholdLiesAt0008) {
  for (auto [amp, voiced] : {std::pair{0.0079f, false}, std::pair{0.0081f, true}}) {
    std::vector<float> square(FRAME, amp);
    // A square wave that alternates between -amp and amp has an RMS of exactly amp, which puts the
    // level just below or just above the threshold.
    for (std::size_t i = 0; i < square.size(); i += 2) square[i] = -amp;
    SpeechSegmenter s;
    s.push(square);
    EXPECT_EQ(s.in_speech(), voiced) << amp;
  }
}

// Builds a RIFF file with an optional fmt chunk, a foreign LIST chunk of odd size and the data, so
// that the reader has to step over a chunk and its pad byte. UINT32_MAX as data_size means the
// true size; another value is written as given. The samples are written as 16 bits whatever `bits`
// claims.
std::string wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const std::vector<std::int16_t>& data,
                bool with_fmt = true, std::uint32_t data_size = UINT32_MAX) {
  auto le = [](std::string& s, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xff);
  };
  std::string body = "WAVE";
  if (with_fmt) {
    body += "fmt ";
    le(body, 16, 4);
    le(body, 1, 2);
    le(body, channels, 2);
    le(body, rate, 4);
    le(body, rate * channels * bits / 8, 4);
    le(body, channels * bits / 8, 2);
    le(body, bits, 2);
  }
  body += "LIST";
  le(body, 3, 4);
  body += "abc";
  body += '\0';  // the pad byte of an odd-sized chunk
  body += "data";
  le(body, data_size == UINT32_MAX ? std::uint32_t(data.size() * 2) : data_size, 4);
  for (auto x : data) le(body, std::uint16_t(x), 2);
  std::string out = "RIFF";
  le(out, std::uint32_t(body.size()), 4);
  return out + body;
}

TEST(ParseWav, RefusesWhatIsNot16BitPcm) {
  std::string good = wav(1, 16000, 16, std::vector<std::int16_t>(20, 100));
  std::string not_riff = good;
  not_riff[0] = 'X';
  std::string no_data = good.substr(0, good.find("data"));
  // Eight zero bytes take the place of the data chunk's header, so the file keeps a reasonable
  // length but has no chunk named data.
  no_data.append(8, '\0');
  // 43 bytes is one less than the 44 of a plain WAV header. The 8-bit and 24-bit files differ from
  // the good one in what their fmt chunk declares.
  for (const std::string& bad :
       {good.substr(0, 43), not_riff, wav(1, 16000, 8, std::vector<std::int16_t>(20, 1)),
        wav(1, 16000, 24, std::vector<std::int16_t>(20, 1)), no_data})
    EXPECT_FALSE(parse_wav(bad)) << bad.size();
}

TEST(ParseWav, ReadsSamplesDownmixedWithTheRate) {
  // The first frame averages 16384 and -16384 to 0, the second keeps 32767 / 32768, and the fifth
  // sample is dropped because it has no partner.
  auto st = parse_wav(wav(2, 48000, 16, {16384, -16384, 32767, 32767, 5}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->rate, 48000u);
  EXPECT_EQ(st->samples, (std::vector<float>{0.0f, 32767.0f / 32768.0f}));
  // Without a fmt chunk the arguments for two channels and 48 kHz never reach the file; the reader
  // falls back to mono at 16 kHz, so all 30 samples remain.
  auto bare = parse_wav(wav(2, 48000, 16, std::vector<std::int16_t>(30, 16384), false));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rate, 16000u);
  EXPECT_EQ(bare->samples.size(), 30u);
  // A data size past the end reads to the end; a chunk size near 4 GiB does not wrap around.
  auto long_data = parse_wav(wav(1, 16000, 16, std::vector<std::int16_t>(10, 16384), true, 0xfffffff0u));
  ASSERT_TRUE(long_data);
  EXPECT_EQ(long_data->samples.size(), 10u);
  std::string huge = wav(1, 16000, 16, {1});
  std::size_t list = huge.find("LIST");
  // The size field follows the four letters of the chunk's name. With all its bytes at 0xff the
  // LIST chunk covers the rest of the file, and the data chunk behind it must not be found.
  huge[list + 4] = huge[list + 5] = huge[list + 6] = huge[list + 7] = char(0xff);
  EXPECT_FALSE(parse_wav(huge));
}

}  // namespace
}  // namespace zq::speech
