// The online speech clients against loopback fakes that speak the services' wire formats: the
// requests' headers, fields and their order, the file part, and the answers' mapping.
#include "zq/speech/online.h"
#include "zq/base/wav.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "../../zq-platform/tests/support/scripted_server.h"
#include "zq/base/text.h"

namespace zq::speech {
namespace {

using zq::testing::Connection;
using zq::testing::http_reply;
using zq::testing::RecordedRequest;
using zq::testing::ScriptedServer;

// Points both services at one fake for the life of the object.
struct Fake {
  // The same status and body answer each request. The variables belong to the whole process, so
  // two of these must not be alive at once: the second would overwrite the first one's address,
  // and whichever ends first would clear both variables.
  explicit Fake(int status, std::string body, std::string type = "application/json")
      : server([status, body, type](const RecordedRequest&, Connection& c) { c.write(http_reply(status, type, body)); }) {
    // setenv copies the string, so the temporary behind c_str may go away after the call.
    setenv("ZARNI_TEST_ELEVENLABS_BASE", server.base().c_str(), 1);
    setenv("ZARNI_TEST_GOOGLE_SPEECH_BASE", server.base().c_str(), 1);
  }
  // The variables are cleared before the server member is destroyed, so they do not point at a
  // server that is already gone.
  ~Fake() {
    unsetenv("ZARNI_TEST_ELEVENLABS_BASE");
    unsetenv("ZARNI_TEST_GOOGLE_SPEECH_BASE");
  }
  // Returns the one request the fake has received. If none came, the expectation fails and an
  // empty record is returned, so that the caller's checks fail too instead of reading past the
  // end.
  RecordedRequest only() {
    auto r = server.requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? RecordedRequest{} : r[0];
  }
  // Members are built before the constructor's body runs, so the server already has its address
  // when the variables are set.
  ScriptedServer server;
};

// The text fields of a multipart body in order, and its file part.
struct Form {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file_head, file;
};
// Goes from separator to separator and splits each part at the blank line into head and value. The
// closing boundary ends in two dashes instead of a line break, so the search for a separator does
// not match it and the loop ends there.
Form read_form(const std::string& body, const std::string& boundary) {
  Form f;
  std::string sep = "--" + boundary + "\r\n";
  std::size_t pos = 0;
  EXPECT_TRUE(body.ends_with("\r\n--" + boundary + "--\r\n"));
  while ((pos = body.find(sep, pos)) != std::string::npos) {
    pos += sep.size();
    std::size_t head_end = body.find("\r\n\r\n", pos);
    std::string head = body.substr(pos, head_end - pos);
    // The line break before a boundary belongs to the boundary and not to the value; leaving it
    // out gives the file's bytes back exactly.
    std::size_t next = body.find("\r\n--" + boundary, head_end);
    // The four bytes skipped are the blank line between head and value, and the length is
    // shortened by the same four.
    std::string value = body.substr(head_end + 4, next - head_end - 4);
    if (head.find("filename=") != std::string::npos) {
      f.file_head = head;
      f.file = value;
    } else {
      // The field's name is what stands between the first and the last quote of the head:
      // name="model_id" gives model_id.
      auto q = head.find('"');
      f.fields.emplace_back(head.substr(q + 1, head.rfind('"') - q - 1), value);
    }
    pos = next;
  }
  return f;
}

TEST(ElevenLabsPhrase, TheRequestCarriesTheKeyTheBoundaryAndTheFieldsInOrder) {
  // One sample, -1.5, lies outside the usual range of -1 to 1; the uploaded file must still equal
  // what mono_wav makes of it.
  std::vector<float> samples = {0.0f, 0.5f, -1.5f, 1.0f};
  for (auto [lang, code] : {std::pair{SpeechLanguage::Bengali, "bn"}, std::pair{SpeechLanguage::English, "en"},
                            std::pair{SpeechLanguage::Mixed, ""}}) {
    // The answer's text has blanks and a line break around it, which the client must trim.
    Fake fake(200, R"({"text":"  আমার নাম  \n","language_code":"ben"})");
    OnlineSpeech client(SpeechService::ElevenLabs, "el-key-1", lang);
    auto text = client.transcribe_phrase(samples);
    ASSERT_TRUE(text) << text.error().code();
    EXPECT_EQ(*text, "আমার নাম");
    auto r = fake.only();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/speech-to-text");
    EXPECT_EQ(r.header("xi-api-key"), "el-key-1");
    EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=----zarni-dictation-5b2e91c4");
    Form f = read_form(r.body, "----zarni-dictation-5b2e91c4");
    std::vector<std::pair<std::string, std::string>> want = {{"model_id", "scribe_v3"}, {"tag_audio_events", "false"}};
    // The empty code of Mixed means that the field has to be missing, not sent empty.
    if (*code) want.emplace_back("language_code", code);
    // The fields are compared as a list, so their order counts as well as their values.
    EXPECT_EQ(f.fields, want);
    EXPECT_EQ(f.file_head,
              "Content-Disposition: form-data; name=\"file\"; filename=\"phrase.wav\"\r\nContent-Type: audio/wav");
    EXPECT_EQ(f.file, zq::mono_wav(samples, 16000));
  }
}

TEST(GooglePhrase, TheRequestForEachLanguageAndTheJoinedTranscripts) {
  struct Case {
    SpeechLanguage lang;
    const char* target;
    const char* code;
  };
  std::vector<float> samples(10, 0.25f);
  // Mixed uses another endpoint than the single languages: it asks for Bengali first and names
  // English as the alternative.
  for (Case c : {Case{SpeechLanguage::Bengali, "/v1/speech:recognize", "bn-BD"},
                 Case{SpeechLanguage::English, "/v1/speech:recognize", "en-US"},
                 Case{SpeechLanguage::Mixed, "/v1p1beta1/speech:recognize", "bn-BD"}}) {
    Fake fake(200, R"({"results":[{"alternatives":[{"transcript":" one "}]},{"alternatives":[{"transcript":""}]},)"
                   R"({"alternatives":[]},{"alternatives":[{"transcript":"two"}]}]})");
    OnlineSpeech client(SpeechService::Google, "g-key", c.lang);
    auto text = client.transcribe_phrase(samples);
    ASSERT_TRUE(text);
    // The transcripts are joined with a space and only the whole is trimmed, so the blank after
    // "one" and the joining space leave two. The empty transcript and the result without
    // alternatives are skipped and add no space of their own.
    EXPECT_EQ(*text, "one  two");
    auto r = fake.only();
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("x-goog-api-key"), "g-key");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // ordered_json keeps the keys in the order they were sent, which lets the test see that config
    // comes first.
    auto body = nlohmann::ordered_json::parse(r.body);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "config");
    auto& cfg = body["config"];
    EXPECT_EQ(cfg["encoding"], "LINEAR16");
    EXPECT_EQ(cfg["sampleRateHertz"], 16000);
    EXPECT_EQ(cfg["languageCode"], c.code);
    EXPECT_EQ(cfg["enableAutomaticPunctuation"], true);
    // Comparing contains with the condition checks both sides: the key is there for English and
    // missing for the other two.
    EXPECT_EQ(cfg.contains("model"), c.lang == SpeechLanguage::English);
    if (c.lang == SpeechLanguage::English) {
      EXPECT_EQ(cfg["model"], "latest_short");
    }
    EXPECT_EQ(cfg.contains("alternativeLanguageCodes"), c.lang == SpeechLanguage::Mixed);
    if (c.lang == SpeechLanguage::Mixed) {
      EXPECT_EQ(cfg["alternativeLanguageCodes"], nlohmann::json::array({"en-US"}));
    }
    EXPECT_EQ(body["audio"]["content"], zq::base64_encode(zq::mono_wav(samples, 16000)));
  }
  // An answer without results means that nothing was heard; it gives an empty text and not an
  // error.
  Fake nothing(200, R"({})");
  EXPECT_EQ(OnlineSpeech(SpeechService::Google, "k", SpeechLanguage::Bengali).transcribe_phrase(samples).value(), "");
}


