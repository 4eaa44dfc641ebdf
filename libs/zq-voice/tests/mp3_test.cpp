// MP3 writing through LAME read back by ffprobe and by the decoder, decoding of MP3 that LAME
// made (mono 24 kHz, stereo 44.1 kHz, with an ID3v2 tag), joining, and the two sample steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zq/base/json.h"
#include "zq/voice/mp3.h"

namespace zq::voice {
namespace {
namespace fs = std::filesystem;

// Sound goes out through encode_mp3 to a file in a fresh temporary folder and comes back two ways:
// through ffprobe's JSON, and through decode_mp3 on the file's bytes. Fixture files cover decoding
// of input this encoder did not write. The smaller steps, which are doubling, mixing, resampling,
// joining and the MP3 check, are tested on values short enough to work out by hand. ffprobe has to
// be on the path.
const fs::path MP3 = fs::path(ZARNI_VOICE_FIXTURES) / "mp3";

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs the writable buffer of a string and not a
    // literal.
    std::string t = (fs::temp_directory_path() / "zarni-mp3-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Only standard output is collected and the exit status is dropped. A command that fails to start
// gives an empty string, which then shows up as a JSON parse failure in the caller.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Mp3, EncodeRefusesOtherRatesAndTouchesNothing) {
  TempDir dir;
  auto r = encode_mp3({0.1f, 0.2f}, 44100, dir.path / "x.mp3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.voice.failed");
  EXPECT_EQ(*r.error().param("reason"), "cannot encode sound at 44100 Hz");
  // The refusal has to come before any output or temporary file is created.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(Mp3, DoubledSignal) {
  // Each sample is followed by its midpoint with the next one, and the last is repeated. The
  // midpoint is taken before clamping: 0.5 and -1.5 give -0.5, so -0.5 * 32767 = -16383.5, cut
  // toward zero to -16383. Clamping first would give -0.25 there. Only then is -1.5 limited to
  // -32767.
  EXPECT_EQ(double_rate_pcm({0.5f, -1.5f}), (std::vector<std::int16_t>{16383, -16383, -32767, -32767}));
  // NaN has to become silence, since converting it to an integer is undefined.
  EXPECT_EQ(double_rate_pcm({std::nanf("")}), (std::vector<std::int16_t>{0, 0}));
  EXPECT_TRUE(double_rate_pcm({}).empty());
}

TEST(Mp3, OneSecondReadsBackAsMonoMp3At44100) {
  TempDir dir;
  std::vector<float> tone(22050);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(float(i) * 2.0f * 3.14159265f * 440.0f / 22050.0f);
  const fs::path out = dir.path / "note.mp3";
  {
    // The target exists beforehand, so the encoder must replace it and not fail or append. The
    // inner block closes the stream before encoding starts.
    std::ofstream(out) << "an older file";
  }
  ASSERT_TRUE(encode_mp3(tone, 22050, out));
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);
  auto probe = zq::parse_strict(run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,bit_rate "
                                    "-show_entries format=duration -of json '" + out.string() + "'"));
  ASSERT_TRUE(probe) << probe.error();
  const auto& s = (*probe)["streams"][0];
  EXPECT_EQ(s["codec_name"], "mp3");
  EXPECT_EQ(s["sample_rate"], "44100");
  EXPECT_EQ(s["channels"], 1);
  EXPECT_NEAR(std::stod(s["bit_rate"].get<std::string>()), 96000, 2000);
  // MP3 comes in whole frames with encoder delay and padding, so lengths are compared with a
  // margin: 0.1 s here, and 2500 samples, about 0.11 s at 22050 Hz, for the decoder below.
  EXPECT_NEAR(std::stod((*probe)["format"]["duration"].get<std::string>()), 1.0, 0.1);
  // Our decoder reads it back at the voices' rate.
  auto back = decode_mp3(read(out), 22050);
  ASSERT_TRUE(back) << back.error().code();
  EXPECT_NEAR(double(back->size()), 22050.0, 2500.0);
}

TEST(Mp3, EncodeOfNothingAndIntoAMissingFolder) {
  TempDir dir;
  ASSERT_TRUE(encode_mp3({}, 22050, dir.path / "empty.mp3"));
  EXPECT_TRUE(fs::exists(dir.path / "empty.mp3"));
  // The temp file's name is short whatever the target's, so the longest name a folder takes works.
  const fs::path longest = dir.path / (std::string(251, 'n') + ".mp3");
  ASSERT_TRUE(encode_mp3({0.1f}, 22050, longest));
  EXPECT_TRUE(fs::exists(longest));
  auto r = encode_mp3({0.1f}, 22050, dir.path / "no" / "such.mp3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.voice.failed");
  // The encoder reports the missing folder and does not create it.
  EXPECT_FALSE(fs::exists(dir.path / "no"));
}

