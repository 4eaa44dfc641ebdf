// The recorder on a PulseAudio daemon of the test's own (a pipe source as the microphone, a null
// sink's monitor as the computer's sound), the WAV repair after a crash, the sample conversion and
// the level. Waits are on the recorder's counters, never on the clock.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "support/pipe_microphone.h"
#include "zq/speech/recorder.h"

namespace zq::speech {
namespace {

using testing::Daemon;
using testing::PipeMicrophone;
using testing::PulseDaemon;
namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, which the size check in
// expect_header_matches then reports.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Each byte goes through uint8 first because char may be signed: 0x80 would otherwise widen to
// 0xFFFFFF80 and spoil the higher bytes. The bytes 80 3E 00 00 give 0x3E80, which is 16000. There
// is no bounds check, so the caller must know that four bytes are there.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  return std::uint16_t(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}

// The header agrees with the file: RIFF size, format fields and a data size that is the rest.
void expect_header_matches(const fs::path& wav, std::uint16_t channels) {
  auto s = read_all(wav);
  // Guards the fixed offsets read below. A failed assertion leaves only this helper, and the
  // calling test goes on.
  ASSERT_GE(s.size(), 44u);
  EXPECT_EQ(s.substr(0, 4), "RIFF");
  EXPECT_EQ(s.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le16(s, 20), 1);
  EXPECT_EQ(le16(s, 22), channels);
  EXPECT_EQ(le32(s, 24), 16000u);
  // Samples are 16-bit, so a second takes 16000 * 2 bytes per channel. One second of mono is 32000
  // bytes of data in a file of 32044, with a RIFF size of 32036.
  EXPECT_EQ(le32(s, 28), channels * 32000u);
  EXPECT_EQ(le16(s, 32), channels * 2);
  EXPECT_EQ(le16(s, 34), 16);
  EXPECT_EQ(s.substr(36, 4), "data");
  EXPECT_EQ(le32(s, 40), s.size() - 44);
  EXPECT_EQ(le32(s, 4), s.size() - 8);
}

// Checks the condition before the deadline, so one that already holds returns at once. The 60
// seconds only bound a hung test; no result depends on how long the wait took.
template <class F>
bool wait_for(F ready) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array and not a string literal, since mkdtemp puts the chosen name in place of
    // the X characters.
    char pattern[] = "/tmp/zq-recorder.XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Recorder, TheMicrophoneMakesAMonoFileWhoseHeaderMatches) {
  // Declared first so that it is destroyed last: the recorder goes before the folder, the
  // microphone and the daemon it depends on.
  Daemon pa({});
  PipeMicrophone mic(pa);
  TempDir dir;
  auto wav = dir.path / "sound.wav";
  auto rec = Recorder::start(RecordInput::Mic, wav);
  ASSERT_TRUE(rec) << rec.error().code();
  ASSERT_TRUE(wait_for([&] { return rec->seconds() >= 3.0f; }));
  EXPECT_GT(rec->level(), 0.1f);
  EXPECT_FALSE(rec->mic_silent());
  auto secs = rec->stop();
  ASSERT_TRUE(secs) << secs.error().code();
  EXPECT_GE(*secs, 3.0f);
  expect_header_matches(wav, 1);
  // The returned length must agree with the samples in the file: 3.0 seconds are 48000 samples, or
  // 96000 bytes. Rounding absorbs the error of holding the length in a float.
  EXPECT_EQ(read_all(wav).size() - 44, static_cast<std::size_t>(std::llround(double(*secs) * 16000.0)) * 2);