// The status chooses the error code, except that a 400 whose body tells of a bad key counts as an
// invalid key. The reason comes from the message inside the JSON, either detail itself or
// detail.message, and for a body that is not JSON from its first 200 characters.
TEST(ServiceError, FailingAnswersBecomeTheProgramsErrors) {
  struct Case {
    int status;
    std::string body;
    const char* code;
    const char* reason;  // nullptr: no reason
  };
  std::string long_text(300, 'x');
  for (const Case& c : std::vector<Case>{
           {401, "", "err.ai.key_invalid", nullptr},
           {400, R"({"error":{"message":"API key not valid. Please pass a valid API key."}})", "err.ai.key_invalid", nullptr},
           {400, R"({"detail":{"status":"invalid_api_key","message":"bad"}})", "err.ai.key_invalid", nullptr},
           {403, "<html>" + long_text, "err.ai.permission", nullptr},
           {403, R"({"detail":"not allowed"})", "err.ai.permission", "not allowed"},
           {429, "{}", "err.ai.rate", nullptr},
           {503, "", "err.ai.overloaded", nullptr},
           {404, R"({"detail":{"message":"no such model"}})", "err.ai.request", "no such model"},
       }) {
    AppError e = service_error(std::uint16_t(c.status), c.body);
    EXPECT_EQ(e.code(), c.code) << c.status << " " << c.body;
    // Rows without a reason check the code alone; the cut text of the HTML answer is compared
    // after the loop.
    if (c.reason) {
      EXPECT_EQ(*e.param("reason"), c.reason);
    }
  }
  AppError cut = service_error(403, "<html>" + long_text);
  // The six characters of the tag and 194 of the 300 letters make up the 200.
  EXPECT_EQ(*cut.param("reason"), ("<html>" + long_text).substr(0, 200));
  // Characters, not bytes: 250 Bengali letters are cut after 200 of them.
  std::string bengali;
  for (int i = 0; i < 250; ++i) bengali += "ক";
  // The letter takes three bytes in UTF-8, so 200 letters are 600 bytes; a cut after 200 bytes
  // would fall inside a letter.
  EXPECT_EQ(service_error(400, bengali).param("reason")->size(), 200u * 3);
}

