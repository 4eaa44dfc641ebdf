// The reading-aloud commands through the real dispatcher: the local stand-in voices on ONNX
// Runtime (ZARNI_VOICE points at the build's fixtures), keys in a private Secret Service, and the
// production online clients against loopback servers (ZARNI_TEST_OPENAI_BASE and friends).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "../libs/zq-platform/tests/support/private_keyring.h"
#include "../libs/zq-voice/tests/loopback.h"
#include "commands/settings.h"
#include "commands/voice.h"
#include "support/test_app.h"
#include "zq/base/wav.h"
#include "zq/platform/credentials.h"
#include "zq/voice/mp3.h"
#include "zq/voice/voice.h"

namespace zarni {
namespace {
namespace fs = std::filesystem;
using zq::Json;
using zq::voice::testing::Loopback;
using zq::voice::testing::Seen;

// The folder holds one voice per language, `bn` and `en`, and the sample MP3. Tests use it both as
// what the commands run on and to work out the expected audio.
const fs::path VOICES = fs::path(ZARNI_BUILD_DIR) / "fixtures" / "voice";

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened reads
// as an empty string, not as a failure.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// `bytes` records which of the two responders ran, so a test can tell raw audio from JSON text
// even when both succeed.
struct Answer {
  bool ok;
  bool bytes;
  std::string data;  // the raw bytes, or the JSON text
  Json json() const { return zq::parse_strict(data).value_or(Json("unparsable")); }
};

// Members are destroyed in reverse order, so the private keyring is there before the application
// starts and outlives it. `sent` is atomic because the hook that changes it may run on another
// thread than the test's.
class Voice : public ::testing::Test {
 protected:
  zq::testing::PrivateKeyring keyring;
  test::TestApp t;
  Loopback server;
  std::atomic<int> sent{0};

  // All three services point at the one loopback server, so `server.seen()` counts requests across
  // services in order of arrival. The voice cache belongs to the process, not to the application,
  // so it is cleared for tests that check its size.
  void SetUp() override {
    ::setenv("ZARNI_VOICE", VOICES.c_str(), 1);
    for (const char* v : {"ZARNI_TEST_OPENAI_BASE", "ZARNI_TEST_ELEVENLABS_BASE", "ZARNI_TEST_GOOGLE_TTS_BASE"})
      ::setenv(v, server.base().c_str(), 1);
    zq::voice::clear_voice_cache();
    // The activity counter as the AI core keeps it: up and an event, down and an event.
    t.app.saving().hooks.sent_work = [this]() -> std::shared_ptr<void> {
      // The counter changes before the event is built, so the payload carries the new value: one
      // piece of work from rest reports 1, then 0.
      t.shell.emit("ai-activity", zq::compact(Json{{"sent", ++sent}, {"local", 0}}), {});
      // A shared_ptr made from nullptr with a deleter still owns a control block, so the deleter
      // runs when the last copy goes, on success and on early return alike. Without the deleter
      // the pointer would be empty and the count would never come down.
      return std::shared_ptr<void>(nullptr, [this](void*) {
        t.shell.emit("ai-activity", zq::compact(Json{{"sent", --sent}, {"local", 0}}), {});
      });
    };
  }
  void TearDown() override {
    zq::voice::clear_voice_cache();
    for (const char* v : {"ZARNI_VOICE", "ZARNI_TEST_OPENAI_BASE", "ZARNI_TEST_ELEVENLABS_BASE", "ZARNI_TEST_GOOGLE_TTS_BASE"})
      ::unsetenv(v);
  }

