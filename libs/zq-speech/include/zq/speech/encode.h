// Sound files in and out: any sound or video file decoded to 16 kHz mono floats (first audio
// stream, channels averaged, peak-normalised quiet audio), a file's playing time, and the
// recorder's WAV compressed to MP3 (LAME) or to AAC in an MPEG-4 file (FFmpeg's encoder, 48 kHz).
// Invariants: compression reads and encodes one second at a time and reports progress after each
// block, reaching exactly 1 on the last; a header that is not the recorder's is refused.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "zq/base/error.h"

namespace zq::speech {

// "err.transcribe.read" {reason} on any failure, "the file holds no sound" without audio.
Result<std::vector<float>> decode_audio_file(const std::filesystem::path& path);
// Seconds of the file's duration; 0 when the container does not tell. "err.transcribe.read".
Result<float> audio_file_seconds(const std::filesystem::path& path);

enum class Compression { Mp3, Aac };
using CompressProgress = std::function<void(float)>;
// "err.record.compress" {reason} on any failure; a partly written output is left in place.
Status compress_recording(const std::filesystem::path& wav, const std::filesystem::path& out, Compression kind,
                          const CompressProgress& progress);

// Scales audio whose peak lies in (0, 0.5) by min(0.5 / peak, 20).
void normalise_peak(std::vector<float>& samples);

}  // namespace zq::speech
