// MP3 and sample helpers of reading aloud: spoken samples to an MP3 file (LAME), MP3 bytes from an
// online voice back to samples (FFmpeg, decoded from memory: no temporary file), the joining of
// several MP3 answers, and two small sample steps. Everything here blocks.
// Invariants: `encode_mp3` writes a temp file beside the target and renames it over the target
// only when the whole file is written, so a failure leaves no partial file and any earlier file
// at the path untouched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"

namespace zq::voice {

// The doubled-rate 16-bit signal that is encoded: per input sample q(x[i]) then q((x[i]+x[i+1])/2).
std::vector<std::int16_t> double_rate_pcm(const std::vector<float>& samples);
// Writes MP3 at 44100 Hz, mono, 96 kbit/s. The rate must be 22050.
Status encode_mp3(const std::vector<float>& samples, std::uint32_t rate, const std::filesystem::path& path);
// Mono samples at the wanted rate.
Result<std::vector<float>> decode_mp3(std::string_view mp3, std::uint32_t rate);
// The parts in order, every leading ID3v2 tag but the first part's removed.
std::string join_mp3(const std::vector<std::string>& parts);
// Appends one value per frame of `channels` interleaved values (the mean of the frame).
void mix_to_mono(std::vector<float>& out, const float* values, std::size_t count, std::uint32_t channels);
std::vector<float> resample_linear(const std::vector<float>& input, double ratio, std::size_t count);
// Whether bytes begin like an MP3 file: an ID3v2 tag or an MPEG frame sync.
bool looks_like_mp3(std::string_view bytes);

}  // namespace zq::voice
