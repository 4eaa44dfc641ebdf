// The running dictation: events in order from a WAV file through the online engine against a
// loopback fake, digital silence, the idle end on an injected clock, a stop in mid-utterance,
// failed starts that send nothing, and the engine's Bengali-first threshold.
#include "zq/speech/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "../../zq-platform/tests/support/scripted_server.h"
#include "zq/base/wav.h"

namespace zq::speech {
namespace {

namespace fs = std::filesystem;
using zq::testing::Connection;
using zq::testing::http_reply;
using zq::testing::RecordedRequest;
using zq::testing::ScriptedServer;

// Runs dictation sessions against a loopback HTTP fake and compares the events they emit. A
// session reports through the callback of Events, which stores each event as JSON under a mutex
// and wakes the test waiting for it; the test then joins the session and checks the stored
// sequence. Sound comes from a WAV file or from TestSource, which keeps the session's ChunkSender
// and also supplies its clock. The engine finds the fake through an environment variable, so the
// fake is set up before the session starts and outlives it. The last test calls the engine
// directly with an injected pass.
const fs::path SPEECH = fs::path(SPEECH_FIXTURES) / "speech-16k.wav";

// Collects the events of one dictation and lets a test wait for one of them.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Json> all;
  // The callback holds a pointer to this object, so Events must outlive the session. The tests
  // declare it before the session, and locals are destroyed in reverse order.
  DictationCallback callback() {
    return [this](const DictationEvent& e) {
      std::lock_guard l(lock);
      all.push_back(dictation_event_json(e));
      changed.notify_all();
    };
  }
  // Searches the whole history, so an event that came before the call counts too. When the limit
  // passes it returns false, which turns a session that hangs into a failed assertion.
  bool wait_for(const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock l(lock);
    return changed.wait_for(l, limit, [&] {
      for (const auto& j : all)
        if (j["kind"] == kind) return true;
      return false;
    });
  }
  // How many "level" events come depends on the length of the sound; without them the sequence can
  // be compared exactly.
  std::vector<Json> without_levels() {
    std::lock_guard l(lock);
    std::vector<Json> out;
    for (const auto& j : all)
      if (j["kind"] != "level") out.push_back(j);
    return out;
  }
  std::vector<Json> of(const std::string& kind) {
    std::lock_guard l(lock);
    std::vector<Json> out;
    for (const auto& j : all)
      if (j["kind"] == kind) out.push_back(j);
    return out;
  }
};

struct ElevenLabsFake {
  // The text is captured by value because the handler runs long after the constructor returns. The
  // server is built in the initializer list, so its address is known when the variable is set. The
  // variable belongs to the whole process, so two of these fakes must not be alive at once.
  explicit ElevenLabsFake(std::string text)
      : server([text](const RecordedRequest&, Connection& c) {
          c.write(http_reply(200, "application/json", Json{{"text", text}}.dump()));
        }) {
    setenv("ZARNI_TEST_ELEVENLABS_BASE", server.base().c_str(), 1);
  }
  ~ElevenLabsFake() { unsetenv("ZARNI_TEST_ELEVENLABS_BASE"); }
  SpeechEngine engine() const {
    // The handler ignores the request, so any key will do.
    return {SpeechEngine::Online{std::make_shared<const OnlineSpeech>(SpeechService::ElevenLabs, "k", SpeechLanguage::English)}};
  }
  ScriptedServer server;
};

struct TempDir {
  // The process id keeps test processes running side by side apart. Two of these objects in one
  // process would share the folder, and the first to end would remove it for both.
  fs::path path = fs::temp_directory_path() / ("zarni-session-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // its path is returned.
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

TEST(Dictation, SpeechFromAWavFileBecomesPhrasesInOrderAndEndsByItself) {
  ElevenLabsFake fake("a phrase");
  Events ev;
  auto s = start_dictation_session(fake.engine(), SPEECH, ev.callback());
  ASSERT_TRUE(s) << s.error().code();
  ASSERT_TRUE(ev.wait_for("stopped"));
  s->join();
  EXPECT_FALSE(s->is_running());
  auto seq = ev.without_levels();
  ASSERT_GE(seq.size(), 4u);
  // An utterance gives three events and "stopped" comes once at the end: two utterances make 7
  // events, and (7 - 1) % 3 is 0.
  ASSERT_EQ((seq.size() - 1) % 3, 0u) << Json(seq).dump();
  std::size_t utterances = (seq.size() - 1) / 3;
  EXPECT_GE(utterances, 2u);  // two sentences with a pause between them
  for (std::size_t i = 0; i < utterances; ++i) {
    // The count goes back to 0 before the next utterance raises it to 1 again; two phrases waiting
    // at once would show a count of 2 and fail here.
    EXPECT_EQ(seq[3 * i], (Json{{"kind", "pending"}, {"count", 1}}));
    EXPECT_EQ(seq[3 * i + 1], (Json{{"kind", "phrase"}, {"text", "a phrase"}}));
    EXPECT_EQ(seq[3 * i + 2], (Json{{"kind", "pending"}, {"count", 0}}));
  }
  EXPECT_EQ(seq.back(), (Json{{"kind", "stopped"}, {"idle", false}}));
  EXPECT_EQ(fake.server.requests().size(), utterances);
  EXPECT_FALSE(ev.of("level").empty());
}

TEST(Dictation, DigitalSilenceIsReportedOnceAndLevelsGoOn) {
  TempDir dir;
  // 48000 zeros at 16000 Hz are three seconds of digital silence.
  auto wav = dir.write("zeros.wav", zq::mono_wav(std::vector<float>(48000, 0.0f), 16000));
  ElevenLabsFake fake("never");
  Events ev;
  auto s = start_dictation_session(fake.engine(), wav, ev.callback());
  ASSERT_TRUE(s);
  ASSERT_TRUE(ev.wait_for("stopped"));
  s->join();
  EXPECT_EQ(ev.of("silent").size(), 1u);
  auto levels = ev.of("level");
  ASSERT_FALSE(levels.empty());
  for (const auto& l : levels) EXPECT_EQ(l["level"], 0.0);
  EXPECT_EQ(ev.without_levels().size(), 2u);  // "silent" and "stopped"
  EXPECT_TRUE(fake.server.requests().empty());
}

TEST(Dictation, AStartThatFailsSendsNoEvent) {
  TempDir dir;
  std::string slow = zq::mono_wav(std::vector<float>(100, 0.1f), 16000);
  slow[24] = 5;  // a rate of 5 Hz would give the feeder chunks of no sample
  // The rate is a four-byte little-endian field at offset 24 of the header; clearing the upper
  // three bytes makes it exactly 5.
  slow[25] = slow[26] = slow[27] = 0;
  std::string zero = slow;
  zero[24] = 0;
  // A case has either a WAV path or an opener. An opener's own error must come through with its
  // code unchanged, while an opener that succeeds with a rate of 0 is a microphone error.
  struct Case {
    std::optional<fs::path> wav;
    std::function<Result<OpenedSource>(ChunkSender)> open;
    const char* code;
  };
  std::vector<Case> cases = {
      {dir.write("slow.wav", slow), nullptr, "err.dictation.mic"},
      {dir.write("zero.wav", zero), nullptr, "err.dictation.mic"},
      {dir.write("junk.wav", "RIFF"), nullptr, "err.dictation.mic"},
      {dir.path / "missing.wav", nullptr, "err.dictation.mic"},
      {std::nullopt, [](ChunkSender) -> Result<OpenedSource> { return std::unexpected(AppError("err.dictation.no_mic")); },
       "err.dictation.no_mic"},
      {std::nullopt, [](ChunkSender s) -> Result<OpenedSource> { return OpenedSource{0, std::make_shared<ChunkSender>(std::move(s))}; },
       "err.dictation.mic"},
  };
  for (auto& c : cases) {
    ElevenLabsFake fake("x");
    Events ev;
    SessionOptions o;
    // Set only when the case has an opener, so that an empty function does not replace the
    // default.
    if (c.open) o.open_source = c.open;
    auto s = start_dictation_session(fake.engine(), c.wav, ev.callback(), o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), c.code);
    EXPECT_TRUE(ev.all.empty());
  }
  // Neither a WAV file nor an opener is given, yet the model's error is expected: it must win over
  // a microphone error on a machine that has no microphone.
  auto missing_model = start_dictation_session({SpeechEngine::Local{{{Language::Bengali, dir.path / "none.bin"}}}},
                                               std::nullopt, [](const DictationEvent&) { FAIL(); });
  ASSERT_FALSE(missing_model);
  EXPECT_EQ(missing_model.error().code(), "err.dictation.model");
}

// A source the test speaks into, on a clock the test moves.
struct TestSource {
  std::mutex lock;
  ChunkSender sender;
  // Atomic because the session reads the clock through now() while the test moves it.
  std::atomic<std::int64_t> offset_ms{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  // Both functions capture this object, so it must outlive the session that uses the options.
  SessionOptions options() {
    SessionOptions o;
    o.now = [this] { return base + std::chrono::milliseconds(offset_ms.load()); };
    o.open_source = [this](ChunkSender s) -> Result<OpenedSource> {
      std::lock_guard l(lock);
      // This copy lets the test send sound later; the other one moves into the handle that the
      // session receives.
      sender = s;
      return OpenedSource{16000, std::make_shared<ChunkSender>(std::move(s))};
    };
    return o;
  }
  void send(Chunk c) {
    std::lock_guard l(lock);
    sender.send(std::move(c));
  }
};

Chunk voiced(std::size_t n) {
  Chunk c(n);
  // A sine of 0.2 radians a sample, about 509 Hz at 16 kHz, at half of full scale.
  for (std::size_t i = 0; i < n; ++i) c[i] = 0.5f * std::sin(float(i) * 0.2f);
  return c;
}

TEST(Dictation, NobodySpeakingForTheIdleLimitEndsItAsIdleAndSpeechResetsTheTime) {
  ElevenLabsFake fake("heard at 119 s");
  Events ev;
  TestSource src;
  auto s = start_dictation_session(fake.engine(), std::nullopt, ev.callback(), src.options());
  ASSERT_TRUE(s);
  // Each chunk of 1600 samples gives one "level" in the loop turn that also tests the idle time.
  auto turn = [&](Chunk c) {
    // Counted before the chunk is sent; otherwise its "level" could already be in the count and
    // the wait below would never end.
    std::size_t before = ev.of("level").size();
    src.send(std::move(c));
    std::unique_lock l(ev.lock);
    ev.changed.wait(l, [&] {
      std::size_t n = 0;
      for (const auto& j : ev.all) n += j["kind"] == "level";
      return n > before;
    });
  };
  turn(Chunk(1600, 0.0f));
  // One second short of the limit of 120 s, counted from the start.
  src.offset_ms = 119'000;
  turn(voiced(4800));  // speaking at 119 s
  // 30 × 480 samples are 0.9 s of quiet at 16 kHz.
  turn(Chunk(480 * 30, 0.0f));  // the utterance ends
  // 238.9 s after the start: only a time that speech has reset keeps the session running here.
  src.offset_ms = 119'000 + 119'900;
  turn(Chunk(1600, 0.0f));
  turn(Chunk(1600, 0.0f));  // a later turn came: 119.9 s after the speech did not end it
  EXPECT_TRUE(s->is_running());
  // Exactly 120 s after the speech is enough to end it. No chunk is sent with this step, so the
  // loop has to look at the clock without new sound.
  src.offset_ms = 119'000 + 120'000;
  ASSERT_TRUE(ev.wait_for("stopped"));
  s->join();
  auto seq = ev.without_levels();
  // Pending 1, the phrase, pending 0 and "stopped"; the short stretches of zeros raise no
  // "silent".
  ASSERT_EQ(seq.size(), 4u) << Json(seq).dump();
  EXPECT_EQ(seq[1], (Json{{"kind", "phrase"}, {"text", "heard at 119 s"}}));
  EXPECT_EQ(seq.back(), (Json{{"kind", "stopped"}, {"idle", true}}));
}

TEST(Dictation, AStopInMidUtteranceStillWritesItsPhraseBeforeStopped) {
  ElevenLabsFake fake("last words");
  Events ev;
  TestSource src;
  auto s = start_dictation_session(fake.engine(), std::nullopt, ev.callback(), src.options());
  ASSERT_TRUE(s);
  src.send(voiced(4800));
  {
    // Waits until the session itself reports speech, so that the stop surely falls inside the
    // utterance.
    std::unique_lock l(ev.lock);
    ev.changed.wait(l, [&] {
      for (const auto& j : ev.all)
        if (j["kind"] == "level" && j["speaking"] == true) return true;
      return false;
    });
  }
  // No quiet was sent after the voice, so the stop alone has to close the utterance.
  s->stop();
  ASSERT_TRUE(ev.wait_for("stopped"));
  s->join();
  auto seq = ev.without_levels();
  ASSERT_EQ(seq.size(), 4u) << Json(seq).dump();
  EXPECT_EQ(seq[1], (Json{{"kind", "phrase"}, {"text", "last words"}}));
  EXPECT_EQ(seq[3], (Json{{"kind", "stopped"}, {"idle", false}}));
}

TEST(Dictation, AnEmptyTextSendsOnlyTheTwoPendingEventsAndAFailureGoesOn) {
  // The body is the same in both rounds and only the status differs. An empty `middle` means that
  // no event is expected between the two "pending" ones.
  for (auto [answer, middle] : {std::pair{200, ""}, std::pair{503, "failed"}}) {
    ScriptedServer server([answer](const RecordedRequest&, Connection& c) {
      c.write(http_reply(answer, "application/json", R"({"text":"   "})"));
    });
    setenv("ZARNI_TEST_GOOGLE_SPEECH_BASE", server.base().c_str(), 1);
    SpeechEngine engine{SpeechEngine::Online{
        std::make_shared<const OnlineSpeech>(SpeechService::Google, "k", SpeechLanguage::Bengali)}};
    Events ev;
    TestSource src;
    auto s = start_dictation_session(engine, std::nullopt, ev.callback(), src.options());
    ASSERT_TRUE(s);
    src.send(voiced(4800));
    // 23 × 480 samples, 0.69 s of quiet, end the utterance without help from the stop.
    src.send(Chunk(480 * 23, 0.0f));
    ASSERT_TRUE(ev.wait_for("pending"));
    {
      std::unique_lock l(ev.lock);
      // The second "pending" shows that the request is settled, so the stop below has nothing left
      // to finish.
      ev.changed.wait(l, [&] {
        std::size_t n = 0;
        for (const auto& j : ev.all) n += j["kind"] == "pending";
        return n == 2;
      });
    }
    s->stop();
    ASSERT_TRUE(ev.wait_for("stopped"));
    s->join();
    unsetenv("ZARNI_TEST_GOOGLE_SPEECH_BASE");
    auto seq = ev.without_levels();
    std::vector<std::string> kinds;
    for (const auto& j : seq) kinds.push_back(j["kind"]);
    std::vector<std::string> want = {"pending", "pending", "stopped"};
    // For the 503 this gives pending, failed, pending, stopped: the count returns to 0 after a
    // failure as well.
    if (*middle) want.insert(want.begin() + 1, middle);
    EXPECT_EQ(kinds, want);
    if (*middle) {
      EXPECT_EQ(seq[1]["error"]["code"], "err.ai.overloaded");
    }
  }
}

TEST(SpeechEngine, BengaliFirstAsksTheServiceOnlyBelow097) {
  ElevenLabsFake fake("from the service");
  auto client = std::make_shared<const OnlineSpeech>(SpeechService::ElevenLabs, "k", SpeechLanguage::Mixed);
  SpeechEngine engine{SpeechEngine::LocalThenOnline{"unused.bin", client}};
  // The context may be null because the injected pass never touches the model; the entry only says
  // that a Bengali model is there.
  ModelList models = {{Language::Bengali, std::make_shared<WhisperContext>(nullptr)}};
  std::vector<float> audio(1600, 0.1f);
  for (auto [conf, want, requests] :
       {std::tuple{0.97f, "বাংলা।", 0u}, std::tuple{0.96f, "from the service", 1u}}) {
    PassFn pass = [conf](const WhisperModel&, Language l, std::span<const float>) -> PassResult {
      EXPECT_EQ(l, Language::Bengali);
      return WhisperPass{"বাংলা।", conf};
    };
    // Both rounds share one server, so the requests are counted as a difference.
    std::size_t before = fake.server.requests().size();
    auto r = engine.transcribe(models, audio, pass);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
    EXPECT_EQ(fake.server.requests().size() - before, requests);
  }
  EXPECT_EQ(engine.transcribe({}, audio).value(), "");
  PassFn broken = [](const WhisperModel&, Language, std::span<const float>) -> PassResult {
    return std::unexpected(std::string("no memory"));
  };
  // A local pass that breaks is an error, not a reason to ask the service.
  auto failed = engine.transcribe(models, audio, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), err_reason("err.dictation.model", "no memory"));
  // The engine's own list is empty, yet the pass runs: transcribe works on the models handed to
  // it.
  SpeechEngine local{SpeechEngine::Local{}};
  EXPECT_EQ(local.transcribe(models, audio, broken).error(), err_reason("err.dictation.model", "no memory"));
}

}  // namespace
}  // namespace zq::speech
