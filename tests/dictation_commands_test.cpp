// The dictation commands through the real dispatcher: the speech settings and the plan, the keys
// in a private Secret Service, the whisper cache, starting and stopping on a private PulseAudio
// daemon, and the deletion of a speech model.
#include <gtest/gtest.h>

#include <fstream>

#include "../libs/zq-platform/tests/support/private_keyring.h"
#include "../libs/zq-speech/tests/support/pulse_daemon.h"
#include "commands/dictation.h"
#include "commands/folders.h"
#include "commands/models.h"
#include "zq/models/catalogue.h"
#include "commands/settings.h"
#include "support/test_app.h"
#include "zq/platform/credentials.h"
#include "zq/speech/whisper.h"

namespace zarni {
namespace {

using test::TestApp;
using zq::Json;
using zq::speech::Language;
using zq::speech::SpeechService;
namespace fs = std::filesystem;

// The private keyring's daemon keeps its files under the HOME and data folder it inherits; a home
// of this test's own keeps tests that run side by side from sharing stored keys.
struct OwnHome {
  std::string dir;
  explicit OwnHome() {
    char pattern[] = "/tmp/zarni-dictation-home.XXXXXX";
    dir = mkdtemp(pattern);
    // The variables are set for the whole test process, and the daemon inherits them when it
    // starts.
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) setenv(var, dir.c_str(), 1);
  }
  ~OwnHome() { fs::remove_all(dir); }
};
// With false there is a private bus but no secret service on it, which is how the failing key
// store is tested.
struct Keyring {
  explicit Keyring(bool with_keyring = true) : keyring(with_keyring) {}
  // Must stay declared before the keyring: members are built in this order, so the daemon starts
  // with the new home already set. They are destroyed in reverse, so the folder is removed after
  // the daemon's object is gone.
  OwnHome home;
  zq::testing::PrivateKeyring keyring;
};

// A plan lists the languages recognised locally and at most one online service. Bengali and
// English alone look only at their own engine. Mixed speech uses both: with Bengali local and
// English on ElevenLabs it keeps the Bengali model and adds the service, but with Bengali online
// the service does everything and no local model is planned, even if English is set to local.
TEST(SpeechPlan, FromTheLanguageAndTheTwoEngines) {
  using E = DictEngine;
  using L = DictLanguage;
  struct Case {
    L language;
    E bn, en;
    SpeechPlan plan;
  };
  for (const Case& c : std::vector<Case>{
           {L::Bengali, E::Local, E::Google, {{Language::Bengali}, std::nullopt}},
           {L::Bengali, E::ElevenLabs, E::Local, {{}, SpeechService::ElevenLabs}},
           {L::English, E::Google, E::Local, {{Language::English}, std::nullopt}},
           {L::English, E::Local, E::Google, {{}, SpeechService::Google}},
           {L::Mixed, E::Local, E::Local, {{Language::Bengali, Language::English}, std::nullopt}},
           {L::Mixed, E::Local, E::ElevenLabs, {{Language::Bengali}, SpeechService::ElevenLabs}},
           {L::Mixed, E::ElevenLabs, E::Local, {{}, SpeechService::ElevenLabs}},
       })
    EXPECT_EQ(speech_plan(c.language, c.bn, c.en), c.plan) << int(c.language) << int(c.bn) << int(c.en);
  // Unknown names fall back to Bengali and to the local engine. The match is exact, so "Google"
  // with a capital is unknown too.
  EXPECT_EQ(dictation_language("fr"), L::Bengali);
  EXPECT_EQ(dictation_language("mixed"), L::Mixed);
  EXPECT_EQ(dictation_engine("Google"), E::Local);
}

TEST(DictationCommands, InfoOptionsAndKeys) {
  Keyring keyring;
  TestApp t;
  auto info = t.invoke("dictation_info");
  ASSERT_TRUE(info.ok) << info.json;
  // The state of a fresh installation. Both models are listed with their sizes although the plan
  // needs only the Bengali one, and both services appear without a key.
  Json want = Json::parse(R"j({"language":"bn","engine":"local","engine_en":"local",
    "plan":{"local":["bn"],"service":null},
    "models":[{"language":"bn","name":"Whisper medium (Bengali)","installed":false,"present":0,"total":444538567,"downloading":false},
              {"language":"en","name":"Whisper small (English)","installed":false,"present":0,"total":487614201,"downloading":false}],
    "services":[{"id":"elevenlabs","name":"ElevenLabs","has_key":false},{"id":"google","name":"Google Cloud","has_key":false}]})j");
  EXPECT_EQ(info.value(), want);
  // The keys keep the order in which the command wrote them; sorted by name, "engine" would come
  // first.
  EXPECT_EQ(info.value().begin().key(), "language");

