// The transcription of a sound file: the events of the piece way on the tiny whisper model with a
// scripted pass and against the Google fake, the whole-file way against the ElevenLabs fake, the
// stop flag before, between and during the work, and the errors that end a run.
#include "zq/speech/transcribe.h"
#include "zq/base/wav.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../../zq-platform/tests/support/scripted_server.h"

namespace zq::speech {
namespace {

namespace fs = std::filesystem;
namespace ev = transcribe_event;
using zq::testing::Connection;
using zq::testing::http_reply;
using zq::testing::RecordedRequest;
using zq::testing::ScriptedServer;

const fs::path SPEECH = fs::path(SPEECH_FIXTURES) / "speech-16k.wav";
const fs::path TINY = fs::path(SPEECH_FIXTURES) / "tiny-whisper.bin";

struct Seen {
  std::vector<TranscribeEvent> all;
  std::function<void(const TranscribeEvent&)> and_then;
  TranscribeCallback callback() {
    return [this](const TranscribeEvent& e) {
      all.push_back(e);
      if (and_then) and_then(e);
    };
  }
  // "T 3.5", "S text 0.1-1.2", "D 1.2": the events in a form a test compares whole.
  std::vector<std::string> text() const {
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (std::holds_alternative<ev::Total>(e)) out.push_back("T");
      if (auto* s = std::get_if<ev::Segment>(&e)) out.push_back("S " + s->segment.text);
      if (std::holds_alternative<ev::Done>(e)) out.push_back("D");
    }
    return out;
  }
  float total() const { return std::get<ev::Total>(all.front()).seconds; }
};

SpeechEngine local_engine() { return {SpeechEngine::Local{{{Language::English, TINY}}}}; }

// A pass that answers the scripted texts in turn (empty once they run out).
PassFn scripted(std::vector<std::string> texts) {
  auto left = std::make_shared<std::vector<std::string>>(std::move(texts));
  return [left](const WhisperModel&, Language, std::span<const float>) -> PassResult {
    if (left->empty()) return WhisperPass{"", 1.0f};
    std::string t = left->front();
    left->erase(left->begin());
    return WhisperPass{t, 1.0f};
  };
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("zarni-transcribe-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(TranscribeFile, PiecesGiveSegmentsAndProgressAndTheClosingDone) {
  Seen seen;
  std::atomic<bool> stop{false};
  auto r = transcribe_file(local_engine(), SPEECH, stop, seen.callback(), scripted({"First.", ""}));
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_TRUE(*r);
  // Two sentences with a pause: the second utterance's empty text moves the progress only.
  EXPECT_EQ(seen.text(), (std::vector<std::string>{"T", "S First.", "D", "D", "D"}));
  const float total = seen.total();
  EXPECT_GT(total, 4.0f);
  const auto& seg = std::get<ev::Segment>(seen.all[1]).segment;
  EXPECT_EQ(seg.speaker, std::nullopt);
  EXPECT_LT(seg.start, seg.end);
  EXPECT_EQ(std::get<ev::Done>(seen.all[2]).seconds, std::min(seg.end, total));
  float last = 0;
  for (const auto& e : seen.all)
    if (auto* d = std::get_if<ev::Done>(&e)) {
      EXPECT_LE(d->seconds, total);
      EXPECT_GE(d->seconds, last);
      last = d->seconds;
    }
  EXPECT_EQ(std::get<ev::Done>(seen.all.back()).seconds, total);
}

TEST(TranscribeFile, TheRealTinyModelWritesItsWordForEachUtterance) {
  Seen seen;
  std::atomic<bool> stop{false};
  auto r = transcribe_file(local_engine(), SPEECH, stop, seen.callback());
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_TRUE(*r);
  std::size_t segments = 0;
  for (const auto& e : seen.all) segments += std::holds_alternative<ev::Segment>(e);
  EXPECT_EQ(segments, 2u);
}

TEST(TranscribeFile, AStopBetweenPiecesEndsAfterTheLastPiecesProgress) {
  Seen seen;
  std::atomic<bool> stop{false};
  seen.and_then = [&](const TranscribeEvent& e) {
    if (std::holds_alternative<ev::Done>(e)) stop = true;
  };
  auto r = transcribe_file(local_engine(), SPEECH, stop, seen.callback(), scripted({"one", "two"}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(seen.text(), (std::vector<std::string>{"T", "S one", "D"}));
}

TEST(TranscribeFile, AStopBeforeTheStartAndFilesWithoutSpeech) {
  TempDir dir;
  // Silence and a file too short for a voiced stretch: no utterance, Total, the closing Done, done.
  for (std::size_t n : {std::size_t(48000), std::size_t(800)}) {
    fs::path quiet = dir.path / ("quiet-" + std::to_string(n) + ".wav");
    std::ofstream(quiet, std::ios::binary) << zq::mono_wav(std::vector<float>(n, 0.0f), 16000);
    for (bool stopped : {false, true}) {
      Seen seen;
      std::atomic<bool> stop{stopped};
      auto r = transcribe_file(local_engine(), quiet, stop, seen.callback(), scripted({"never"}));
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r);
      EXPECT_EQ(seen.text(), (std::vector<std::string>{"T", "D"}));
      EXPECT_EQ(std::get<ev::Done>(seen.all.back()).seconds, float(n) / 16000.0f);
    }
  }
  // With speech the models are loaded and the sound cut; the first check ends it.
  Seen seen;
  std::atomic<bool> stop{true};
  auto r = transcribe_file(local_engine(), SPEECH, stop, seen.callback(), scripted({"one"}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(seen.text(), (std::vector<std::string>{"T"}));
}

TEST(TranscribeFile, FailuresEndTheRunWithTheirErrors) {
  TempDir dir;
  fs::path text = dir.path / "notes.txt";
  std::ofstream(text) << "not a sound at all";
  Seen seen;
  std::atomic<bool> stop{false};
  auto r = transcribe_file(local_engine(), text, stop, seen.callback(), scripted({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.transcribe.read");
  EXPECT_TRUE(seen.all.empty());

  // A model that cannot be loaded fails after Total.
  SpeechEngine broken{SpeechEngine::Local{{{Language::Bengali, dir.path / "missing.bin"}}}};
  r = transcribe_file(broken, SPEECH, stop, seen.callback(), scripted({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.dictation.model");
  EXPECT_EQ(seen.text(), (std::vector<std::string>{"T"}));

  // A pass that fails on the second utterance: the first one's events stay, no closing Done.
  seen.all.clear();
  int calls = 0;
  PassFn second_fails = [&](const WhisperModel&, Language, std::span<const float>) -> PassResult {
    if (++calls == 2) return std::unexpected(std::string("the pass broke"));
    return WhisperPass{"ok", 1.0f};
  };
  r = transcribe_file(local_engine(), SPEECH, stop, seen.callback(), second_fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.dictation.model");
  EXPECT_EQ(seen.text(), (std::vector<std::string>{"T", "S ok", "D"}));
}

// One fake for both services; `script` answers each request.
struct Fake {
  explicit Fake(zq::testing::Script script) : server(std::move(script)) {
    setenv("ZARNI_TEST_ELEVENLABS_BASE", server.base().c_str(), 1);
    setenv("ZARNI_TEST_GOOGLE_SPEECH_BASE", server.base().c_str(), 1);
  }
  ~Fake() {
    unsetenv("ZARNI_TEST_ELEVENLABS_BASE");
    unsetenv("ZARNI_TEST_GOOGLE_SPEECH_BASE");
  }
  ScriptedServer server;
};
SpeechEngine online(SpeechService s) {
  return {SpeechEngine::Online{std::make_shared<const OnlineSpeech>(s, "k", SpeechLanguage::English)}};
}
std::string word(const std::string& text, double start, double end, const char* speaker) {
  return nlohmann::json{{"text", text}, {"type", "word"}, {"start", start}, {"end", end}, {"speaker_id", speaker}}.dump();
}

TEST(TranscribeFile, ElevenLabsTakesTheWholeFileWithSpeakersAndOneDone) {
  std::atomic<bool> stop{false};
  bool stop_during_request = false;
  Fake fake([&](const RecordedRequest&, Connection& c) {
    if (stop_during_request) stop = true;
    std::string answer = R"({"text":"x","words":[)" + word("Hello", 0.2, 0.9, "amy") + "," +
                         word("Hi", 3.0, 3.5, "bob") + "]}";
    c.write(http_reply(200, "application/json", answer));
  });
  for (bool during : {false, true}) {
    stop = false;
    stop_during_request = during;
    Seen seen;
    auto r = transcribe_file(online(SpeechService::ElevenLabs), SPEECH, stop, seen.callback());
    ASSERT_TRUE(r) << r.error().code();
    // A stop while the request runs still delivers everything, and the run counts as stopped.
    EXPECT_EQ(*r, !during);
    EXPECT_EQ(seen.text(), (std::vector<std::string>{"T", "S Hello", "S Hi", "D"}));
    EXPECT_EQ(std::get<ev::Segment>(seen.all[1]).segment, (TranscriptSegment{"Hello", 0.2f, 0.9f, 1u}));
    EXPECT_EQ(std::get<ev::Segment>(seen.all[2]).segment.speaker, 2u);
    EXPECT_EQ(std::get<ev::Done>(seen.all[3]).seconds, seen.total());
  }
  EXPECT_EQ(fake.server.requests().size(), 2u);
  // Stopped before: Total only and no request.
  stop = true;
  Seen seen;
  auto r = transcribe_file(online(SpeechService::ElevenLabs), SPEECH, stop, seen.callback());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(seen.text(), (std::vector<std::string>{"T"}));
  EXPECT_EQ(fake.server.requests().size(), 2u);
}

TEST(TranscribeFile, GoogleTakesOnePhraseRequestPerUtteranceAndItsErrorEndsTheRun) {
  std::atomic<int> requests{0};
  Fake fake([&](const RecordedRequest&, Connection& c) {
    if (++requests == 2) {
      c.write(http_reply(429, "application/json", R"({"error":{"message":"slow down"}})"));
      return;
    }
    c.write(http_reply(200, "application/json", R"({"results":[{"alternatives":[{"transcript":"said"}]}]})"));
  });
  Seen seen;
  std::atomic<bool> stop{false};
  auto r = transcribe_file(online(SpeechService::Google), SPEECH, stop, seen.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.ai.rate");
  EXPECT_EQ(seen.text(), (std::vector<std::string>{"T", "S said", "D"}));
  EXPECT_FALSE(transcribes_whole_file(online(SpeechService::Google)));
  EXPECT_FALSE(transcribes_whole_file(local_engine()));
}

}  // namespace
}  // namespace zq::speech
