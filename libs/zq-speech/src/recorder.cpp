// The recording thread: it drains the sources' chunk queues every tick, resamples them to 16 kHz,
// builds the tick's chunk by the input's pacing rule, and appends it to the WAV file.
// "mic" and "both" follow the microphone; "system" fills silence with zeros so the file keeps in
// step with the clock (a loopback delivers nothing while nothing plays); "both" keeps at most one
// second of system sound waiting. Paused ticks drop their audio and add no time.
#include "zq/speech/recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <span>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "zq/base/wav.h"
#include "zq/speech/audio.h"

namespace zq::speech {
namespace {

using Clock = std::chrono::steady_clock;

// Recorder::start spawns a thread that runs record_loop and waits until that thread reports a
// begun or failed recording. On each tick the audio moves from a Source's channel through its
// resampler into a queue, then into one chunk, then as 16-bit samples into the file. Caller and
// thread talk through the atomics in RecorderCounters: stop and paused go in; frames, level_bits,
// mic_silent and ended come out. The thread's final Status lies in a plain shared slot, so it must
// be read only after the join. repair_wav works apart from all this, rebuilding a header from the
// file's length.
AppError write_error(std::string reason) { return err_reason("err.record.write", std::move(reason)); }
AppError errno_error() { return write_error(std::strerror(errno)); }

// Loops because pwrite may take only part of the data or be interrupted by a signal. The offset is
// explicit, so header rewrites and audio appends share one descriptor without disturbing each
// other's position.
Status pwrite_all(int fd, const void* data, std::size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    p += n;
    size -= std::size_t(n);
    at += n;
  }
  return {};
}

Status header_unflushed(int fd, std::uint16_t channels, std::uint32_t data_size) {
  const auto h = zq::wav_header(channels, WAV_RATE, data_size);
  return pwrite_all(fd, h.data(), h.size(), 0);
}

// One input with its own channel and resampler. The queue holds 16 kHz samples not yet written,
// and closed is set once the channel reports that its sender is gone.
struct Source {
  std::optional<CaptureStream> stream;
  ChunkReceiver rx;
  Resampler16k resampler;
  std::deque<float> queue;
  bool closed = false;