  // Unlike the one in TestApp, this sets both responders, so audio arrives raw. The promise takes
  // one value, so a command must answer exactly once. Sharing it keeps it alive while the
  // answering thread is still inside `set_value`, even if the test has already gone on.
  Answer invoke(const std::string& name, Json args = Json::object()) {
    auto p = std::make_shared<std::promise<Answer>>();
    auto f = p->get_future();
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [p](bool ok, std::string json) { p->set_value({ok, false, std::move(json)}); };
    inv.respond_bytes = [p](std::string bytes) { p->set_value({true, true, std::move(bytes)}); };
    // `get()` has no time-out, so a name the table does not know must be answered here or the test
    // would hang.
    if (!t.table.invoke_handler(inv)) reject_unknown(inv);
    return f.get();
  }
  // Writes the settings file directly instead of going through a command, so a test can store
  // values that `set_voice_options` would correct, such as a speed of 3.5. The temporary stream
  // closes at the end of its statement, so the file is complete before the next command reads it.
  void settings(const std::function<void(zq::Settings&)>& change) {
    zq::Settings s = load_settings(t.app);
    change(s);
    fs::create_directories(settings_path(t.app).parent_path());
    std::ofstream(settings_path(t.app)) << *s.to_json();
  }
  // The counts in the order they were emitted since the last `clear_events`. {1, 0} means one
  // stretch of work that began and ended; two stretches in a row would read {1, 0, 1, 0}.
  std::vector<int> activity() {
    std::vector<int> out;
    for (const auto& e : t.shell.events("ai-activity")) out.push_back(e.payload["sent"].get<int>());
    return out;
  }
  // Bengali first, English second. The paths come from the fixtures and do not follow a changed
  // ZARNI_VOICE.
  std::pair<fs::path, fs::path> folders() const { return {VOICES / "bn", VOICES / "en"}; }
};

TEST_F(Voice, BlankTextIsTheEmptyWavWithoutAnyEngine) {
  ::setenv("ZARNI_VOICE", "/nowhere", 1);
  auto a = invoke("speak", {{"text", "   "}});
  ASSERT_TRUE(a.ok && a.bytes) << a.data;
  EXPECT_EQ(a.data, zq::mono_wav({}, zq::voice::VOICE_RATE));
  // 44 bytes is the WAV header alone: 12 for RIFF, 24 for the format chunk and 8 for the data
  // chunk's head, with no samples after it.
  EXPECT_EQ(a.data.size(), 44u);
  EXPECT_EQ(zq::voice::voice_cache_size(), 0u);
}

TEST_F(Voice, BothLanguagesLocalAreOneSynthesisWithTheStoredSpeaker) {
  // 5 is not among the speakers 0, 3, 8 and 11 that `voice_info` lists, which is what lets the
  // test tell the stored value from the shown one.
  settings([](zq::Settings& s) { s.voice_speaker = 5; });
  auto a = invoke("speak", {{"text", "hello  বাংলা cat"}});
  ASSERT_TRUE(a.ok && a.bytes) << a.data;
  ASSERT_EQ(a.data.substr(0, 4), "RIFF");
  zq::voice::clear_voice_cache();
  // The command was given two spaces after "hello" and this text has one: runs of blanks are
  // collapsed before synthesis. Comparing with a single call also shows that the text was not
  // split by language, which would have put silence between the parts.
  auto direct = zq::voice::synthesize(folders(), "hello বাংলা cat", 5);
  ASSERT_TRUE(direct);
  EXPECT_EQ(a.data, zq::mono_wav(*direct, zq::voice::VOICE_RATE));
  // The stored speaker 5 is passed on, while the settings panel shows 0.
  EXPECT_EQ(invoke("voice_info").json()["speaker"], 0);
}

TEST_F(Voice, BengaliLocalAndEnglishOpenAiMakeThreeGroupsInOneWav) {
  ASSERT_TRUE(zq::platform::write_credential("openai-api-key", "sk-test"));
  settings([](zq::Settings& s) {
    s.voice_engine_en = "openai";
    // The key is the service and the language joined by a hyphen, so this voice applies to
    // OpenAI's English only.
    s.service_voices["openai-en"] = "nova";
  });
  const std::string mp3 = read(VOICES / "mp3" / "tone24k.mp3");
  server.answer([&](const Seen&, httplib::Response& r) { r.set_content(mp3, "audio/mpeg"); });
  auto a = invoke("speak", {{"text", "কখ hello world গঘ"}});
  ASSERT_TRUE(a.ok && a.bytes) << a.data;
  ASSERT_EQ(server.seen().size(), 1u);
  const Json body = Json::parse(server.seen()[0].body);
  EXPECT_EQ(body["input"], "hello world");
  EXPECT_EQ(body["voice"], "nova");
  EXPECT_EQ(server.seen()[0].header("authorization"), "Bearer sk-test");

  // The expected sound is built by hand: first group, 2205 zero samples, the decoded MP3, 2205
  // zeros, last group. At 22050 samples a second, 2205 is a tenth of a second. The MP3 is decoded
  // at that same rate so that its samples can be joined to the local ones.
  std::vector<float> want = *zq::voice::synthesize(folders(), "কখ", 0);
  const auto decoded = *zq::voice::decode_mp3(mp3, 22050);
  want.insert(want.end(), 2205, 0.0f);
  want.insert(want.end(), decoded.begin(), decoded.end());
  want.insert(want.end(), 2205, 0.0f);
  const auto last = *zq::voice::synthesize(folders(), "গঘ", 0);
  want.insert(want.end(), last.begin(), last.end());
  EXPECT_EQ(a.data, zq::mono_wav(want, zq::voice::VOICE_RATE));
  EXPECT_EQ(activity(), (std::vector<int>{1, 0}));
}

// The Bengali half could be spoken locally, but one failing group fails the whole command and no
// partial sound is answered. The count goes up before the key is looked for, so it must also come
// down on this path.
TEST_F(Voice, AServiceWithoutItsKeyFailsAndTheActivityComesBack) {
  settings([](zq::Settings& s) { s.voice_engine_en = "elevenlabs"; });
  auto a = invoke("speak", {{"text", "কখ hello"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.json()["code"], "err.ai.no_key");
  EXPECT_EQ(a.json()["params"], (Json{{"service", "ElevenLabs"}}));
  EXPECT_EQ(activity(), (std::vector<int>{1, 0}));
  EXPECT_TRUE(server.seen().empty());

  // Without this the second check would also see the first command's events and read {1, 0, 1, 0}.
  t.shell.clear_events();
  auto tried = invoke("try_service_voice", {{"service", "google"}, {"language", "bn"}, {"voice", "x"}, {"text", "কখ"}});
  ASSERT_FALSE(tried.ok);
  EXPECT_EQ(tried.json()["params"], (Json{{"service", "Google Cloud"}}));
  EXPECT_EQ(activity(), (std::vector<int>{1, 0}));
}

TEST_F(Voice, EveryLanguageOnlineAnswersTheServicesMp3) {
  ASSERT_TRUE(zq::platform::write_credential("google-api-key", "g-key"));
  settings([](zq::Settings& s) { s.voice_engine = "google"; });
  const std::string mp3 = read(VOICES / "mp3" / "tone24k.mp3");
  // Google's answer carries the audio as base64 inside JSON, unlike the other two services, whose
  // bodies here are the MP3 itself.
  server.answer([&](const Seen&, httplib::Response& r) {
    r.set_content(zq::compact(Json{{"audioContent", zq::voice::testing::base64(mp3)}}), "application/json");
  });
  auto a = invoke("speak", {{"text", "বাংলা ভাষা"}});
  ASSERT_TRUE(a.ok && a.bytes) << a.data;
  // When the online service speaks the whole text, its bytes are passed on unchanged, neither
  // decoded nor wrapped in a WAV.
  EXPECT_EQ(a.data, mp3);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Voice, OneClientPerServiceForAWholeContext) {
  ASSERT_TRUE(zq::platform::write_credential("elevenlabs-api-key", "e-key"));
  settings([](zq::Settings& s) {
    s.voice_engine = "elevenlabs";
    // English has to be set to local explicitly here to keep "hello" off the network while the
    // main engine is online.
    s.voice_engine_en = "local";
  });
  const std::string mp3 = read(VOICES / "mp3" / "tone24k.mp3");
  server.answer([&](const Seen&, httplib::Response& r) { r.set_content(mp3, "audio/mpeg"); });
  SpeakContext ctx = speak_context(t.app);
  auto parts = speak_text(ctx, "কখ hello গঘ");
  ASSERT_TRUE(parts) << parts.error().code();
  ASSERT_EQ(parts->size(), 3u);
  // A part is a string when it holds a service's MP3 and a float vector when it holds local
  // samples, so the caller can tell which parts still need decoding.
  EXPECT_TRUE(std::holds_alternative<std::string>((*parts)[0]));
  EXPECT_TRUE(std::holds_alternative<std::vector<float>>((*parts)[1]));
  EXPECT_EQ(ctx.clients.size(), 1u);
  EXPECT_EQ(server.seen().size(), 2u);
  // Two requests make one rise and one fall. The count is already back at 0 while `ctx` is still
  // alive, so the call holds it, not the context.
  EXPECT_EQ(activity(), (std::vector<int>{1, 0}));
}

TEST_F(Voice, SettingsAndTheirAnswers) {
  auto info = invoke("voice_info");
  ASSERT_TRUE(info.ok) << info.data;
  // Compared as text, not as parsed JSON, so the order of the keys and the form of numbers such as
  // 1.0 are part of what is checked.
  EXPECT_EQ(info.data,
            R"({"engine":"local","engine_en":"local","speaker":0,"speakers":[0,3,8,11],"speed":1.0,"services":[)"
            R"({"id":"openai","name":"OpenAI","has_key":false},{"id":"elevenlabs","name":"ElevenLabs","has_key":false},)"
            R"({"id":"google","name":"Google Cloud","has_key":false}],"voices":{}})");

  // Values from the file are corrected when read: speed 3.5 is cut to 2.0, and "OpenAI" with
  // capitals is no known engine and becomes "local". Speaker 8 is in the list and stays.
  settings([](zq::Settings& s) {
    s.voice_speed = 3.5f;
    s.voice_speaker = 8;
    s.voice_engine = "OpenAI";
  });
  ASSERT_TRUE(zq::platform::write_credential("elevenlabs-api-key", "e"));
  info = invoke("voice_info");
  EXPECT_EQ(info.json()["speed"], 2.0);
  EXPECT_EQ(info.json()["speaker"], 8);
  EXPECT_EQ(info.json()["engine"], "local");
  EXPECT_EQ(info.json()["services"][1]["has_key"], true);

  // The command corrects before it saves: speed 0.1 is raised to 0.5 and an unknown engine becomes
  // "local". The speaker is stored as given, even -1.
  const struct {
    Json args;
    std::string engine, engine_en;
    float speed;
  } cases[] = {
      {{{"engine", "OpenAI"}, {"engineEn", "openai"}, {"speaker", -1}, {"speed", 0.1}}, "local", "openai", 0.5f},
      {{{"engine", "google"}, {"engineEn", "elevenlabs"}, {"speaker", 3}, {"speed", 1}}, "google", "elevenlabs", 1.0f},
  };
  for (const auto& k : cases) {
    auto a = invoke("set_voice_options", k.args);
    ASSERT_TRUE(a.ok) << a.data;
    const zq::Settings s = load_settings(t.app);
    EXPECT_EQ(s.voice_engine, k.engine);
    EXPECT_EQ(s.voice_engine_en, k.engine_en);
    EXPECT_EQ(s.voice_speaker, k.args["speaker"].get<std::int64_t>());
    EXPECT_EQ(s.voice_speed, k.speed);
  }
  // A whole-number speed reads as a float; a speaker with a fraction fails before anything is saved.
  auto bad = invoke("set_voice_options", {{"engine", "local"}, {"engineEn", "local"}, {"speaker", 2.5}, {"speed", 1}});
  EXPECT_FALSE(bad.ok);
  // "google" is what the last case above stored; "local" here would mean that the refused call had
  // saved part of its arguments.
  EXPECT_EQ(load_settings(t.app).voice_engine, "google");

  // The language is matched exactly: "EN" is not "en", so this voice is stored under `openai-bn`,
  // as the answer below shows.
  ASSERT_TRUE(invoke("set_service_voice", {{"service", "openai"}, {"language", "EN"}, {"voice", "ash"}}).ok);
  ASSERT_TRUE(invoke("set_service_voice", {{"service", "google"}, {"language", "en"}, {"voice", "en-US-X-A"}}).ok);
  EXPECT_EQ(invoke("voice_info").json()["voices"], (Json{{"google-en", "en-US-X-A"}, {"openai-bn", "ash"}}));
  // An empty voice and a missing one both remove the entry, so the map holds only real choices.
  ASSERT_TRUE(invoke("set_service_voice", {{"service", "openai"}, {"language", "bn"}, {"voice", ""}}).ok);
  ASSERT_TRUE(invoke("set_service_voice", {{"service", "google"}, {"language", "en"}}).ok);
  EXPECT_TRUE(load_settings(t.app).service_voices.empty());
  auto not_service = invoke("set_service_voice", {{"service", "OpenAI"}, {"language", "en"}, {"voice", "x"}});
  EXPECT_EQ(not_service.json()["code"], "err.voice.failed");
  EXPECT_EQ(not_service.json()["params"]["reason"], "not a service: OpenAI");
}

TEST_F(Voice, TheLocalCacheIsEmptiedOnlyWhenNoLocalVoiceIsLeft) {
  // Loads one voice into the cache. The first change below still leaves Bengali local, so it
  // stays; the second puts both languages online and the cache goes from 1 to 0.
  ASSERT_TRUE(zq::voice::synthesize(folders(), "hello", 0));
  ASSERT_TRUE(invoke("set_voice_options", {{"engine", "local"}, {"engineEn", "openai"}, {"speaker", 0}, {"speed", 1}}).ok);
  EXPECT_EQ(zq::voice::voice_cache_size(), 1u);
  ASSERT_TRUE(invoke("set_voice_options", {{"engine", "google"}, {"engineEn", "openai"}, {"speaker", 0}, {"speed", 1}}).ok);
  EXPECT_EQ(zq::voice::voice_cache_size(), 0u);
}

TEST_F(Voice, CataloguesAndTryingAVoice) {
  ASSERT_TRUE(zq::platform::write_credential("openai-api-key", "sk-test"));
  auto list = invoke("service_voices", {{"service", "openai"}, {"language", "en"}});
  ASSERT_TRUE(list.ok) << list.data;
  ASSERT_EQ(list.json().size(), 13u);
  EXPECT_EQ(list.json()[7], (Json{{"id", "marin"}, {"name", "Marin"}, {"gender", nullptr}, {"detail", ""}}));
  // OpenAI's list of voices is answered without any request, while ElevenLabs needs its key before
  // it can list any.
  EXPECT_TRUE(server.seen().empty());
  auto none = invoke("service_voices", {{"service", "elevenlabs"}, {"language", "en"}});
  EXPECT_EQ(none.json()["code"], "err.ai.no_key") << none.data;

  const std::string mp3 = read(VOICES / "mp3" / "tone24k.mp3");
  server.answer([&](const Seen&, httplib::Response& r) { r.set_content(mp3, "audio/mpeg"); });
  auto tried = invoke("try_service_voice", {{"service", "openai"}, {"language", "en"}, {"voice", "echo"}, {"text", "hello there"}});
  ASSERT_TRUE(tried.ok && tried.bytes) << tried.data;
  EXPECT_EQ(tried.data, mp3);
  EXPECT_EQ(Json::parse(server.seen()[0].body)["voice"], "echo");
  EXPECT_EQ(activity(), (std::vector<int>{1, 0}));
}

// The settings' default choice is the empty voice: the trial asks for the service's default voice,
// as reading aloud does with no voice chosen.
TEST_F(Voice, TryingTheDefaultChoiceAsksForTheDefaultVoice) {
  ASSERT_TRUE(zq::platform::write_credential("openai-api-key", "sk-test"));
  ASSERT_TRUE(zq::platform::write_credential("elevenlabs-api-key", "e-key"));
  const std::string mp3 = read(VOICES / "mp3" / "tone24k.mp3");
  server.answer([&](const Seen&, httplib::Response& r) { r.set_content(mp3, "audio/mpeg"); });
  // The order matters: the checks below take the first request as ElevenLabs' and the second as
  // OpenAI's. ElevenLabs carries the voice in the path, OpenAI in the body.
  for (const char* service : {"elevenlabs", "openai"}) {
    auto tried = invoke("try_service_voice", {{"service", service}, {"language", "en"}, {"voice", ""}, {"text", "hello there"}});
    ASSERT_TRUE(tried.ok && tried.bytes) << service << ": " << tried.data;
  }
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(server.seen()[0].path, "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb");
  EXPECT_NE(Json::parse(server.seen()[1].body)["voice"], "");
}

TEST_F(Voice, SavingInPcmModeWritesOneMp3WithThePauses) {
  const fs::path out = t.root.path() / "note.mp3";
  t.shell.queue.push(out);
  // The pauses cover the limits: 0.5 s gives 11025 samples at 22050, a negative pause gives none,
  // and 10 s is cut to 3 s, which is 66150. The blank piece adds no sound but still counts as one
  // of the three steps.
  auto a = invoke("save_audio", {{"note", "02-notes/My note.md"},
                                 {"pieces", Json::array({Json{{"text", "hello"}, {"pause", 0.5}},
                                                          Json{{"text", "   "}, {"pause", -1}},
                                                          Json{{"text", "কখ"}, {"pause", 10}}})}});
  ASSERT_TRUE(a.ok) << a.data;
  EXPECT_EQ(a.json(), (Json{{"path", zq::path_text(out)}, {"stopped", false}}));
  EXPECT_EQ(t.shell.queue.titles().size(), 1u);
  std::vector<int> done;
  for (const auto& e : t.shell.events("voice-save")) {
    EXPECT_EQ(e.payload["total"], 3);
    done.push_back(e.payload["done"].get<int>());
  }
  // One event comes before the first piece and one after each, so three pieces give four events.
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3}));
  const std::string bytes = read(out);
  ASSERT_TRUE(zq::voice::looks_like_mp3(bytes));
  auto back = zq::voice::decode_mp3(bytes, 22050);
  ASSERT_TRUE(back);
  const double expected = double(zq::voice::synthesize(folders(), "hello", 0)->size() + 11025 +
                                 zq::voice::synthesize(folders(), "কখ", 0)->size() + 66150);
  // MP3 works in whole frames and adds padding, so the length cannot match exactly; 3000 samples
  // is about 0.14 s, far less than the shortest pause checked.
  EXPECT_NEAR(double(back->size()), expected, 3000.0);
  // A cancelled dialog does nothing at all.
  t.shell.clear_events();
  auto cancelled = invoke("save_audio", {{"note", "a.md"}, {"pieces", Json::array()}});
  EXPECT_EQ(cancelled.json(), (Json{{"path", nullptr}, {"stopped", false}}));
  EXPECT_TRUE(t.shell.events("voice-save").empty());
  // Pieces that cannot be read fail before anything happens.
  EXPECT_FALSE(invoke("save_audio", {{"note", "a.md"}, {"pieces", "x"}}).ok);
  // `pause` is required: a piece with text alone is refused.
  EXPECT_FALSE(invoke("save_audio", {{"note", "a.md"}, {"pieces", Json::array({Json{{"text", "x"}}})}}).ok);
}

TEST_F(Voice, ThePickHookChoosesTheFileAndNoPiecesStillMakeAnMp3) {
  const fs::path out = t.root.path() / "picked.mp3";
  ::setenv("ZARNI_PICK_AUDIO", out.c_str(), 1);
  auto a = invoke("save_audio", {{"note", "02-notes/x.md"}, {"pieces", Json::array()}});
  ::unsetenv("ZARNI_PICK_AUDIO");
  ASSERT_TRUE(a.ok) << a.data;
  EXPECT_EQ(a.json()["path"], zq::path_text(out));
  EXPECT_TRUE(t.shell.queue.titles().empty());
  ASSERT_EQ(t.shell.events("voice-save").size(), 1u);
  EXPECT_EQ(t.shell.events("voice-save")[0].payload, (Json{{"done", 0}, {"total", 0}}));
  EXPECT_TRUE(fs::exists(out));
  // A note path without a file name asks nothing and saves nothing.
  auto none = invoke("save_audio", {{"note", ""}, {"pieces", Json::array()}});
  EXPECT_EQ(none.json(), (Json{{"path", nullptr}, {"stopped", false}}));
}

TEST_F(Voice, OnlyTheSaveDialogChoosesTheFileNeverThePage) {
  const fs::path victim = t.root.path() / "victim.txt";
  std::ofstream(victim) << "mine";
  // `to` names an existing file, but the command takes its target from the dialog alone. The queue
  // is empty, so the dialog is cancelled and the file must keep its text.
  auto a = invoke("save_audio", {{"note", "n.md"}, {"pieces", Json::array()}, {"to", zq::path_text(victim)}});
  EXPECT_EQ(a.json(), (Json{{"path", nullptr}, {"stopped", false}}));  // the dialog was cancelled
  EXPECT_EQ(t.shell.queue.titles().size(), 1u);
  EXPECT_EQ(read(victim), "mine");
  EXPECT_TRUE(t.shell.events("voice-save").empty());
}

TEST_F(Voice, AStoppedSaveWritesNothingAndASecondSaveWaitsItsTurn) {
  ASSERT_TRUE(zq::platform::write_credential("openai-api-key", "sk-test"));
  // Setting the main engine alone also sends these English pieces online, as no engine of its own
  // was chosen for English.
  settings([](zq::Settings& s) { s.voice_engine = "openai"; });
  const std::string mp3 = read(VOICES / "mp3" / "tone24k.mp3");
  std::mutex m;
  std::condition_variable cv;
  int requests = 0;
  bool release = false;
  server.answer([&](const Seen&, httplib::Response& r) {
    std::unique_lock l(m);
    // Holding the third request open freezes the first save midway. The wait lets go of `m`, so
    // the test thread can read `requests` and later set `release`.
    if (++requests == 3) {
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    r.set_content(mp3, "audio/mpeg");
  });
  const fs::path out = t.root.path() / "stopped.mp3";
  Json pieces = Json::array();
  for (int i = 0; i < 5; ++i) pieces.push_back(Json{{"text", "piece " + std::to_string(i)}, {"pause", 0.2}});
  t.shell.queue.push(out);
  auto first = std::async(std::launch::async, [&] {
    return invoke("save_audio", {{"note", "n.md"}, {"pieces", pieces}});
  });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return requests >= 3; }));
  }
  // While the first save runs, a second one asks for its file and is then refused.
  t.shell.queue.push(t.root.path() / "second.mp3");
  auto second = invoke("save_audio", {{"note", "n.md"}, {"pieces", pieces}});
  EXPECT_EQ(second.json()["code"], "err.voice.saving");
  EXPECT_EQ(t.shell.queue.titles().size(), 2u);
  // The stop must come before `release`; otherwise the save could go on to the fourth piece before
  // it learns of it.
  EXPECT_TRUE(invoke("stop_saving_audio").ok);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  auto a = first.get();
  EXPECT_EQ(a.json(), (Json{{"path", nullptr}, {"stopped", true}}));
  std::vector<int> done;
  for (const auto& e : t.shell.events("voice-save")) done.push_back(e.payload["done"].get<int>());
  // The piece in flight is finished and counted, and the stop is noticed before the next one: 3 of
  // 5 are done, and their sound is dropped instead of saved.
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(t.root.path() / "second.mp3"));
  // The slot is free again: a save of no pieces in MP3 mode writes an empty file.
  t.shell.queue.push(out);
  // The earlier stop must not carry over, or this save would answer as stopped and write no file.
  auto empty = invoke("save_audio", {{"note", "n.md"}, {"pieces", Json::array()}});
  ASSERT_TRUE(empty.ok) << empty.data;
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);
  EXPECT_TRUE(invoke("stop_saving_audio").ok);
}