  // Unknown values are kept as the defaults; nothing is refused.
  auto set = t.invoke("set_dictation_options", {{"language", "fr"}, {"engine", "claude"}, {"engineEn", "google"}});
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.value()["language"], "bn");
  EXPECT_EQ(set.value()["engine"], "local");
  EXPECT_EQ(set.value()["engine_en"], "google");
  // Reads the settings back, to show that the corrected values were stored and not merely put into
  // the answer.
  auto saved = load_settings(t.app);
  EXPECT_EQ(saved.dictation_language, "bn");
  EXPECT_EQ(saved.dictation_engine, "local");
  EXPECT_EQ(saved.dictation_engine_en, "google");
  set = t.invoke("set_dictation_options", {{"language", "mixed"}, {"engine", "elevenlabs"}, {"engineEn", "local"}});
  // Mixed speech with Bengali online: the local list is empty although English is set to the local
  // engine.
  EXPECT_EQ(set.value()["plan"], Json::parse(R"({"local":[],"service":"elevenlabs"})"));
  // engineEn is required.
  auto missing = t.invoke("set_dictation_options", {{"language", "en"}, {"engine", "google"}});
  EXPECT_FALSE(missing.ok);
  // The refused call changed nothing: the language is still "mixed" from the call before, not
  // "en".
  EXPECT_EQ(load_settings(t.app).dictation_language, "mixed");

  struct KeyCase {
    const char* service;
    const char* key;
    const char* code;
  };
  // The last case has both an unknown service and a blank key and gets the key's error, so the
  // shape of the key is checked before the service. A space inside a key is refused as well.
  for (KeyCase c : {KeyCase{"claude", "k1", "err.ai.request"}, KeyCase{"google", "a b", "err.ai.key_shape"},
                    KeyCase{"claude", "  ", "err.ai.key_shape"}}) {
    auto r = t.invoke("set_dictation_key", {{"service", c.service}, {"key", c.key}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value()["code"], c.code) << c.service << " " << c.key;
  }
  auto claude = t.invoke("set_dictation_key", {{"service", "claude"}, {"key", "k1"}});
  EXPECT_EQ(claude.value()["params"]["reason"], "no key is kept for claude");
  // The refused "a b" left nothing in the store.
  EXPECT_EQ(zq::platform::read_credential("google-api-key").value(), std::nullopt);

  // Space around a key is trimmed before it is stored, while space inside it is refused above.
  auto stored = t.invoke("set_dictation_key", {{"service", "google"}, {"key", "  g-key-1 \n"}});
  ASSERT_TRUE(stored.ok) << stored.json;
  EXPECT_EQ(stored.value()["services"][1]["has_key"], true);
  EXPECT_EQ(stored.value()["services"][0]["has_key"], false);
  EXPECT_EQ(zq::platform::read_credential("google-api-key").value(), "g-key-1");
  auto cleared = t.invoke("clear_dictation_key", {{"service", "google"}});
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.value()["services"][1]["has_key"], false);
  // Removing a key that was never stored succeeds; only an unknown service is an error.
  EXPECT_TRUE(t.invoke("clear_dictation_key", {{"service", "elevenlabs"}}).ok);
  EXPECT_EQ(t.invoke("clear_dictation_key", {{"service", "x"}}).value()["code"], "err.ai.request");
}