TEST(Mp3, DecodeFromMemoryAtTheWantedRate) {
  const std::string mono24 = read(MP3 / "tone24k.mp3");
  auto native = decode_mp3(mono24, 24000);
  ASSERT_TRUE(native) << native.error().code();
  ASSERT_GT(native->size(), 20000u);
  auto at22 = decode_mp3(mono24, 22050);
  ASSERT_TRUE(at22);
  // The step is 24000 / 22050, about 1.088 input samples for one output sample, and the count is
  // cut down to a whole number. The expression divides by the ratio in doubles so that it rounds
  // as the decoder does.
  EXPECT_EQ(at22->size(), std::size_t(double(native->size()) / (24000.0 / 22050.0)));
  auto stereo = decode_mp3(read(MP3 / "stereo44k.mp3"), 22050);
  ASSERT_TRUE(stereo);
  EXPECT_NEAR(double(stereo->size()), 11025.0, 1500.0);
  auto tagged = decode_mp3(read(MP3 / "tagged.mp3"), 24000);
  ASSERT_TRUE(tagged);
  // An equal sample count shows that the tag is skipped and not decoded as sound.
  EXPECT_EQ(tagged->size(), native->size());
  auto bad = decode_mp3("this is not sound at all", 22050);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "err.voice.failed");
}

TEST(Mp3, Joining) {
  // The four size bytes carry 7 bits each, so 00 00 01 00 means 1 * 128 = 128 bytes after the
  // 10-byte header. The explicit length 10 keeps the zero bytes, at which a plain literal would
  // end.
  const std::string tag = std::string("ID3\x04\x00\x00\x00\x00\x01\x00", 10) + std::string(128, 't');
  const std::string second = tag + "AUDIO2";
  // The first part keeps its tag and later parts lose theirs. A size of 7f 7f means 127 * 128 +
  // 127 = 16383 bytes, more than the part holds, so that part adds nothing. Flag 0x10 announces a
  // 10-byte footer: 10 + 2 + 10 = 22 bytes go and "X" stays.
  const struct {
    std::vector<std::string> parts;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{second}, second},
      {{"P1", second}, "P1AUDIO2"},
      {{"P1", "ID3abcdef"}, "P1ID3abcdef"},  // 9 bytes: no tag to read
      {{"P1", std::string("ID3\x04\x00\x00\x00\x00\x7f\x7f", 10) + "short"}, "P1"},
      {{"P1", std::string("ID3\x04\x00\x10\x00\x00\x00\x02", 10) + "ab" + std::string(10, 'f') + "X"}, "P1X"},
      {{"P1", "plain", second}, "P1plainAUDIO2"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_mp3(c.parts), c.joined);
  EXPECT_EQ(join_mp3({"P1", second}).substr(2), second.substr(138));
}

TEST(Mp3, MixAndResample) {
  std::vector<float> out{9.0f};
  const float values[] = {1.0f, 3.0f, -2.0f, 2.0f, 5.0f};
  // Mixing appends, so the 9 already in the vector stays. The pairs average to 2 and 0, and the
  // lone fifth value is still divided by the two channels: 5 / 2 = 2.5.
  mix_to_mono(out, values, 5, 2);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 2.0f, 0.0f, 2.5f}));
  // Output sample i is read at position i * step, between neighbours if need be: with 0.5, sample
  // 3 lies at 1.5 and gives 1.5. With step 2 below, positions 0 and 2 give 0 and 4.
  EXPECT_EQ(resample_linear({0.0f, 1.0f, 2.0f}, 0.5, 5), (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f}));
  EXPECT_EQ(resample_linear({0.0f, 2.0f, 4.0f, 6.0f}, 2.0, 2), (std::vector<float>{0.0f, 4.0f}));
  EXPECT_TRUE(looks_like_mp3(read(MP3 / "tone24k.mp3")));
  // The three letters "ID3" are enough here; what follows them need not be a valid tag.
  EXPECT_TRUE(looks_like_mp3("ID3xyz"));
  EXPECT_FALSE(looks_like_mp3("{\"error\":1}"));
  EXPECT_FALSE(looks_like_mp3(""));
}

}  // namespace
}  // namespace zq::voice