  // Empties the channel without blocking. Closing is only noted here, so record_loop can still
  // write what was drained before it ends the recording.
  void drain() {
    Chunk c;
    for (;;) {
      auto st = rx.try_recv(c);
      if (st == RecvStatus::Item) {
        auto out = resampler.push(c);
        queue.insert(queue.end(), out.begin(), out.end());
      } else {
        if (st == RecvStatus::Closed) closed = true;
        return;
      }
    }
  }
};

Result<Source> open_source(bool system) {
  auto [tx, rx] = make_channel<Chunk>();
  auto stream = system ? open_system_audio(std::move(tx)) : open_microphone(std::move(tx));
  if (!stream) return std::unexpected(stream.error());
  Source s;
  // The resampler needs the device's real rate, which is known only after opening, so it is built
  // here, before the stream is moved into the Source.
  ZQ_TRY(s.resampler, Resampler16k::open(stream->rate(), system ? "err.record.system" : "err.dictation.mic"));
  s.stream.emplace(std::move(*stream));
  s.rx = std::move(rx);
  return s;
}

// The start-up handshake between the recording thread and Recorder::start. The report stays empty
// until the first outcome is known, and lock guards it.
struct Started {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<Status> report;
};

// The recording thread's body; `started` is told once recording has begun or failed to.
Status record_loop(RecordInput input, const std::filesystem::path& path, RecorderCounters& counters,
                   const RecorderOptions& options, const std::function<void(Status)>& report) {
  auto now = [&] { return options.clock ? options.clock() : Clock::now(); };
  std::optional<Source> mic, sys;
  int fd = -1;
  std::uint16_t channels = input == RecordInput::Both ? 2 : 1;
  // Reports the failure to the waiting caller and closes the file if it was opened. Callers reset
  // the sources first, so the devices are released before the caller hears of the failure.
  auto fail_start = [&](AppError e) -> Status {
    report(std::unexpected(e));
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::move(e));
  };
  if (input != RecordInput::System) {
    auto s = open_source(false);
    if (!s) return fail_start(s.error());
    mic.emplace(std::move(*s));
  }
  if (input != RecordInput::Mic) {
    auto s = open_source(true);
    if (!s) {
      mic.reset();
      return fail_start(s.error());
    }
    sys.emplace(std::move(*s));
  }
  // The sources are opened first, so a refused device leaves no file behind. O_EXCL makes an
  // existing file an error instead of overwriting it.
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    auto e = errno_error();
    sys.reset();
    mic.reset();
    return fail_start(e);
  }
  if (auto h = header_unflushed(fd, channels, 0); !h) {
    sys.reset();
    mic.reset();
    return fail_start(h.error());
  }
  // Reporting comes before the sleep block is taken, because that is a synchronous D-Bus call with
  // a timeout of 1000 ms and the caller would wait for it too.
  report({});
  SleepInhibitor awake;

  std::uint32_t data_size = 0;
  Status loop_result;
  auto last_tick = now();
  auto last_header = last_tick;
  Clock::duration unpaused{0};
  std::vector<float> silence_check;
  bool silence_checked = input == RecordInput::System;
  std::vector<float> chunk;
  std::vector<std::int16_t> pcm;

  for (;;) {
    std::this_thread::sleep_for(options.tick);
    // Read before draining: when a stop is seen, this tick still collects and writes the sound
    // already waiting, and the loop ends at the bottom.
    bool stopping = counters.stop.load();
    if (mic) mic->drain();
    if (sys) sys->drain();
    auto tick = now();
    chunk.clear();
    if (counters.paused.load()) {
      if (mic) mic->queue.clear();
      if (sys) sys->queue.clear();
      counters.level_bits.store(0);
    } else {
      // Only unpaused ticks add to this sum, while last_tick moves on in every tick, so the first
      // tick after a pause does not count the paused time.
      unpaused += tick - last_tick;
      std::uint64_t frames = counters.frames.load();
      if (input == RecordInput::Mic) {
        chunk.assign(mic->queue.begin(), mic->queue.end());
        mic->queue.clear();
      } else if (input == RecordInput::System) {
        chunk.assign(sys->queue.begin(), sys->queue.end());
        sys->queue.clear();
        if (chunk.empty()) {
          float secs = std::chrono::duration<float>(unpaused).count();
          float want = secs * float(WAV_RATE);
          // Converting a float too large for the integer type is undefined, so values from 2^64 up
          // are clamped, and values not above zero become 0.
          std::uint64_t expected = want >= 1.8446744e19f ? std::numeric_limits<std::uint64_t>::max()
                                   : want > 0           ? std::uint64_t(want)
                                                        : 0;
          // Zeros are added only when the file lags the clock by more than 4000 frames (0.25 s),
          // and they stop 1600 frames (0.1 s) short to leave room for late sound. At 16000
          // expected and 11000 written, 3400 zeros bring the file to 14400.
          if (expected > frames + 4000) chunk.assign(std::size_t(expected - frames - 1600), 0.0f);
        }
      } else {
        // Each microphone sample makes one stereo frame, microphone left and system right. With
        // 800 microphone and 500 system samples the chunk holds 1600 values, and the last 300
        // frames have a zero on the right.
        chunk.reserve(mic->queue.size() * 2);
        for (float m : mic->queue) {
          chunk.push_back(m);
          if (sys->queue.empty()) {
            chunk.push_back(0.0f);
          } else {
            chunk.push_back(sys->queue.front());
            sys->queue.pop_front();
          }
        }
        // System samples beyond the microphone's count wait for the next tick. Trimming takes the
        // oldest from the front, so the delay between the two channels stays bounded.
        mic->queue.clear();
        while (sys->queue.size() > WAV_RATE) sys->queue.pop_front();
      }
      if (!silence_checked) {
        // Stepping by the channel count picks the left channel, so with "both" the system sound
        // cannot hide a dead microphone.
        for (std::size_t i = 0; i < chunk.size(); i += channels) silence_check.push_back(chunk[i]);
        if (silence_check.size() >= 2 * WAV_RATE) {
          std::size_t zeros = 0;
          for (float s : silence_check) zeros += s == 0.0f;
          // Judged once, on the first two seconds or slightly more: with exactly 32000 samples,
          // more than 30400 must be exactly zero. A quiet but working microphone gives small
          // nonzero values and does not count.
          if (double(zeros) > 0.95 * double(silence_check.size())) counters.mic_silent.store(true);
          silence_checked = true;
          silence_check.clear();
          silence_check.shrink_to_fit();
        }
      }
      if (!chunk.empty()) {
        float level;
        // The meter shows one level for both channels, so each frame is averaged first: 0.4 and
        // 0.2 count as 0.3.
        if (channels == 2) {
          std::vector<float> mixed(chunk.size() / 2);
          for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = (chunk[2 * i] + chunk[2 * i + 1]) / 2.0f;
          level = chunk_level(mixed.data(), mixed.size());
        } else {
          level = chunk_level(chunk.data(), chunk.size());
        }
        counters.level_bits.store(std::bit_cast<std::uint32_t>(level));
        pcm.resize(chunk.size());
        for (std::size_t i = 0; i < chunk.size(); ++i) pcm[i] = zq::pcm16(chunk[i]);
        std::uint64_t bytes = std::uint64_t(pcm.size()) * 2;
        // The sum is taken in 64 bits, since in 32 bits it could wrap and slip under the cap.
        if (std::uint64_t(data_size) + bytes > options.data_cap) {
          // Samples past the cap could never be reached through the header: end here instead.
          loop_result = std::unexpected(write_error("the recording has reached the largest size a sound file can hold"));
          break;
        }
        if (auto w = pwrite_all(fd, pcm.data(), bytes, off_t(WAV_HEADER) + off_t(data_size)); !w) {
          loop_result = std::unexpected(w.error());
          break;
        }
        // Advanced only after the whole chunk is written, so after a failed write the header still
        // describes complete audio only.
        data_size += std::uint32_t(bytes);
        counters.frames.fetch_add(chunk.size() / channels);
      }
    }
    // Refreshing the header as the file grows, paused or not, means an abrupt end leaves a file
    // whose header covers all but the latest stretch.
    if (tick - last_header >= options.header_every) {
      if (auto h = write_wav_header(fd, channels, data_size); !h) {
        loop_result = std::unexpected(h.error());
        break;
      }
      last_header = tick;
    }
    // Checked after the write, so the sound drained in the closing tick is kept. A lost device is
    // reported even if a stop was also requested.
    if ((mic && mic->closed) || (sys && sys->closed)) {
      loop_result = std::unexpected(err("err.record.device_gone"));
      break;
    }
    last_tick = tick;
    if (stopping) break;
  }
  // The devices are released before the final flush. The header is written after a failed loop
  // too, so the audio so far stays playable, and the loop's error takes precedence over a header
  // error.
  mic.reset();
  sys.reset();
  auto final_header = write_wav_header(fd, channels, data_size);
  ::close(fd);
  if (!loop_result) return loop_result;
  return final_header;
}

}  // namespace