TEST(OnlineAnswers, TransportAndParseFailures) {
  {
    // Status 200 does not make an answer good: a body that cannot be parsed is reported as a
    // failed request.
    Fake fake(200, "not json", "text/plain");
    auto r = OnlineSpeech(SpeechService::ElevenLabs, "k", SpeechLanguage::Bengali).transcribe_phrase({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "err.ai.request");
  }
  {
    Fake fake(401, "");
    auto r = OnlineSpeech(SpeechService::Google, "k", SpeechLanguage::Bengali).transcribe_phrase({});
    EXPECT_EQ(r.error().code(), "err.ai.key_invalid");
  }
  std::string base;
  {
    // The server lives only to the end of this block. Its address is kept, so the client below
    // connects to a port on which nothing answers any more.
    ScriptedServer gone([](const RecordedRequest&, Connection&) {});
    base = gone.base();
  }
  setenv("ZARNI_TEST_ELEVENLABS_BASE", base.c_str(), 1);
  auto r = OnlineSpeech(SpeechService::ElevenLabs, "secret-key", SpeechLanguage::Bengali).transcribe_phrase({});
  // Cleared before the assertion, because a failing ASSERT leaves the test at once and would hand
  // the dead address on to later tests.
  unsetenv("ZARNI_TEST_ELEVENLABS_BASE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.ai.network");
  // The reason may be shown to a user, so the key must not appear in it.
  EXPECT_EQ(r.error().param("reason")->find("secret-key"), std::string::npos);
}

// Wraps a comma-separated list of entries into a whole answer. Its text field, "x", must not show
// up in the segments when there are words.
std::string words(const std::string& items) { return R"({"text":"x","words":[)" + items + "]}"; }
// One entry of the word list as JSON, with times in seconds. A null speaker leaves speaker_id out
// altogether instead of writing an empty one.
std::string word(const std::string& text, double start, double end, const char* speaker = "s0",
                 const char* type = "word") {
  nlohmann::json w = {{"text", text}, {"type", type}, {"start", start}, {"end", end}};
  if (speaker) w["speaker_id"] = speaker;
  return w.dump();
}
// The blank between two words, as an entry of its own without any length.
std::string space(double at) { return word(" ", at, at, "s0", "spacing"); }

TEST(GroupWords, SegmentsBySpeakerGapAndLength) {
  // Leading spacing is dropped; an audio event neither joins nor splits.
  auto segs = group_words(words(space(0) + "," + word("Hello", 0.1, 0.5) + "," + space(0.5) + "," +
                                word("(laughs)", 0.5, 0.6, "s0", "audio_event") + "," + word("there.", 0.6, 1.0)));
  ASSERT_EQ(segs.size(), 1u);
  // The start is 0.1, from the first word, and not the 0 of the blank before it. The blank after
  // "Hello" is kept inside the text, and the laugh leaves no trace.
  EXPECT_EQ(segs[0], (TranscriptSegment{"Hello there.", 0.1f, 1.0f, 1u}));

  // Speaker numbers follow first appearance; a change splits even without a gap.
  segs = group_words(words(word("a", 0, 1, "zed") + "," + word("b", 1, 2, "amy") + "," + word("c", 2, 3, "zed") + "," +
                           word("d", 3, 4, nullptr)));
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].speaker, 1u);
  EXPECT_EQ(segs[1].speaker, 2u);
  EXPECT_EQ(segs[2].speaker, 1u);
  // A word without a speaker does not join the segment before it, and its own segment carries no
  // number.
  EXPECT_EQ(segs[3].speaker, std::nullopt);

  // A gap over one second splits.
  EXPECT_EQ(group_words(words(word("a", 0, 1) + "," + word("b", 2.01, 3))).size(), 2u);
  // The limit itself still joins: from 1 to 2.0 is exactly one second, while 2.01 above is past
  // it.
  EXPECT_EQ(group_words(words(word("a", 0, 1) + "," + word("b", 2.0, 3))).size(), 1u);

  // After 25 s: a sentence end splits, a comma joins.
  for (auto [mark, count] : {std::pair{"\u0964", 2u}, std::pair{",", 1u}}) {
    // The first two words already span 25 s, and "c" follows after half a second, too short a gap
    // to split. The mark at the end of "b" alone decides between one segment and two.
    auto s = group_words(words(word("a", 0, 25) + "," + word(std::string("b") + mark, 25, 25) + "," + word("c", 25.5, 26)));
    EXPECT_EQ(s.size(), count) << mark;
  }
  // Without sentence ends a segment grows until it is longer than 45 s.
  std::string many;
  // Sixty words of one second each follow one another without a gap, a change of speaker or a
  // sentence end, so length is the one thing that can split them.
  for (int i = 0; i < 60; ++i) many += (i ? "," : "") + word("w", i, i + 1);
  segs = group_words(words(many));
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].end, 46.0f);  // the last word joined a segment of exactly 45 s
  EXPECT_EQ(segs[1].start, 46.0f);
}

