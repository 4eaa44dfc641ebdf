// The production online voice clients against loopback servers speaking each service's wire
// format: the requests they send, how they read answers and failures, and the catalogues.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "loopback.h"
#include "zq/voice/mp3.h"
#include "zq/voice/online.h"

namespace zq::voice {
namespace {
namespace fs = std::filesystem;
using testing::Loopback;
using testing::Seen;

// Each test starts a Loopback, sets the answer, points a VoiceServiceClient at it through client()
// and then checks both ends: the result of speak() or voices(), and the requests that the server
// recorded. The answer has to be set before the call, and forget() is used between calls so that
// seen()[0] is the latest request. The speech tests come first, then the failures, then the voice
// catalogues. Failures are compared by error code, and by the "reason" parameter where it matters.
std::string fixture_mp3(const char* name) {
  std::ifstream f(fs::path(ZARNI_VOICE_FIXTURES) / "mp3" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The client gets only the server's address, so the server must still be running when speak() or
// voices() is called. The key is the same fixed text that the header checks look for.
VoiceServiceClient client(VoiceService s, const Loopback& server) {
  VoiceServiceClient c(s, "the-key");
  c.set_base(server.base());
  return c;
}

Json body(const Seen& s) { return Json::parse(s.body); }

TEST(OnlineVoices, BaseAddressesAndTheirTestHooks) {
  EXPECT_EQ(VoiceServiceClient(VoiceService::OpenAi, "k").base(), "https://api.openai.com");
  ::setenv("ZARNI_TEST_GOOGLE_TTS_BASE", "http://127.0.0.1:9/", 1);
  // The trailing slash of the override is dropped, since the request paths begin with one.
  EXPECT_EQ(VoiceServiceClient(VoiceService::Google, "k").base(), "http://127.0.0.1:9");
  ::unsetenv("ZARNI_TEST_GOOGLE_TTS_BASE");
}

TEST(OnlineVoices, OpenAiMixedTextIsOneRequestWithTheDominantVoice) {
  Loopback server;
  const std::string mp3 = fixture_mp3("tone24k.mp3");
  // The handler runs on the server's thread and holds mp3 by reference. That holds up because
  // speak() waits for the answer while mp3 is still in scope.
  server.answer([&](const Seen&, httplib::Response& r) { r.set_content(mp3, "audio/mpeg"); });
  auto c = client(VoiceService::OpenAi, server);
  // The first argument is the Bengali voice and the second the English one. The text has 9 Bengali
  // characters, counting vowel signs, against 5 Latin letters, so "coral" is the voice expected
  // for the whole request.
  c.set_voices(std::string("coral"), std::string("ash"));
  auto got = c.speak("hello বাংলা ভাষা");
  ASSERT_TRUE(got) << got.error().code();
  EXPECT_EQ(*got, mp3);
  // Unlike Google below, mixed text is not split here: one request carries both languages, and the
  // instructions tell the model to switch.
  ASSERT_EQ(server.seen().size(), 1u);
  const Seen s = server.seen()[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/v1/audio/speech");
  EXPECT_EQ(s.header("authorization"), "Bearer the-key");
  EXPECT_EQ(body(s),
            (Json{{"model", "gpt-4o-mini-tts"},
                  {"input", "hello বাংলা ভাষা"},
                  {"voice", "coral"},
                  {"response_format", "mp3"},
                  {"instructions",
                   "The text mixes Bengali and English. Read each word in its own language, with its natural "
                   "pronunciation, calmly and clearly. Read the text exactly as written."}}));
  // One language: the text unchanged, double blanks included; no voice set reads "marin".
  server.forget();
  // This client has no voices set, so the default voice shows in its requests.
  auto plain = client(VoiceService::OpenAi, server);
  ASSERT_TRUE(plain.speak("hello  big world"));
  EXPECT_EQ(body(server.seen()[0])["input"], "hello  big world");
  EXPECT_EQ(body(server.seen()[0])["voice"], "marin");
  EXPECT_EQ(body(server.seen()[0])["instructions"], "Speak in English, calmly and clearly. Read the text exactly as written.");
  // White space alone is one Bengali request.
  server.forget();
  // With no letters to count, neither language leads, and the tie goes to Bengali. The blanks are
  // still sent and are not refused as empty.
  ASSERT_TRUE(plain.speak("   "));
  EXPECT_EQ(body(server.seen()[0])["instructions"], "Speak in Bengali, calmly and clearly. Read the text exactly as written.");
}

TEST(OnlineVoices, ElevenLabsPathCarriesTheVoiceAsOneEscapedSegment) {
  Loopback server;
  const std::string mp3 = fixture_mp3("tone24k.mp3");
  server.answer([&](const Seen&, httplib::Response& r) { r.set_content(mp3, "audio/mpeg"); });
  auto c = client(VoiceService::ElevenLabs, server);
  ASSERT_TRUE(c.speak("hello বাংলা ভাষা"));
  Seen s = server.seen()[0];
  EXPECT_EQ(s.target, "/v1/text-to-speech/JBFqnCBsd6RMkjVDRZzb?output_format=mp3_44100_128");
  EXPECT_EQ(s.header("xi-api-key"), "the-key");
  // Mixed text is sent without a language_code. The English-only text below does carry "en".
  EXPECT_EQ(body(s), (Json{{"text", "hello বাংলা ভাষা"}, {"model_id", "eleven_v3"}}));
  // The slashes, "?", "=" and "#" in the voice are percent-encoded, so it stays one path segment
  // and cannot change the path or the query. An empty voice is sent as an empty segment and does
  // not fall back to the default, which only an unset voice gets.
  const std::pair<std::string, std::string> voices[] = {
      {"../../v1/user?x=1#", "/v1/text-to-speech/..%2F..%2Fv1%2Fuser%3Fx%3D1%23?output_format=mp3_44100_128"},
      {"", "/v1/text-to-speech/?output_format=mp3_44100_128"},
  };
  for (const auto& [voice, target] : voices) {
    server.forget();
    auto v = client(VoiceService::ElevenLabs, server);
    // Only the English voice is set, so the text has to be English for it to be used.
    v.set_voices(std::nullopt, voice);
    ASSERT_TRUE(v.speak("only english words"));
    EXPECT_EQ(server.seen()[0].target, target);
    EXPECT_EQ(body(server.seen()[0])["language_code"], "en");
  }
}

TEST(OnlineVoices, GoogleReadsEachRunWithItsVoiceAndJoinsTheParts) {
  Loopback server;
  const std::string first = fixture_mp3("tone24k.mp3"), tagged = fixture_mp3("tagged.mp3");
  server.answer([&](const Seen& s, httplib::Response& r) {
    // The server tells the two runs apart by the language code in the request and answers each
    // with a different file, so a swapped order would show in the joined result.
    const bool english = Json::parse(s.body)["voice"]["languageCode"].get<std::string>().starts_with("en");
    r.set_content(zq::compact(Json{{"audioContent", testing::base64(english ? first : tagged)}}), "application/json");
  });
  auto c = client(VoiceService::Google, server);
  auto got = c.speak("hello বাংলা ভাষা");
  ASSERT_TRUE(got) << got.error().code();
  // The second file starts with an ID3 tag, which joining strips, so plain concatenation would not
  // match.
  EXPECT_EQ(*got, join_mp3({first, tagged}));
  // One request is made for each language run, in the order of the text. The blank between the
  // runs belongs to neither: the first input is "hello" with nothing after it.
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(server.seen()[0].target, "/v1/text:synthesize");
  EXPECT_EQ(server.seen()[0].header("x-goog-api-key"), "the-key");
  EXPECT_EQ(body(server.seen()[0]),
            (Json{{"input", {{"text", "hello"}}},
                  {"voice", {{"languageCode", "en-US"}, {"name", "en-US-Chirp3-HD-Achernar"}}},
                  {"audioConfig", {{"audioEncoding", "MP3"}}}}));
  EXPECT_EQ(body(server.seen()[1])["voice"], (Json{{"languageCode", "bn-IN"}, {"name", "bn-IN-Chirp3-HD-Achernar"}}));

  // A configured voice counts only for its own language; a name without a language code never.
  const struct {
    std::optional<std::string> bn, en;
    std::string text;
    Json voice;
  } cases[] = {
      {std::nullopt, "en-GB-Neural2-B", "hello", Json{{"languageCode", "en-GB"}, {"name", "en-GB-Neural2-B"}}},
      {"en-GB-Neural2-B", std::nullopt, "বাংলা", Json{{"languageCode", "bn-IN"}, {"name", "bn-IN-Chirp3-HD-Achernar"}}},
      {"bn-Voice", std::nullopt, "বাংলা", Json{{"languageCode", "bn-IN"}, {"name", "bn-IN-Chirp3-HD-Achernar"}}},
      {"", std::nullopt, "বাংলা", Json{{"languageCode", "bn-IN"}, {"name", "bn-IN-Chirp3-HD-Achernar"}}},
  };
  for (const auto& k : cases) {
    server.forget();
    auto v = client(VoiceService::Google, server);
    v.set_voices(k.bn, k.en);
    ASSERT_TRUE(v.speak(k.text));
    EXPECT_EQ(body(server.seen()[0])["voice"], k.voice) << k.text;
  }
}

TEST(OnlineVoices, AnswersThatAreNotSound) {
  Loopback server;
  // A 200 status is not enough: the body, or Google's decoded audioContent, must look like MP3.
  // "plain text" is valid base64 but not sound, while "@@@@" already fails to decode. The status
  // alone does not settle the code either: 401 with missing_permissions is a permission error, and
  // 400 becomes key_invalid when the body says that the key is wrong. A long plain body is cut,
  // here from 250 to 200 characters.
  const struct {
    VoiceService service;
    int status;
    std::string body;
    std::string code;
    std::string reason;  // empty: not checked
  } cases[] = {
      {VoiceService::OpenAi, 200, "", "err.ai.request", "no audio in the answer"},
      {VoiceService::ElevenLabs, 200, "{\"detail\":\"fine\"}", "err.ai.request", "no audio in the answer"},
      {VoiceService::Google, 200, "{}", "err.ai.request", "no audio in the answer"},
      {VoiceService::Google, 200, "{\"audioContent\":5}", "err.ai.request", "no audio in the answer"},
      {VoiceService::Google, 200, "not json", "err.ai.request", ""},
      {VoiceService::Google, 200, "{\"audioContent\":\"@@@@\"}", "err.ai.request", ""},
      {VoiceService::Google, 200, "{\"audioContent\":\"" + testing::base64("plain text") + "\"}", "err.ai.request",
       "no audio in the answer"},
      {VoiceService::ElevenLabs, 401, "{\"detail\":{\"status\":\"missing_permissions\",\"message\":\"no tts\"}}",
       "err.ai.permission", "no tts"},
      {VoiceService::OpenAi, 401, "{\"error\":{\"message\":\"bad key\"}}", "err.ai.key_invalid", ""},
      {VoiceService::Google, 400, "{\"error\":{\"message\":\"API key not valid. Please pass a valid API key.\"}}",
       "err.ai.key_invalid", ""},
      {VoiceService::ElevenLabs, 400, "{\"detail\":{\"status\":\"invalid_api_key\",\"message\":\"x\"}}",
       "err.ai.key_invalid", ""},
      {VoiceService::OpenAi, 403, "{\"detail\":\"region\"}", "err.ai.permission", "region"},
      {VoiceService::OpenAi, 429, "{}", "err.ai.rate", ""},
      {VoiceService::OpenAi, 503, "down", "err.ai.overloaded", ""},
      {VoiceService::OpenAi, 400, std::string(250, 'a'), "err.ai.request", std::string(200, 'a')},
  };
  for (const auto& k : cases) {
    // The handler refers to this round's k, and the next round replaces it before sending
    // anything.
    server.answer([&](const Seen&, httplib::Response& r) {
      r.status = k.status;
      r.set_content(k.body, "application/json");
    });
    auto got = client(k.service, server).speak("hello");
    // ASSERT ends the whole test here, as calling error() on a success would be meaningless; the
    // EXPECT checks below let the other cases run on.
    ASSERT_FALSE(got) << k.body;
    EXPECT_EQ(got.error().code(), k.code) << k.body;
    if (!k.reason.empty()) {
      EXPECT_EQ(*got.error().param("reason"), k.reason) << k.body;
    }
  }
  // Bengali text in a plain-text failure is cut at 200 characters, not bytes.
  std::string long_bn;
  for (int i = 0; i < 250; ++i) long_bn += "ক";
  // The letter takes 3 bytes in UTF-8, so 200 characters are 600 bytes. A cut at 200 bytes would
  // fall inside a letter, as 200 is not a multiple of 3.
  EXPECT_EQ(*service_api_error(400, long_bn).param("reason"), long_bn.substr(0, 600));
}

TEST(OnlineVoices, NoServerIsANetworkFailure) {
  std::string base;
  {
    // A server is started and stopped just to get a port with nothing listening on it. Leaving the
    // block joins its thread, so the connection below finds no server.
    Loopback gone;
    base = gone.base();
  }
  VoiceServiceClient c(VoiceService::OpenAi, "k");
  c.set_base(base);
  auto got = c.speak("hello");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "err.ai.network");
}

TEST(VoiceCatalogues, OpenAiIsFixedAndAsksNothing) {
  Loopback server;
  auto got = client(VoiceService::OpenAi, server).voices(true);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 13u);
  // The list runs by id from "alloy" to "verse", with "marin" in eighth place. An absent gender is
  // nullopt, not an empty string.
  EXPECT_EQ((*got)[7], (Voice{"marin", "Marin", std::nullopt, ""}));
  EXPECT_EQ(got->front().id, "alloy");
  EXPECT_EQ(got->back().id, "verse");
  // The list is built in, so it comes back without a single request reaching the server.
  EXPECT_TRUE(server.seen().empty());
}

TEST(VoiceCatalogues, GoogleVoicesOfOneLanguageSorted) {
  Loopback server;
  // Three entries must drop out without failing the call: the en-US voice, as the other language
  // was asked for, "bn-IN", which has no voice part, and the name that is a number.
  server.answer([](const Seen&, httplib::Response& r) {
    r.set_content(R"({"voices":[
      {"name":"bn-IN-Standard-B","ssmlGender":"MALE"},
      {"name":"bn-IN-Standard-A","ssmlGender":"FEMALE"},
      {"name":"en-US-Chirp3-HD-Achernar","ssmlGender":"FEMALE"},
      {"name":"bn-IN"},
      {"name":"bn-IN-Wavenet-C"},
      {"name":"bn-IN-Plain","ssmlGender":"FEMALE"},
      {"name":"bn-IN-Chirp3-HD-Achernar","ssmlGender":"FEMALE"},
      {"name":"bn-IN-Chirp-HD-Zeta","ssmlGender":"FEMALE"},
      {"name":7}
    ]})", "application/json");
  });
  auto got = client(VoiceService::Google, server).voices(false);
  ASSERT_TRUE(got) << got.error().code();
  EXPECT_EQ(server.seen()[0].target, "/v1/voices");
  EXPECT_EQ(server.seen()[0].header("x-goog-api-key"), "the-key");
  // The name is the part after the last dash, and what lies between it and the language code goes
  // into the detail with blanks for dashes: "bn-IN-Chirp3-HD-Achernar" gives "Achernar" and
  // "bn-IN, Chirp3 HD". Chirp3 HD leads, and the rest follow by detail, so the bare "bn-IN" comes
  // before "bn-IN, Chirp HD".
  const std::vector<Voice> want = {
      {"bn-IN-Chirp3-HD-Achernar", "Achernar", "female", "bn-IN, Chirp3 HD"},
      {"bn-IN-Plain", "Plain", "female", "bn-IN"},
      {"bn-IN-Chirp-HD-Zeta", "Zeta", "female", "bn-IN, Chirp HD"},
      {"bn-IN-Standard-A", "A", "female", "bn-IN, Standard"},
      {"bn-IN-Standard-B", "B", "male", "bn-IN, Standard"},
      {"bn-IN-Wavenet-C", "C", std::nullopt, "bn-IN, Wavenet"},
  };
  EXPECT_EQ(*got, want);
  // A missing gender is written as null, so the key is present either way.
  EXPECT_EQ(voice_json(want[5]), (Json{{"id", "bn-IN-Wavenet-C"}, {"name", "C"}, {"gender", nullptr}, {"detail", "bn-IN, Wavenet"}}));
}

TEST(VoiceCatalogues, ElevenLabsReaderAndFailures) {
  Loopback server;
  // The entry without a voice_id must be skipped, and a voice without labels kept.
  server.answer([](const Seen&, httplib::Response& r) {
    r.set_content(R"({"voices":[
      {"voice_id":"v2","name":"Zed","labels":{"gender":"Male","accent":"british","description":"","use_case":"narrative_story"}},
      {"name":"no id"},
      {"voice_id":"v1","name":"Ann"},
      {"voice_id":"v3","name":"Bea","labels":{"gender":"female","age":"young"}}
    ]})", "application/json");
  });
  auto got = client(VoiceService::ElevenLabs, server).voices(true);
  ASSERT_TRUE(got) << got.error().code();
  EXPECT_EQ(server.seen()[0].header("xi-api-key"), "the-key");
  // The order is female, male, then no gender, which is why Ann comes last although her name sorts
  // first. Gender is put in lower case, the empty description is left out of the detail, and
  // "narrative_story" loses its underscore.
  EXPECT_EQ(*got, (std::vector<Voice>{{"v3", "Bea", "female", "young"},
                                      {"v2", "Zed", "male", "british, narrative story"},
                                      {"v1", "Ann", std::nullopt, ""}}));
  // An empty code means that success is expected: valid JSON without a "voices" list counts as an
  // empty catalogue, while a body that is not JSON is an error.
  const struct {
    int status;
    std::string body;
    std::string code;
  } cases[] = {{401, "{}", "err.ai.key_invalid"}, {200, "nope", "err.ai.request"}, {200, "{\"x\":1}", ""}};
  for (const auto& k : cases) {
    server.answer([&](const Seen&, httplib::Response& r) {
      r.status = k.status;
      r.set_content(k.body, "application/json");
    });
    auto v = client(VoiceService::ElevenLabs, server).voices(false);
    if (k.code.empty()) {
      ASSERT_TRUE(v);
      EXPECT_TRUE(v->empty());
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().code(), k.code);
    }
  }
}

}  // namespace
}  // namespace zq::voice