// The match is exact and case-sensitive; any other text gives nullopt. record_input_name is the
// inverse.
std::optional<RecordInput> parse_record_input(std::string_view name) {
  if (name == "mic") return RecordInput::Mic;
  if (name == "system") return RecordInput::System;
  if (name == "both") return RecordInput::Both;
  return std::nullopt;
}

std::string_view record_input_name(RecordInput input) {
  switch (input) {
    case RecordInput::Mic:
      return "mic";
    case RecordInput::System:
      return "system";
    case RecordInput::Both:
      return "both";
  }
  return "mic";
}

// Returns the rms of the loudest FRAME-long block, not the mean of the chunk, so a short sound
// still shows. The last block may be shorter, NaN blocks are skipped, and no samples give 0.
float chunk_level(const float* samples, std::size_t count) {
  float best = 0.0f;
  for (std::size_t at = 0; at < count; at += FRAME) {
    std::size_t n = std::min(FRAME, count - at);
    float rms = block_rms(std::span<const float>(samples + at, n));
    if (!std::isnan(rms) && rms > best) best = rms;
  }
  return best;
}

// The fsync flushes the audio written before it along with the header, so it can be slow; the
// recording loop runs it only every header_every.
Status write_wav_header(int fd, std::uint16_t channels, std::uint32_t data_size) {
  ZQ_TRY_VOID(header_unflushed(fd, channels, data_size));
  if (::fsync(fd) != 0) return std::unexpected(errno_error());
  return {};
}