TEST(GroupWords, TimesPastTheFloatRangeAreHeldAtItsEdge) {
  constexpr float top = std::numeric_limits<float>::max();
  // 3.5e38 is just above the largest float, about 3.4e38, and 1e300 far above it. Converting such
  // a double to float is undefined in C++, so the times have to be limited before the conversion.
  auto segs = group_words(words(word("a", -3.5e38, 3.5e38) + "," + word("b", 1e300, 1e300, "s1")));
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0], (TranscriptSegment{"a", -top, top, 1u}));
  EXPECT_EQ(segs[1], (TranscriptSegment{"b", top, top, 2u}));
}

TEST(GroupWords, AnswersWithoutWords) {
  // Without a word list the whole text becomes one trimmed segment, with both times at 0 and no
  // speaker.
  EXPECT_EQ(group_words(R"({"text":"  whole text "})"), (std::vector<TranscriptSegment>{{"whole text", 0, 0, std::nullopt}}));
  EXPECT_TRUE(group_words(R"({"text":"  "})").empty());
  // The one word is blank and its start is not a number; the result is an empty list and not a
  // failure.
  EXPECT_TRUE(group_words(R"({"words":[{"text":" ","type":"word","start":"x"}]})").empty());
}

TEST(ElevenLabsFile, AnAnswerNestedPastTheBoundIsRefusedBeforeItIsWalked) {
  // The process number in the name keeps test runs at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zarni-deep-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "talk.mp3";
  std::ofstream(file, std::ios::binary) << "ID3";
  // The brackets are balanced, so the text is well-formed JSON and its depth alone is the reason
  // to refuse it. Walking a million levels by recursion could exhaust the stack.
  const std::string deep = R"({"text":"x","words":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  struct Case {
    int status;
    std::string reason;
  };
  // A refused answer's reason is its first 200 characters, as for any answer that is not JSON.
  for (const auto& c : {Case{200, "recursion limit exceeded"}, Case{400, deep.substr(0, 200)}}) {
    Fake fake(c.status, deep);
    OnlineSpeech client(SpeechService::ElevenLabs, "el-key", SpeechLanguage::Mixed);
    auto segs = elevenlabs_transcribe_file(client, file);
    ASSERT_FALSE(segs) << c.status;
    EXPECT_EQ(segs.error().code(), "err.ai.request") << c.status;
    ASSERT_NE(segs.error().param("reason"), nullptr);
    EXPECT_EQ(*segs.error().param("reason"), c.reason) << c.status;
  }
  std::filesystem::remove_all(dir);
}