TEST(DictationCommands, WithoutASecretServiceTheInfoFailsWholeWithTheStoreError) {
  Keyring bus_only(false);
  TestApp t;
  auto info = t.invoke("dictation_info");
  ASSERT_FALSE(info.ok);
  EXPECT_EQ(info.value()["code"], "err.ai.key_store");
}

TEST(DictationCommands, BothEnginesOnlineEmptyTheWhisperCacheOneLocalKeepsIt) {
  Keyring keyring;
  TestApp t;
  const fs::path tiny = fs::path(ZARNI_BUILD_DIR) / "speech-fixtures" / "tiny-whisper.bin";
  ASSERT_TRUE(zq::speech::load_whisper_model(tiny));
  // Bengali is set to an online service here, so the plan needs no local model, yet the cache
  // stays. What counts is whether either engine is local, not what the current language uses.
  ASSERT_TRUE(t.invoke("set_dictation_options", {{"language", "bn"}, {"engine", "google"}, {"engineEn", "local"}}).ok);
  EXPECT_EQ(zq::speech::cached_speech_models(), 1u);
  ASSERT_TRUE(t.invoke("set_dictation_options", {{"language", "bn"}, {"engine", "google"}, {"engineEn", "elevenlabs"}}).ok);
  EXPECT_EQ(zq::speech::cached_speech_models(), 0u);
}

TEST(DictationCommands, StartRefusesAMissingModelAndAMissingKey) {
  Keyring keyring;
  TestApp t;
  // With the default settings the plan needs the Bengali model, which this new app has not
  // downloaded. The error carries the model's id and name.
  auto r = t.invoke("start_dictation");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value()["code"], "err.dictation.model_missing");
  EXPECT_EQ(r.value()["params"], Json::parse(R"j({"id":"dictation-bn","name":"Whisper medium (Bengali)"})j"));
  // Moves English to an online service, so the model no longer matters and the missing key is what
  // stops the start.
  ASSERT_TRUE(t.invoke("set_dictation_options", {{"language", "en"}, {"engine", "local"}, {"engineEn", "elevenlabs"}}).ok);
  r = t.invoke("start_dictation");
  EXPECT_EQ(r.value()["code"], "err.ai.no_key");
  EXPECT_EQ(r.value()["params"]["service"], "ElevenLabs");
  EXPECT_TRUE(t.shell.events("dictation").empty());
  // Stopping when nothing runs is harmless and answers null like any other stop.
  EXPECT_EQ(t.invoke("stop_dictation").json, "null");
}

TEST(DictationCommands, OneDictationAtATimeOnTheMicrophone) {
  Keyring keyring;
  // A null sink brings a monitor source with it, which gives the daemon something to record from
  // without a sound card.
  zq::speech::testing::PulseDaemon pa({"module-null-sink sink_name=zsink"});
  TestApp t;
  // English goes online so that the start needs only a stored key and no model file. The made-up
  // key is enough, as the start succeeds with it.
  ASSERT_TRUE(t.invoke("set_dictation_options", {{"language", "en"}, {"engine", "local"}, {"engineEn", "google"}}).ok);
  ASSERT_TRUE(t.invoke("set_dictation_key", {{"service", "google"}, {"key", "g"}}).ok);

  auto first = t.invoke("start_dictation");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, "null");
  EXPECT_TRUE(t.app.dictation().is_running());
  auto again = t.invoke("start_dictation");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value()["code"], "err.dictation.busy");
  // While a dictation runs neither model can be deleted, even though this one uses an online
  // service and no local model.
  auto del = t.invoke("delete_model", {{"id", "dictation-en"}});
  EXPECT_EQ(del.value()["code"], "err.dictation.busy");
  EXPECT_EQ(delete_dictation_model(t.app, t.app.dictation(), "bn").error().code(), "err.dictation.busy");

  EXPECT_EQ(t.invoke("stop_dictation").json, "null");
  ASSERT_TRUE(t.shell.wait_for([](const test::Event& e) { return e.name == "dictation" && e.payload["kind"] == "stopped"; },
                               std::chrono::seconds(60)));
  // "stopped" is sent just before the listener ends; its end is awaited by asking again.
  {
    std::optional<zq::speech::DictationSession> s;
    {
      std::lock_guard l(t.app.dictation().lock);
      // The session is taken out under the lock but joined after the lock is released. The
      // optional then still holds a moved-from session, which must count as not running, as the
      // check after this block shows.
      s = std::move(t.app.dictation().session);
    }
    ASSERT_TRUE(s);
    s->join();
    EXPECT_FALSE(s->is_running());
  }
  EXPECT_FALSE(t.app.dictation().is_running());
  auto levels = t.shell.events("dictation");
  EXPECT_EQ(levels.back().payload, Json::parse(R"({"kind":"stopped","idle":false})"));
  auto second = t.invoke("start_dictation");
  ASSERT_TRUE(second.ok) << second.json;
  // The second session is stopped and joined as well, so that its listener has ended before the
  // app and the sound daemon are torn down.
  stop_dictation(t.app.dictation());
  std::lock_guard l(t.app.dictation().lock);
  t.app.dictation().session->join();
}

