// ElevenLabs and Google Cloud speech-to-text over the program's HTTP client.
#include "zq/speech/online.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include "text.h"
#include "zq/base/json.h"
#include "zq/base/text.h"
#include "zq/base/wav.h"
#include "zq/platform/http_client.h"

namespace zq::speech {

namespace {

namespace http = zq::platform;
using json = nlohmann::ordered_json;

// Each limit goes both to the transport's options and to the body read in exchange: 10u << 20 is
// 10,485,760 bytes and 64u << 20 is 67,108,864. A whole file's answer gets the larger one because
// it lists single words with their times.
constexpr std::size_t PHRASE_LIMIT = 10u << 20;
constexpr std::size_t FILE_LIMIT = 64u << 20;

// A test variable replaces the built-in base only when it is set and not empty. Trailing slashes
// are cut because the callers append paths that begin with one: "host//" becomes "host".
std::string service_base(SpeechService s) {
  const char* hook = std::getenv(s == SpeechService::ElevenLabs ? "ZARNI_TEST_ELEVENLABS_BASE" : "ZARNI_TEST_GOOGLE_SPEECH_BASE");
  std::string base = hook && *hook ? hook : std::string(s == SpeechService::ElevenLabs ? ELEVENLABS_BASE : GOOGLE_SPEECH_BASE);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The caller's time is set for the head and for the body alike, while connecting gets 20 seconds
// whatever the caller asks for.
http::HttpOptions options(std::chrono::seconds overall, std::size_t limit) {
  http::HttpOptions o;
  o.connect_timeout = std::chrono::seconds(20);
  o.head_timeout = overall;
  o.body_timeout = overall;
  o.max_body_bytes = limit;
  return o;
}

// Mixed would come out as "bn" here, so both callers test for Mixed first and then leave the
// language field out of the request.
std::string language_code(SpeechLanguage l) { return l == SpeechLanguage::English ? "en" : "bn"; }

// One request and its answer as JSON: the failures of the transport, the size, the status and
// the parse all become the service's errors.
Result<json> exchange(const http::HttpRequest& req, const http::HttpOptions& opt, std::size_t limit) {
  auto reply = http::http_send(req, opt);
  if (!reply) return std::unexpected(err_reason("err.ai.network", reply.error()));
  // The body is read before the status is looked at, because service_error takes its message from
  // the text of a refused request.
  auto body = reply->read_text(limit);
  if (!body) return std::unexpected(err_reason("err.ai.network", body.error()));
  long status = reply->status();
  // Only 200 counts as success; another 2xx status ends up as a service error too.
  if (status != 200) return std::unexpected(service_error(std::uint16_t(status), *body));
  auto j = zq::parse_bounded<json>(*body);
  if (!j) return std::unexpected(err_reason("err.ai.request", j.error()));
  return std::move(*j);
}

// A missing member, one of another type and a value that is no object all give the empty string,
// so callers need no checks of their own.
std::string text_member(const json& j, const char* name) {
  if (j.is_object()) {
    auto it = j.find(name);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

OnlineSpeech::OnlineSpeech(SpeechService service, std::string key, SpeechLanguage language)
    : service_(service), key_(std::move(key)), language_(language), base_(service_base(service)) {}

// Builds the form with the file as its last part. Nothing is escaped, so names, values and the
// file name must hold no quotes or line ends that would break a header. With boundary B, the field
// language_code=en becomes "--B", its disposition line, an empty line and "en", each ended by CR
// LF.
std::string multipart_body(std::string_view boundary, const std::vector<FormField>& fields, std::string_view file_name,
                           std::string_view content_type, std::string_view file) {
  std::string b;
  b.reserve(file.size() + 1024);
  for (const auto& f : fields) {
    b += "--";
    b += boundary;
    b += "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n" + f.value + "\r\n";
  }
  b += "--";
  b += boundary;
  b += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  b += file_name;
  b += "\"\r\nContent-Type: ";
  b += content_type;
  b += "\r\n\r\n";
  b += file;
  // This line end belongs to the delimiter, not to the file, so the receiver gets the file's bytes
  // unchanged. The two dashes after the last boundary close the form.
  b += "\r\n--";
  b += boundary;
  b += "--\r\n";
  return b;
}

// The samples must already be mono at 16000 Hz: that rate is written into the WAV and named to
// Google, and nothing here resamples.
Result<std::string> OnlineSpeech::transcribe_phrase(std::span<const float> samples) const {
  std::string wav = zq::mono_wav(samples, 16000);
  http::HttpRequest req;
  req.method = "POST";
  if (service_ == SpeechService::ElevenLabs) {
    std::vector<FormField> fields = {{"model_id", "scribe_v3"}, {"tag_audio_events", "false"}};
    if (language_ != SpeechLanguage::Mixed) fields.push_back({"language_code", language_code(language_)});
    req.url = base_ + "/v1/speech-to-text";
    req.headers = {{"xi-api-key", key_},
                   {"Content-Type", "multipart/form-data; boundary=" + std::string(PHRASE_BOUNDARY)}};
    req.body = multipart_body(PHRASE_BOUNDARY, fields, "phrase.wav", "audio/wav", wav);
    auto j = exchange(req, options(std::chrono::seconds(90), PHRASE_LIMIT), PHRASE_LIMIT);
    if (!j) return std::unexpected(j.error());
    return std::string(trim_unicode(text_member(*j, "text")));
  }
  json config = {{"encoding", "LINEAR16"},
                 {"sampleRateHertz", 16000},
                 {"languageCode", language_ == SpeechLanguage::English ? "en-US" : "bn-BD"},
                 {"enableAutomaticPunctuation", true}};
  if (language_ == SpeechLanguage::English) config["model"] = "latest_short";
  // The list of further languages is a field of the beta API, which is why the URL below takes
  // v1p1beta1 for Mixed and v1 otherwise. Bengali stays the main language and English the
  // alternative.
  if (language_ == SpeechLanguage::Mixed) config["alternativeLanguageCodes"] = json::array({"en-US"});
  json body = {{"config", config}, {"audio", {{"content", base64_encode(wav)}}}};
  req.url = base_ + "/" + (language_ == SpeechLanguage::Mixed ? "v1p1beta1" : "v1") + "/speech:recognize";
  req.headers = {{"x-goog-api-key", key_}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  auto j = exchange(req, options(std::chrono::seconds(90), PHRASE_LIMIT), PHRASE_LIMIT);
  if (!j) return std::unexpected(j.error());
  std::string joined;
  bool first = true;
  // An answer without results is not an error: the phrase then gives an empty text. Malformed
  // results are skipped one by one, so the rest of the phrase survives.
  if (j->is_object() && j->contains("results") && (*j)["results"].is_array()) {
    for (const auto& r : (*j)["results"]) {
      if (!r.is_object() || !r.contains("alternatives") || !r["alternatives"].is_array() || r["alternatives"].empty())
        continue;
      // The service puts its most probable alternative first.
      const auto& alt = r["alternatives"][0];
      if (!alt.is_object() || !alt.contains("transcript") || !alt["transcript"].is_string()) continue;
      // An empty first transcript still clears the flag, so "" and "yes" join to " yes"; the final
      // trim takes that space away.
      if (!first) joined += ' ';
      joined += trim_unicode(alt["transcript"].get<std::string>());
      first = false;
    }
  }
  return trim_unicode(joined);
}

namespace {

// Folds the word list into segments, in the answer's order. Without a word list, the whole text
// becomes one segment with both times 0 and no speaker.
std::vector<TranscriptSegment> segments_of(const json& j) {
  std::vector<TranscriptSegment> segs;
  if (!j.is_object() || !j.contains("words") || !j["words"].is_array()) {
    std::string t = trim_unicode(text_member(j, "text"));
    if (!t.empty()) segs.push_back({t, 0, 0, std::nullopt});
    return segs;
  }
  std::vector<std::string> speakers;
  // A time past the float's range is held at its edge, so a segment's times stay numbers the
  // recording's record can keep.
  auto number = [](const json& w, const char* name) -> float {
    if (!w.is_object()) return 0;
    auto it = w.find(name);
    return it != w.end() && it->is_number() ? zq::f32_within(it->get<double>()) : 0.0f;
  };
  auto ends_sentence = [](const std::string& text) {
    std::string t = text;
    // Spacing entries are appended to the segment's text, so trailing white space is passed over
    // before the last character is judged. 0x0964 is the danda, the full stop of Bengali.
    auto cps = decode_utf8(t);
    while (!cps.empty() && zq::is_white_space(cps.back())) cps.pop_back();
    if (cps.empty()) return false;
    char32_t c = cps.back();
    return c == '.' || c == '?' || c == '!' || c == 0x0964;
  };
  for (const auto& w : j["words"]) {
    std::string type = text_member(w, "type");
    if (type == "audio_event") continue;
    std::string text = text_member(w, "text");
    if (type == "spacing") {
      // Spacing before the first word has no segment to go to and is dropped.
      if (!segs.empty()) segs.back().text += text;
      continue;
    }
    std::optional<std::uint32_t> speaker;
    if (w.is_object() && w.contains("speaker_id") && w["speaker_id"].is_string()) {
      std::string id = w["speaker_id"].get<std::string>();
      // Speakers are numbered from 1 in the order they first appear: ids "b", "a", "b" give 1, 2,
      // 1.
      auto it = std::find(speakers.begin(), speakers.end(), id);
      if (it == speakers.end()) {
        speakers.push_back(id);
        it = speakers.end() - 1;
      }
      speaker = std::uint32_t(it - speakers.begin()) + 1;
    }
    float start = number(w, "start"), end = number(w, "end");
    if (!segs.empty()) {
      auto& s = segs.back();
      float length = s.end - s.start;
      // The length is taken before this word is added. A segment of 21 seconds ending in a full
      // stop closes, one of 19 goes on; one of 44 seconds in mid-sentence still takes a word and
      // may pass 45, and the next word then opens a new one. Another speaker or a pause over one
      // second always splits.
      bool joins = s.speaker == speaker && start - s.end <= 1.0f && (length <= 20.0f || !ends_sentence(s.text)) &&
                   length <= 45.0f;
      if (joins) {
        s.text += text;
        s.end = end;
        continue;
      }
      s.text = trim_unicode(s.text);
    }
    segs.push_back({text, start, end, speaker});
  }
  if (!segs.empty()) segs.back().text = trim_unicode(segs.back().text);
  // Empty segments go only after the grouping, so they keep their part in the joining and speaker
  // numbers are not shifted.
  std::erase_if(segs, [](const TranscriptSegment& s) { return s.text.empty(); });
  return segs;
}

}  // namespace

// An answer that cannot be parsed is treated as JSON null and gives an empty list.
std::vector<TranscriptSegment> group_words(std::string_view answer) {
  auto j = zq::parse_bounded<json>(answer);
  return segments_of(j ? *j : json());
}

// The client must be one made for ElevenLabs, since its base and key are used here with that
// service's path and header.
Result<std::vector<TranscriptSegment>> elevenlabs_transcribe_file(const OnlineSpeech& client,
                                                                  const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  // The file is held whole in memory, and a second time inside the request body.
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(err_reason("err.transcribe.read", ec.message()));
  }
  std::string name = zq::valid_text(path.filename().string());
  // A quote or line end would break the part's header: a"b.wav is sent as ab.wav.
  std::erase_if(name, [](char c) { return c == '"' || c == '\r' || c == '\n'; });
  if (path.filename().empty()) name = "sound";
  std::vector<FormField> fields = {{"model_id", "scribe_v3"},
                                   {"tag_audio_events", "false"},
                                   {"diarize", "true"},
                                   {"timestamps_granularity", "word"}};
  if (client.language() != SpeechLanguage::Mixed) fields.push_back({"language_code", language_code(client.language())});
  http::HttpRequest req;
  req.method = "POST";
  req.url = client.base() + "/v1/speech-to-text";
  req.headers = {{"xi-api-key", client.key()},
                 {"Content-Type", "multipart/form-data; boundary=" + std::string(FILE_BOUNDARY)}};
  req.body = multipart_body(FILE_BOUNDARY, fields, name, "application/octet-stream", bytes);
  auto j = exchange(req, options(std::chrono::seconds(3600), FILE_LIMIT), FILE_LIMIT);
  if (!j) return std::unexpected(j.error());
  return segments_of(*j);
}

// Looks for a message in detail.message, then error.message, then detail as a plain string, and
// last takes the start of the raw body.
AppError service_error(std::uint16_t status, std::string_view body) {
  json j = zq::parse_bounded<json>(body).value_or(json());
  auto nested = [&](const char* a, const char* b) -> std::optional<std::string> {
    if (j.is_object() && j.contains(a) && j[a].is_object() && j[a].contains(b) && j[a][b].is_string())
      return j[a][b].get<std::string>();
    return std::nullopt;
  };
  std::optional<std::string> message = nested("detail", "message");
  if (!message) message = nested("error", "message");
  if (!message && j.is_object() && j.contains("detail") && j["detail"].is_string()) message = j["detail"].get<std::string>();
  if (!message) {
    auto cps = decode_utf8(body);
    std::string cut;
    // The cut counts characters, not bytes, so none is split: 200 Bengali letters take 600 bytes.
    for (std::size_t i = 0; i < cps.size() && i < 200; ++i) zq::append_utf8(cut, cps[i]);
    message = cut;
  }
  // Google reports a bad key with status 400, so the message text is matched as well. Both key
  // checks come before the 403 test, so a bad key is not reported as a missing permission.
  if (status == 401 || message->find("API key not valid") != std::string::npos) return AppError("err.ai.key_invalid");
  if (nested("detail", "status") == std::optional<std::string>("invalid_api_key")) return AppError("err.ai.key_invalid");
  if (status == 403) return err_reason("err.ai.permission", *message);
  if (status == 429) return AppError("err.ai.rate");
  if (status >= 500) return AppError("err.ai.overloaded");
  return err_reason("err.ai.request", *message);
}

}  // namespace zq::speech
