// The live recorder: the microphone, the computer's sound or both, written while captured into one
// 16 kHz 16-bit PCM WAV file on the thread "zarni-record", with counters the commands read (time,
// level, pause, a microphone that gives only zeros), and the repair of a file a crash left behind.
// Invariants: the WAV file is created exclusively and never removed here; its header is rewritten
// and flushed at least every `header_every` and once more at the end, so after any end the file
// holds a header that matches what was written; the data size never passes the 32-bit cap: the
// recording ends with "err.record.write" before writing samples that no header could reach.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "zq/base/error.h"
#include "zq/base/wav.h"

namespace zq::speech {

enum class RecordInput : int { Mic = 0, System = 1, Both = 2 };
std::optional<RecordInput> parse_record_input(std::string_view name);
std::string_view record_input_name(RecordInput input);

inline constexpr std::uint32_t WAV_HEADER = zq::WAV_HEADER_BYTES;
inline constexpr std::uint32_t WAV_RATE = 16000;
inline constexpr std::uint32_t WAV_DATA_CAP = 4294967259u;

struct RecorderCounters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint32_t> level_bits{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> mic_silent{false};
  std::atomic<bool> ended{false};
};

// What tests shrink or replace; the defaults are the recorder's own.
struct RecorderOptions {
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds header_every{2000};
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
  std::uint32_t data_cap = WAV_DATA_CAP;
};

class Recorder {
 public:
  // Opens the sources, creates the file and waits until recording has begun.
  static Result<Recorder> start(RecordInput input, const std::filesystem::path& wav, RecorderOptions options = {});

  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  ~Recorder();  // stops as `stop` does and drops the result

  // Ends the recording and answers its length in seconds, or the error the recording ended with.
  Result<float> stop();
  void set_paused(bool paused);
  bool is_paused() const;
  float level() const;
  float seconds() const;
  bool mic_silent() const;
  // The recording thread has finished while it is not yet joined.
  bool has_ended() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  Recorder() = default;
  std::filesystem::path path_;
  std::shared_ptr<RecorderCounters> counters_;
  std::thread thread_;
  std::shared_ptr<std::optional<Status>> result_;  // set by the thread just before it ends
};

// Writes the 44-byte header at the start of `fd` and flushes the file to disk.
Status write_wav_header(int fd, std::uint16_t channels, std::uint32_t data_size);

struct WavRepair {
  std::uint16_t channels = 1;
  float seconds = 0;
};
// Sets a WAV file's sizes from its length (cut to whole frames) after a crash.
Result<WavRepair> repair_wav(const std::filesystem::path& wav);

// The largest RMS of the 480-sample blocks of `samples` (not-a-number blocks ignored).
float chunk_level(const float* samples, std::size_t count);

// Keeps the computer from sleeping while held (best effort: none when the system offers no way).
class SleepInhibitor {
 public:
  SleepInhibitor();
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace zq::speech