TEST(ElevenLabsFile, TheWholeFileRequestAndItsSegments) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zarni-online-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The quotes in the name are there on purpose: sent as they are, they would end the quoted
  // filename in the part's head too early. The request is expected to leave them out.
  auto file = dir / "talk \"one\".mp3";
  // The length is given because the literal contains a zero byte, at which a plain C string would
  // end after "ID3".
  std::ofstream(file, std::ios::binary) << std::string("ID3\0\x01\x02", 6);
  Fake fake(200, words(word("Hi", 0, 0.5, "a") + "," + space(0.5) + "," + word("you", 0.5, 1, "a")));
  OnlineSpeech client(SpeechService::ElevenLabs, "el-key", SpeechLanguage::Mixed);
  auto segs = elevenlabs_transcribe_file(client, file);
  ASSERT_TRUE(segs) << segs.error().code();
  EXPECT_EQ(*segs, (std::vector<TranscriptSegment>{{"Hi you", 0, 1, 1u}}));
  auto r = fake.only();
  EXPECT_EQ(r.header("Content-Type"), "multipart/form-data; boundary=----zarni-transcribe-8d41a07e");
  Form f = read_form(r.body, "----zarni-transcribe-8d41a07e");
  // Beside the fields of a phrase, a file's request asks for speakers and for times per word,
  // which the grouping into segments needs. Mixed again sends no language_code.
  EXPECT_EQ(f.fields, (std::vector<std::pair<std::string, std::string>>{
                          {"model_id", "scribe_v3"}, {"tag_audio_events", "false"}, {"diarize", "true"},
                          {"timestamps_granularity", "word"}}));
  EXPECT_EQ(f.file_head,
            "Content-Disposition: form-data; name=\"file\"; filename=\"talk one.mp3\"\r\n"
            "Content-Type: application/octet-stream");
  // The file part must match byte for byte, including the zero byte in the middle.
  EXPECT_EQ(f.file, std::string("ID3\0\x01\x02", 6));
  // A file that cannot be read is reported with the same code as a failed decoding, not as an
  // error of the service.
  auto missing = elevenlabs_transcribe_file(client, dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "err.transcribe.read");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zq::speech