Result<Recorder> Recorder::start(RecordInput input, const std::filesystem::path& wav, RecorderOptions options) {
  Recorder r;
  r.path_ = wav;
  r.counters_ = std::make_shared<RecorderCounters>();
  r.result_ = std::make_shared<std::optional<Status>>();
  auto started = std::make_shared<Started>();
  auto counters = r.counters_;
  auto result = r.result_;
  try {
    r.thread_ = std::thread([input, wav, counters, result, started, options = std::move(options)] {
      pthread_setname_np(pthread_self(), "zarni-record");
      // Only the first report is kept. It is stored under the lock so that the waiting caller sees
      // it whole.
      auto report = [&](Status s) {
        std::lock_guard l(started->lock);
        if (!started->report) started->report = std::move(s);
        started->ready.notify_all();
      };
      try {
        *result = record_loop(input, wav, *counters, options, report);
      } catch (...) {
        // Cut short: no result, so the caller reports that the recording stopped.
      }
      // ended is set before the lock is taken and the notify comes under it. The waiter therefore
      // either sees the flag or is already waiting when woken, and cannot sleep through the end.
      counters->ended.store(true);
      std::lock_guard l(started->lock);
      started->ready.notify_all();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(write_error(e.what()));
  }
  std::unique_lock l(started->lock);
  started->ready.wait(l, [&] { return started->report.has_value() || counters->ended.load(); });
  if (started->report && *started->report) {
    l.unlock();
    return r;
  }
  // Start-up failed, so the thread is finishing by itself. The lock must be released before the
  // join, because the thread takes it once more on its way out.
  auto report = started->report;
  l.unlock();
  r.thread_.join();
  if (report) return std::unexpected(report->error());
  if (*r.result_ && !**r.result_) return std::unexpected((*r.result_)->error());
  return std::unexpected(write_error("the recording stopped before it began"));
}

Recorder::Recorder(Recorder&&) noexcept = default;
// The old recording is stopped first, since assigning over a joinable std::thread terminates the
// program.
Recorder& Recorder::operator=(Recorder&& o) noexcept {
  if (this != &o) {
    (void)stop();
    path_ = std::move(o.path_);
    counters_ = std::move(o.counters_);
    thread_ = std::move(o.thread_);
    result_ = std::move(o.result_);
  }
  return *this;
}
Recorder::~Recorder() { (void)stop(); }

// Waits for the last tick and the final header, then returns the length in seconds. A moved-from
// recorder has no counters and gives 0; a repeated call finds nothing to join and returns the
// length again.
Result<float> Recorder::stop() {
  if (!counters_) return 0.0f;
  counters_->stop.store(true);
  if (thread_.joinable()) {
    thread_.join();
    if (!*result_) return std::unexpected(write_error("the recording stopped"));
    if (!**result_) return std::unexpected((*result_)->error());
  }
  return seconds();
}

void Recorder::set_paused(bool paused) {
  if (counters_) counters_->paused.store(paused);
}
bool Recorder::is_paused() const { return counters_ && counters_->paused.load(); }
float Recorder::level() const { return counters_ ? std::bit_cast<float>(counters_->level_bits.load()) : 0.0f; }
float Recorder::seconds() const {
  return counters_ ? float(counters_->frames.load()) / float(WAV_RATE) : 0.0f;
}
bool Recorder::mic_silent() const { return counters_ && counters_->mic_silent.load(); }
// True when the thread has finished but has not been joined, so the reason can still be fetched
// with stop().
bool Recorder::has_ended() const { return counters_ && thread_.joinable() && counters_->ended.load(); }

// Trusts the file's length over the sizes in its header, and takes only the channel count from the
// old header. The new header always states WAV_RATE, so this suits files made by this recorder.
Result<WavRepair> repair_wav(const std::filesystem::path& wav) {
  int fd = ::open(wav.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  unsigned char h[WAV_HEADER];
  std::size_t got = 0;
  while (got < WAV_HEADER) {
    ssize_t n = ::pread(fd, h + got, WAV_HEADER - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error());
    if (n == 0) return std::unexpected(write_error("the file is shorter than a sound file's header"));
    got += std::size_t(n);
  }
  // The channel count is a little-endian 16-bit field at byte 22 of a WAV header; values outside 1
  // to 2 are brought into that range.
  std::uint16_t channels = std::uint16_t(h[22] | (h[23] << 8));
  if (channels == 0) channels = 1;
  if (channels > 2) channels = 2;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error());
  std::uint64_t length = std::uint64_t(st.st_size);
  std::uint64_t data = length > WAV_HEADER ? length - WAV_HEADER : 0;
  std::uint64_t frame = std::uint64_t(channels) * 2;
  // Drops a frame cut off in mid-write: 1003 bytes of stereo data, at 4 bytes a frame, become
  // 1000. The cap is rounded down the same way, so the channels stay aligned.
  data -= data % frame;
  std::uint64_t cap = WAV_DATA_CAP - WAV_DATA_CAP % frame;
  if (data > cap) data = cap;
  if (::ftruncate(fd, off_t(data + WAV_HEADER)) != 0) return std::unexpected(errno_error());
  ZQ_TRY_VOID(write_wav_header(fd, channels, std::uint32_t(data)));
  return WavRepair{channels, float(double(data) / double(frame) / double(WAV_RATE))};
}

}  // namespace zq::speech
