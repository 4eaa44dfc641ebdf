// Sound files through FFmpeg and LAME: the recorder's WAV compressed to MP3 and M4A and probed with
// ffprobe (rate, channels, bit rate, duration), decoded back, the espeak-ng fixture in 48 kHz
// stereo decoded to 16 kHz mono, the peak normalisation, and the WAV headers compression refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include "support/ffprobe.h"
#include "zq/speech/encode.h"

namespace zq::speech {
namespace {

namespace fs = std::filesystem;

// Writes generated WAV files into a temporary directory, runs them through compression and
// decoding, and compares the results with what ffprobe reports and with the known length of the
// tone. TempDir gives a test a fresh directory and removes it with its content at the end of the
// scope. put and recorder_wav lay down the bytes of a recording, and the refusal cases then damage
// single fields by their offset, so those cases depend on the fixed 44-byte header that
// recorder_wav writes.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the Xs in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/zq-encode.XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Appends the low bytes of the value, least significant first, as WAV wants them: 16 in four bytes
// is 10 00 00 00 in hex.
void put(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// A WAV laid out as the recorder writes it: a tone of `seconds` at 16 kHz.
std::string recorder_wav(float seconds, std::uint16_t channels, std::uint32_t rate = 16000) {
  std::size_t frames = std::size_t(seconds * float(rate));
  std::string s = "RIFF";
  // The RIFF size leaves out its own first eight bytes: 36 bytes of the remaining header and the
  // data. Three seconds of mono at 16 kHz give 96000 + 36.
  put(s, std::uint32_t(frames * channels * 2 + 36), 4);
  s += "WAVEfmt ";
  put(s, 16, 4);
  put(s, 1, 2);
  put(s, channels, 2);
  put(s, rate, 4);
  put(s, rate * channels * 2, 4);
  put(s, channels * 2u, 2);
  put(s, 16, 2);
  s += "data";
  put(s, std::uint32_t(frames * channels * 2), 4);
  // Each channel of a frame gets the same sample, so a stereo file carries the mono tone twice.
  for (std::size_t i = 0; i < frames; ++i)
    for (int k = 0; k < channels; ++k)
      put(s, std::uint16_t(std::int16_t(6000 * std::sin(float(i) * 2.0f * 3.14159265f * 330 / float(rate)))), 2);
  return s;
}

using zq::speech::testing::probe;

TEST(Compress, Mp3AndM4aHaveTheRatesAndLengthOfTheRecording) {
  TempDir dir;
  auto wav = dir.path / "sound.wav";
  std::ofstream(wav, std::ios::binary) << recorder_wav(3.0f, 1);
  struct Case {
    Compression kind;
    const char* name;
    const char* codec;
    const char* rate;
  };
  // MP3 keeps the recording's 16 kHz, while the AAC file is expected at 48 kHz.
  for (const Case& c : {Case{Compression::Mp3, "sound.mp3", "mp3", "16000"}, Case{Compression::Aac, "sound.m4a", "aac", "48000"}}) {
    auto out = dir.path / c.name;
    std::vector<float> shares;
    auto done = compress_recording(wav, out, c.kind, [&](float f) { shares.push_back(f); });
    ASSERT_TRUE(done) << c.name << " " << *done.error().param("reason");
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares.back(), 1.0f);
    // The reported shares may repeat but must not fall, and the last one is exactly 1.
    for (std::size_t i = 1; i < shares.size(); ++i) EXPECT_LE(shares[i - 1], shares[i]);
    auto info = probe(out);
    EXPECT_EQ(info["codec_name"], c.codec) << c.name;
    EXPECT_EQ(info["sample_rate"], c.rate) << c.name;
    EXPECT_EQ(info["channels"], "1") << c.name;
    // Both codecs work in whole frames and pad the ends, so the length is allowed 0.15 s of
    // difference.
    EXPECT_NEAR(std::stod(info["duration"]), 3.0, 0.15) << c.name;
    auto secs = audio_file_seconds(out);
    ASSERT_TRUE(secs);
    EXPECT_NEAR(*secs, 3.0f, 0.15f) << c.name;
    // Read back through the decoder: three seconds at 16 kHz.
    auto samples = decode_audio_file(out);
    ASSERT_TRUE(samples) << c.name;
    EXPECT_NEAR(double(samples->size()), 48000.0, 3000.0) << c.name;
  }
  EXPECT_EQ(probe(dir.path / "sound.mp3")["bit_rate"], "32000");

  // Two channels: 64 kbit/s of MP3.
  std::ofstream(wav, std::ios::binary | std::ios::trunc) << recorder_wav(2.0f, 2);
  // Progress is optional: a null callback must be accepted.
  ASSERT_TRUE(compress_recording(wav, dir.path / "two.mp3", Compression::Mp3, nullptr));
  auto two = probe(dir.path / "two.mp3");
  EXPECT_EQ(two["channels"], "2");
  EXPECT_EQ(two["bit_rate"], "64000");
}

TEST(Compress, RefusesWavsItDidNotWrite) {
  TempDir dir;
  std::string good = recorder_wav(1.0f, 1);
  std::string not_riff = good;
  not_riff.replace(0, 4, "RIFX");
  std::string extra_chunk = good;
  // Offset 36 is where the data chunk's name stands, after 12 bytes of RIFF header and 24 of fmt
  // chunk.
  extra_chunk.replace(36, 4, "LIST");
  std::string no_rate = good;
  // Offset 24 holds the four bytes of the sample rate.
  no_rate.replace(24, 4, std::string(4, '\0'));
  // The header still announces 32000 bytes of data, but 1000 of them are gone.
  std::string short_data = good.substr(0, good.size() - 1000);
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;  // nullptr: any reason
  };
  const Case cases[] = {
      {"not RIFF", not_riff, "not a WAV file written here"},
      {"a chunk before the data", extra_chunk, "not a WAV file written here"},
      {"rate 0", no_rate, "not a WAV file written here"},
      {"shorter than its header says", short_data, nullptr},
      {"shorter than a header", "RIFF", nullptr},
  };
  for (const auto& c : cases) {
    auto wav = dir.path / "in.wav";
    // The cases reuse one file name, so the file is truncated before each is written.
    std::ofstream(wav, std::ios::binary | std::ios::trunc) << c.bytes;
    auto r = compress_recording(wav, dir.path / "out.mp3", Compression::Mp3, nullptr);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), "err.record.compress") << c.what;
    if (c.reason) {
      EXPECT_EQ(*r.error().param("reason"), c.reason) << c.what;
    }
  }
  EXPECT_EQ(compress_recording(dir.path / "none.wav", dir.path / "o.mp3", Compression::Aac, nullptr).error().code(),
            "err.record.compress");
}

