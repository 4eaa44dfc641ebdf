// The one WAV writer: the header's fields for each rate and channel count, and the samples'
// conversion to 16 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zq/base/wav.h"

namespace {

// Reads four bytes, lowest first: 80 3E 00 00 (hex) gives 0x3E80, or 16000. Going through uint8_t
// stops a signed char of 0x80 or more from spreading its sign bit over the higher bytes. The
// caller must make sure at + 3 lies inside the string.
std::uint32_t u32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
  return std::uint16_t(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}

TEST(Wav, HeaderFields) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate, data;
  };
  // The last size is the largest that fits: 4294967259 + 36 = 4294967295, the top of 32 bits.
  for (const Case& c : std::vector<Case>{{1, 16000, 0}, {2, 16000, 64000}, {1, 22050, 6}, {2, 48000, 4294967259u}}) {
    const auto a = zq::wav_header(c.channels, c.rate, c.data);
    const std::string h(reinterpret_cast<const char*>(a.data()), a.size());
    // Stops here on a wrong size, as the fixed offsets below rely on 44 bytes.
    ASSERT_EQ(h.size(), 44u);
    EXPECT_EQ(h.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    EXPECT_EQ(u32(h, 4), c.data + 36);
    EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(h, 16), 16u);
    EXPECT_EQ(u16(h, 20), 1u);  // PCM
    EXPECT_EQ(u16(h, 22), c.channels);
    EXPECT_EQ(u32(h, 24), c.rate);
    EXPECT_EQ(u32(h, 28), c.rate * 2u * c.channels);
    EXPECT_EQ(u16(h, 32), 2u * c.channels);
    EXPECT_EQ(u16(h, 34), 16u);
    EXPECT_EQ(h.substr(36, 4), "data");
    EXPECT_EQ(u32(h, 40), c.data);
  }
}

TEST(Wav, MonoFileAndSampleConversion) {
  const std::vector<float> in = {0.5f, -2.0f, 1.5f, 1.0f, -1.0f, std::nanf(""), 0.0f, -0.5f, 1e-5f};
  // Samples are clamped to -1..1, scaled by 32767 and cut towards zero: 0.5 gives 16383.5, so
  // 16383, and 1e-5 gives about 0.33, so 0. NaN becomes silence.
  const std::vector<std::int16_t> want = {16383, -32767, 32767, 32767, -32767, 0, 0, -16383, 0};
  const std::string w = zq::mono_wav(in, 22050);
  ASSERT_EQ(w.size(), 44 + 2 * in.size());
  const auto a = zq::wav_header(1, 22050, std::uint32_t(2 * in.size()));
  EXPECT_EQ(w.substr(0, 44), std::string(reinterpret_cast<const char*>(a.data()), a.size()));
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(zq::pcm16(in[i]), want[i]) << in[i];
    // The cast restores the sign: 0x8001 reads as 32769 and becomes -32767.
    EXPECT_EQ(std::int16_t(u16(w, 44 + 2 * i)), want[i]) << in[i];
  }
  EXPECT_EQ(zq::mono_wav({}, 16000).size(), 44u);
}

}  // namespace