TEST(DictationCommands, NoMicrophoneAnswersNoMicAndSendsNothing) {
  Keyring keyring;
  // The daemon loads no modules, so there is no source to record from.
  zq::speech::testing::PulseDaemon pa({});
  TestApp t;
  ASSERT_TRUE(t.invoke("set_dictation_options", {{"language", "bn"}, {"engine", "elevenlabs"}, {"engineEn", "local"}}).ok);
  // The key is needed to get past the check for a missing one; otherwise the start would fail
  // before it reached the microphone.
  ASSERT_TRUE(t.invoke("set_dictation_key", {{"service", "elevenlabs"}, {"key", "e"}}).ok);
  auto r = t.invoke("start_dictation");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value()["code"], "err.dictation.no_mic");
  EXPECT_TRUE(t.shell.events("dictation").empty());
  EXPECT_FALSE(t.app.dictation().is_running());
}

TEST(DictationCommands, DeletingASpeechModel) {
  Keyring keyring;
  TestApp t;
  auto folder = model_folder(t.app, zq::models::ModelFolderKind::Speech);
  ASSERT_TRUE(folder);
  fs::create_directories(*folder);
  std::ofstream(*folder / "ggml-small.en.bin") << "partial model";
  std::ofstream(*folder / "ggml-small.en.bin.part") << "more";
  std::ofstream(*folder / "ggml-model-q4_0.bin") << "bengali";
  {
    std::lock_guard l(t.app.models().lock);
    // An entry in the queue makes the Bengali model count as waiting for its download, without any
    // download being started.
    t.app.models().queue.push_back(zq::models::ModelKind::DictationBn);
  }
  // The English model goes while the Bengali one waits for its download; the Bengali one stays.
  auto en = delete_dictation_model(t.app, t.app.dictation(), "en");
  ASSERT_TRUE(en) << en.error().code();
  EXPECT_FALSE(fs::exists(*folder / "ggml-small.en.bin"));
  EXPECT_FALSE(fs::exists(*folder / "ggml-small.en.bin.part"));
  // Bengali is the first in the list, and the answer to a deletion already shows its waiting
  // download.
  EXPECT_EQ((*en)["models"][0]["downloading"], true);
  auto bn = delete_dictation_model(t.app, t.app.dictation(), "bn");
  ASSERT_FALSE(bn);
  EXPECT_EQ(bn.error(), zq::err_reason("err.ai.download", "the download is still running"));
  EXPECT_TRUE(fs::exists(*folder / "ggml-model-q4_0.bin"));
  {
    std::lock_guard l(t.app.models().lock);
    // With the queue empty nothing holds the Bengali file any longer, so the same deletion can now
    // succeed.
    t.app.models().queue.clear();
  }
  // An unknown language is taken as Bengali here too, so this call removes the Bengali file.
  EXPECT_TRUE(delete_dictation_model(t.app, t.app.dictation(), "anything"));
  EXPECT_FALSE(fs::exists(*folder / "ggml-model-q4_0.bin"));
}

}  // namespace
}  // namespace zarni