  // A second start into the same file is refused: the file is created exclusively.
  auto again = Recorder::start(RecordInput::Mic, wav);
  // The first recording has already stopped, so it is the existing file that blocks the start and
  // not a recorder still running.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "err.record.write");
}

TEST(Recorder, BothSourcesMakeTwoChannelsPacedByTheMicrophone) {
  Daemon pa({"module-null-sink sink_name=zsink"});
  // The computer's sound is taken from the default sink, so this has to be set before the recorder
  // starts.
  PulseDaemon::run({"pactl", "set-default-sink", "zsink"});
  PipeMicrophone mic(pa);
  TempDir dir;
  auto wav = dir.path / "sound.wav";
  // The clock is read once a tick: counting its readings counts the ticks.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  RecorderOptions options;
  // The recorder reads the clock while this thread waits, hence the atomic counter; sharing its
  // ownership keeps it alive as long as either side holds it.
  options.clock = [ticks] {
    ++*ticks;
    return std::chrono::steady_clock::now();
  };
  auto rec = Recorder::start(RecordInput::Both, wav, options);
  ASSERT_TRUE(rec) << rec.error().code();
  ASSERT_TRUE(wait_for([&] { return rec->seconds() >= 1.0f; }));
  rec->set_paused(true);
  EXPECT_TRUE(rec->is_paused());
  int seen = ticks->load();
  // One more reading isn't enough. If the pause lands during tick 5, that tick may still write;
  // the reading of tick 6 shows only that a paused tick has begun, and the reading of tick 7 that
  // it has finished.
  ASSERT_TRUE(wait_for([&] { return ticks->load() >= seen + 2; }));  // a whole paused tick has run
  float at_pause = rec->seconds();
  EXPECT_EQ(rec->level(), 0.0f);
  seen = ticks->load();
  ASSERT_TRUE(wait_for([&] { return ticks->load() >= seen + 10; }));
  EXPECT_EQ(rec->seconds(), at_pause);
  rec->set_paused(false);
  ASSERT_TRUE(wait_for([&] { return rec->seconds() > at_pause; }));
  auto secs = rec->stop();
  ASSERT_TRUE(secs) << secs.error().code();
  expect_header_matches(wav, 2);
}

TEST(Recorder, AnUnpluggedMicrophoneEndsTheRecordingAndKeepsWhatWasWritten) {
  Daemon pa({});
  PipeMicrophone mic(pa);
  TempDir dir;
  auto wav = dir.path / "sound.wav";
  auto rec = Recorder::start(RecordInput::Mic, wav);
  ASSERT_TRUE(rec) << rec.error().code();
  ASSERT_TRUE(wait_for([&] { return rec->seconds() >= 0.5f; }));
  // Unloading the module removes the source under the running recorder, as pulling the plug would.
  ASSERT_EQ(PulseDaemon::run({"pactl", "unload-module", "module-pipe-source"}), 0);
  ASSERT_TRUE(wait_for([&] { return rec->has_ended(); }));
  // The recorder ended by itself, but stop() is still what hands over the reason, in place of a
  // length. The header must match all the same, so the part already written stays playable.
  auto secs = rec->stop();
  ASSERT_FALSE(secs);
  EXPECT_EQ(secs.error(), AppError("err.record.device_gone"));
  expect_header_matches(wav, 1);
}

TEST(Recorder, AtTheSizeCapTheRecordingEndsInsteadOfWritingPastIt) {
  Daemon pa({});
  PipeMicrophone mic(pa);
  TempDir dir;
  auto wav = dir.path / "sound.wav";
  RecorderOptions options;
  // The cap counts sample bytes without the 44 of the header. For mono, 20000 bytes are 10000
  // samples, reached after 0.625 seconds.
  options.data_cap = 20000;
  auto rec = Recorder::start(RecordInput::Mic, wav, options);
  ASSERT_TRUE(rec) << rec.error().code();
  ASSERT_TRUE(wait_for([&] { return rec->has_ended(); }));
  auto secs = rec->stop();
  ASSERT_FALSE(secs);
  EXPECT_EQ(secs.error().code(), "err.record.write");
  expect_header_matches(wav, 1);
  EXPECT_LE(read_all(wav).size(), 44u + 20000u);
}

TEST(Recorder, WithoutDevicesStartFailsAndCreatesNothing) {
  Daemon pa({});
  TempDir dir;
  auto wav = dir.path / "sound.wav";
  auto mic = Recorder::start(RecordInput::Mic, wav);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error(), AppError("err.dictation.no_mic"));
  // Uses the same path as the failed start before it, and each kind of input has its own error for
  // a missing device.
  auto sys = Recorder::start(RecordInput::System, wav);
  ASSERT_FALSE(sys);
  EXPECT_EQ(sys.error(), AppError("err.record.no_system"));
  EXPECT_FALSE(fs::exists(wav));
}

TEST(RepairWav, SizesComeFromTheFileLength) {
  // The first two fields describe the damaged file, its channel count and the bytes after the
  // header; the other three are what the repair must arrive at.
  struct Case {
    std::uint16_t field;
    std::size_t data;
    std::uint16_t channels;
    std::size_t kept;
    float seconds;
  };
  // Data is cut to whole frames: 32001 bytes of mono drop 1, and 64003 of stereo, at 4 bytes a
  // frame, drop 3. An impossible channel count is brought into range, 0 to 1 and 6 to 2. A file
  // with nothing but a header is valid and lasts 0 seconds.
  const Case cases[] = {
      {1, 32001, 1, 32000, 1.0f},
      {0, 32001, 1, 32000, 1.0f},
      {6, 64003, 2, 64000, 1.0f},
      {2, 0, 2, 0, 0.0f},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto wav = dir.path / "crash.wav";
    // Apart from RIFF and the channel count, the header is filler, so the other fields checked
    // afterwards must have been written by the repair.
    std::string bytes(44 + c.data, '\x01');
    bytes.replace(0, 4, "RIFF");
    bytes[22] = char(c.field & 0xff);
    bytes[23] = char(c.field >> 8);
    // The temporary stream closes at the end of this statement, so all bytes are in the file
    // before the repair opens it.
    std::ofstream(wav, std::ios::binary | std::ios::trunc) << bytes;
    auto r = repair_wav(wav);
    ASSERT_TRUE(r) << c.field;
    EXPECT_EQ(r->channels, c.channels);
    EXPECT_EQ(r->seconds, c.seconds);
    // The file itself is shortened; correcting the sizes in the header alone wouldn't pass.
    EXPECT_EQ(fs::file_size(wav), 44 + c.kept);
    expect_header_matches(wav, c.channels);
  }
  // Four bytes can't hold a header, and there is nothing to repair from; a missing file gives the
  // same code.
  std::ofstream(dir.path / "short.wav") << "RIFF";
  EXPECT_EQ(repair_wav(dir.path / "short.wav").error().code(), "err.record.write");
  EXPECT_EQ(repair_wav(dir.path / "none.wav").error().code(), "err.record.write");
}

TEST(RecorderSamples, Level) {
  // 1000 samples: blocks 0-479 and 480-959 are quiet, the short block 960-999 is loud.
  std::vector<float> chunk(1000, 0.01f);
  for (std::size_t i = 960; i < 1000; ++i) chunk[i] = 0.5f;
  // The loudest block sets the level, and a short block counts by its own length. A plain average
  // over all 1000 samples would be about 0.03, and spreading the last 40 over a full block of 480
  // about 0.04.
  EXPECT_FLOAT_EQ(chunk_level(chunk.data(), chunk.size()), 0.5f);
  EXPECT_EQ(parse_record_input("both"), RecordInput::Both);
  // Names are matched with their case, so a capital letter is enough to be refused.
  EXPECT_FALSE(parse_record_input("Mic"));
}

}  // namespace
}  // namespace zq::speech