TEST(Decode, StereoSpeechBecomesOneChannelAt16k) {
  auto samples = decode_audio_file(fs::path(SPEECH_FIXTURES) / "speech-48k-stereo.wav");
  ASSERT_TRUE(samples);
  auto mono = decode_audio_file(fs::path(SPEECH_FIXTURES) / "speech-16k.wav");
  ASSERT_TRUE(mono);
  // 50 samples are about 3 ms at 16 kHz, room for the resampler's rounding at the ends.
  EXPECT_NEAR(double(samples->size()), double(mono->size()), 50.0);
  auto secs = audio_file_seconds(fs::path(SPEECH_FIXTURES) / "speech-16k.wav");
  ASSERT_TRUE(secs);
  EXPECT_NEAR(*secs, float(mono->size()) / 16000.0f, 0.01f);

  TempDir dir;
  std::ofstream(dir.path / "picture.png", std::ios::binary) << "\x89PNG\r\n\x1a\n not really";
  std::ofstream(dir.path / "text.mp3") << "hello";
  // A file that only starts like a picture, a text under an MP3 name and a file that does not
  // exist all end in the same error code, each with a reason.
  for (auto name : {"picture.png", "text.mp3", "none.wav"}) {
    auto r = decode_audio_file(dir.path / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), "err.transcribe.read") << name;
    EXPECT_NE(r.error().param("reason"), nullptr);
  }
}

TEST(Decode, QuietAudioIsRaisedUpToTheCap) {
  struct Case {
    float peak;
    float after;
  };
  // The target peak is 0.5 and the gain stops at 20. A peak of 0.1 needs a gain of 5 and reaches
  // 0.5; 0.01 would need 50 and ends at 0.01 * 20 = 0.2. Peaks from 0.5 up are left alone, and
  // silence stays silence.
  for (const Case& c : {Case{0.1f, 0.5f}, Case{0.01f, 0.2f}, Case{0.5f, 0.5f}, Case{0.9f, 0.9f}, Case{0.0f, 0.0f}}) {
    // The largest value is negative, so the peak has to be taken from absolute values, and the NaN
    // must not spoil it.
    std::vector<float> s = {0.0f, -c.peak, c.peak / 2, std::nanf("")};
    normalise_peak(s);
    EXPECT_FLOAT_EQ(std::fabs(s[1]), c.after) << c.peak;
  }
}

}  // namespace
}  // namespace zq::speech