TEST_F(Voice, AShellWithoutRawAnswersGetsTheBytesAsNumbers) {
  // `respond_bytes` is left unset, so the command falls back to a JSON array with one number per
  // byte: 44 for the empty WAV, the first being 82, the letter R.
  Invocation inv;
  inv.name = "speak";
  inv.payload = Json{{"text", ""}};
  std::promise<std::string> p;
  inv.respond = [&p](bool, std::string json) { p.set_value(std::move(json)); };
  ASSERT_TRUE(t.table.invoke_handler(inv));
  const Json values = Json::parse(p.get_future().get());
  ASSERT_EQ(values.size(), 44u);
  EXPECT_EQ(values[0], 'R');
}

TEST_F(Voice, DeletingAVoiceEmptiesTheCacheAndRemovesItsFiles) {
  const fs::path scratch = t.root.path() / "voices";
  fs::create_directories(scratch / "en");
  // Works on a copy, because deleting removes files for good and the other tests share the
  // fixtures.
  for (const char* f : {"tokens.txt", "lexicon-en-us.txt"}) fs::copy_file(VOICES / "en" / f, scratch / "en" / f);
  std::ofstream(scratch / "en" / "tokens.txt.part") << "x";
  std::ofstream(scratch / "en" / "keep.txt") << "x";
  ::setenv("ZARNI_VOICE", scratch.c_str(), 1);
  // This fills the cache from the shared fixtures, not from the copy; deleting must empty the
  // whole cache all the same.
  ASSERT_TRUE(zq::voice::synthesize(folders(), "hello", 0));
  ASSERT_TRUE(delete_voice_model(t.app, "en"));
  EXPECT_EQ(zq::voice::voice_cache_size(), 0u);
  EXPECT_FALSE(fs::exists(scratch / "en" / "tokens.txt"));
  EXPECT_FALSE(fs::exists(scratch / "en" / "tokens.txt.part"));
  EXPECT_FALSE(fs::exists(scratch / "en" / "lexicon-en-us.txt"));
  // Deletion goes by the voice's own file names and their `.part` forms, so a file it does not
  // know stays, and the folder with it.
  EXPECT_TRUE(fs::exists(scratch / "en" / "keep.txt"));
}

}  // namespace
}  // namespace zarni
