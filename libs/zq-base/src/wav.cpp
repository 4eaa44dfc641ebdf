// 16-bit PCM WAV (see zq/base/wav.h).
#include "zq/base/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zq {
namespace {

// Written byte by byte, low byte first, as WAV requires, whatever the machine's own byte order.
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::int16_t pcm16(float sample) {
  // clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(sample)) return 0;
  // Scaling by 32767 keeps both ends in range: 1.0 gives 32767 and -1.0 gives -32767. The fraction
  // is cut off, so 0.5 gives 16383.
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

std::array<unsigned char, WAV_HEADER_BYTES> wav_header(std::uint16_t channels, std::uint32_t rate,
                                                       std::uint32_t data_bytes) {
  std::array<unsigned char, WAV_HEADER_BYTES> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36.
  put32(h.data() + 4, data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);
  put16(h.data() + 22, channels);
  put32(h.data() + 24, rate);
  // Bytes per second: mono at 16000 samples per second gives 1 * 2 * 16000 = 32000.
  put32(h.data() + 28, std::uint32_t(channels) * 2 * rate);
  put16(h.data() + 32, static_cast<std::uint16_t>(channels * 2));
  put16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data_bytes);
  return h;
}

std::string mono_wav(std::span<const float> samples, std::uint32_t rate) {
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  const auto header = wav_header(1, rate, data);
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  out.resize(WAV_HEADER_BYTES + data);
  char* p = out.data() + WAV_HEADER_BYTES;
  for (float s : samples) {
    // Unsigned, so that the shift below yields the plain high byte for negative samples too.
    const auto v = static_cast<std::uint16_t>(pcm16(s));
    *p++ = static_cast<char>(v & 0xFF);
    *p++ = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace zq
