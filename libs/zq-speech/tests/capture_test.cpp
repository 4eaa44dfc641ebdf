// Capture on a PulseAudio daemon of the test's own: the microphone is a pipe source fed with
// espeak-ng speech, the loopback is a tone played into a null sink, a u8 monitor is a format the
// capture refuses, and a daemon without devices has no microphone.
#include <fcntl.h>
#include <cerrno>
#include <atomic>
#include <poll.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/pulse_daemon.h"
#include "zq/base/wav.h"
#include "zq/speech/audio.h"
#include "zq/speech/online.h"

namespace zq::speech {
namespace {

using testing::PulseDaemon;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Takes chunks until `enough` says so or the queue closes; false when it closed first.
template <class F>
bool take_until(ChunkReceiver& rx, F enough) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Chunk c;
  while (std::chrono::steady_clock::now() < give_up) {
    auto st = rx.recv_for(std::chrono::milliseconds(200), c);
    if (st == RecvStatus::Closed) return false;
    if (st == RecvStatus::Item && enough(c)) return true;
  }
  return false;
}

TEST(Capture, TheMicrophoneDeliversWhatIsSpokenIntoIt) {
  signal(SIGPIPE, SIG_IGN);
  PulseDaemon pa({"module-null-sink sink_name=zsink"});
  fs::path fifo = pa.dir() / "mic.fifo";
  ASSERT_EQ(PulseDaemon::run({"pactl", "load-module", "module-pipe-source", "source_name=zmic", "file=" + fifo.string(),
                              "format=s16le", "rate=16000", "channels=1"}),
            0);
  ASSERT_EQ(PulseDaemon::run({"pactl", "set-default-source", "zmic"}), 0);
  auto wav = parse_wav(read_all(fs::path(SPEECH_FIXTURES) / "speech-16k.wav"));
  ASSERT_TRUE(wav);
  std::string pcm = zq::mono_wav(wav->samples, 16000).substr(44);
  std::atomic<bool> stop_writing{false};
  std::thread writer([&] {
    // Never blocks: a daemon that stops reading the pipe (its source suspended once the stream is
    // gone) must not hold the writer, and with it the test, for ever.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    for (std::size_t off = 0; off < pcm.size() && !stop_writing;) {
      ssize_t n = ::write(fd, pcm.data() + off, pcm.size() - off);
      if (n > 0) {
        off += std::size_t(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
      } else {
        break;
      }
    }
    ::close(fd);
  });
  {
    auto [tx, rx] = make_channel<Chunk>();
    auto mic = open_microphone(std::move(tx));
    ASSERT_TRUE(mic) << mic.error().code() << " " << (mic.error().param("reason") ? *mic.error().param("reason") : "");
    EXPECT_EQ(mic->rate(), 16000u);
    EXPECT_TRUE(take_until(rx, [](const Chunk& c) { return block_rms(c) > 0.02f; }));
    mic = std::unexpected(AppError("done"));  // dropping the stream closes the queue
    Chunk c;
    while (rx.try_recv(c) == RecvStatus::Item) {
    }
    EXPECT_EQ(rx.try_recv(c), RecvStatus::Closed);
  }
  stop_writing = true;
  writer.join();
}

TEST(Capture, TheLoopbackHearsWhatIsPlayed) {
  PulseDaemon pa({"module-null-sink sink_name=zsink rate=48000 channels=2"});
  ASSERT_EQ(PulseDaemon::run({"pactl", "set-default-sink", "zsink"}), 0);
  std::vector<float> tone(16000 * 3);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 2.0f * 3.14159265f * 440 / 16000);
  fs::path wav = pa.dir() / "tone.wav";
  std::ofstream(wav, std::ios::binary) << zq::mono_wav(tone, 16000);
  auto [tx, rx] = make_channel<Chunk>();
  auto sys = open_system_audio(std::move(tx));
  ASSERT_TRUE(sys) << sys.error().code();
  EXPECT_EQ(sys->rate(), 48000u);
  pid_t player = PulseDaemon::spawn({"paplay", "-d", "zsink", wav.string()});
  EXPECT_TRUE(take_until(rx, [](const Chunk& c) { return block_rms(c) > 0.1f; }));
  int status = 0;
  waitpid(player, &status, 0);
}

TEST(Capture, AnUnsignedEightBitSourceIsRefusedByName) {
  PulseDaemon pa({"module-null-sink sink_name=u8sink format=u8"});
  ASSERT_EQ(PulseDaemon::run({"pactl", "set-default-source", "u8sink.monitor"}), 0);
  ASSERT_EQ(PulseDaemon::run({"pactl", "set-default-sink", "u8sink"}), 0);
  auto [tx, rx] = make_channel<Chunk>();
  auto mic = open_microphone(std::move(tx));
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), err_reason("err.dictation.mic", "sample format U8 is not supported"));
  Chunk c;
  EXPECT_EQ(rx.try_recv(c), RecvStatus::Closed);
  auto [tx2, rx2] = make_channel<Chunk>();
  auto sys = open_system_audio(std::move(tx2));
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error(), err_reason("err.record.system", "sample format U8 is not supported"));
}

TEST(Capture, WithoutAnyDeviceThereIsNoMicrophoneAndNoSystemSound) {
  PulseDaemon pa({});
  auto [tx, rx] = make_channel<Chunk>();
  auto mic = open_microphone(std::move(tx));
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), AppError("err.dictation.no_mic"));
  Chunk c;
  EXPECT_EQ(rx.try_recv(c), RecvStatus::Closed);
  auto [tx2, rx2] = make_channel<Chunk>();
  auto sys = open_system_audio(std::move(tx2));
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error(), AppError("err.record.no_system"));
}

}  // namespace
}  // namespace zq::speech
