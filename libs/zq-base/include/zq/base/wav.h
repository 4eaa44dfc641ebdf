// 16-bit PCM WAV, written one way: the canonical 44-byte header (format 1, little-endian) and a
// whole mono file from float samples. A sample is clamped to [-1, 1], scaled by 32767 and
// truncated; not-a-number is silence.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zq {

inline constexpr std::uint32_t WAV_HEADER_BYTES = 44;

std::int16_t pcm16(float sample);
// The header of a file of `data_bytes` bytes of interleaved 16-bit samples.
std::array<unsigned char, WAV_HEADER_BYTES> wav_header(std::uint16_t channels, std::uint32_t rate,
                                                       std::uint32_t data_bytes);
// A whole mono file.
std::string mono_wav(std::span<const float> samples, std::uint32_t rate);

}  // namespace zq
