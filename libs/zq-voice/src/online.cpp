// The three online voices and their catalogues over the program's one HTTP client.
#include "zq/voice/online.h"

#include <algorithm>
#include <cstdlib>

#include "utf8.h"
#include "zq/platform/http_client.h"
#include "zq/voice/mp3.h"

namespace zq::voice {
namespace {

// Both limits are passed to exchange as byte counts: 50u << 20 is 52,428,800 for one speech answer
// and 20u << 20 is 20,971,520 for a catalogue. Google's speech counts at its base64 size, about a
// third more than the MP3 inside.
constexpr std::size_t SPEECH_LIMIT = 50u << 20;
constexpr std::size_t CATALOGUE_LIMIT = 20u << 20;

struct Answer {
  long status = 0;
  std::string body;
};

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_text(std::string_view s) {
  if (zq::platform::is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Cp c = utf8::next(s, i);
    // A malformed byte and a genuine U+FFFD both read as 0xfffd; the length tells them apart, 1
    // for the bad byte and 3 for the real character, which is copied like the others.
    if (c.cp == 0xfffd && c.len == 1)
      out += "\xef\xbf\xbd";
    else
      out.append(s.substr(i, c.len));
    i += c.len;
  }
  return out;
}

AppError network(std::string reason) { return zq::err_reason("err.ai.network", std::move(reason)); }
AppError request_error(std::string reason) { return zq::err_reason("err.ai.request", std::move(reason)); }

// One request; the answer of any status, or "err.ai.network" when none came whole.
Result<Answer> exchange(zq::platform::HttpRequest req, const ServiceTimeouts& t, std::size_t limit) {
  zq::platform::HttpOptions o;
  o.connect_timeout = t.connect;
  o.head_timeout = t.overall;
  o.body_timeout = t.overall;
  o.max_body_bytes = limit;
  auto reply = zq::platform::http_send(req, o);
  if (!reply) return std::unexpected(network(reply.error()));
  Answer a;
  a.status = reply->status();
  char buf[65536];
  for (;;) {
    auto n = reply->read_some(buf, sizeof buf);
    // A read that fails midway drops the bytes already collected, so a caller never takes a cut
    // answer for a whole one.
    if (!n) return std::unexpected(network(n.error()));
    if (*n == 0) break;
    // The size is tested before the append, so the body never grows past the limit; exactly
    // `limit` bytes still pass this test.
    if (a.body.size() + *n > limit)
      return std::unexpected(network("the answer is longer than " + std::to_string(limit) + " bytes"));
    a.body.append(buf, *n);
  }
  return a;
}

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  return it == j.end() ? nullptr : &*it;
}
// Null covers three cases alike: `j` is no object, the key is absent, or its value is not a
// string. Otherwise the pointer looks into `j` and is good only while `j` lives unchanged.
const std::string* text_member(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Strict decoding in groups of four characters, each giving up to three bytes; line breaks and
// other white space are errors. "TQ==" has the values 19 and 16, so n is 0x4D0000, and with two
// pads only the top byte, "M", is kept.
Result<std::string> base64_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::unexpected(request_error("the audio is not valid base64 (its length)"));
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + std::size_t(k)];
      // Padding counts only as the third or fourth character of the last group. Anywhere else '='
      // falls through to `value`, which gives -1 and so an error.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a pad was seen, a further ordinary character is refused, so "TQ=A" fails at byte 3.
      // The test for `pad` comes first, and `v[k]` is filled by the second half of the condition.
      if (pad > 0 || (v[k] = value(c)) < 0)
        return std::unexpected(request_error("the audio is not valid base64 (at byte " + std::to_string(i + std::size_t(k)) + ")"));
    }
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

const char* DEFAULT_OPENAI_VOICE = "marin";
const char* DEFAULT_ELEVENLABS_VOICE = "JBFqnCBsd6RMkjVDRZzb";

}  // namespace

std::string_view service_id(VoiceService s) {
  switch (s) {
    case VoiceService::OpenAi:
      return "openai";
    case VoiceService::ElevenLabs:
      return "elevenlabs";
    case VoiceService::Google:
      return "google";
  }
  return "openai";
}
std::string_view service_name(VoiceService s) {
  switch (s) {
    case VoiceService::OpenAi:
      return "OpenAI";
    case VoiceService::ElevenLabs:
      return "ElevenLabs";
    case VoiceService::Google:
      return "Google Cloud";
  }
  return "OpenAI";
}
std::string_view service_key_name(VoiceService s) {
  switch (s) {
    case VoiceService::OpenAi:
      return "openai-api-key";
    case VoiceService::ElevenLabs:
      return "elevenlabs-api-key";
    case VoiceService::Google:
      return "google-api-key";
  }
  return "openai-api-key";
}

// The environment variable replaces the built-in address when it is set and not empty. Trailing
// slashes are cut because the callers append paths that begin with one.
std::string service_base(VoiceService s) {
  const char* hook = nullptr;
  std::string base;
  switch (s) {
    case VoiceService::OpenAi:
      hook = "ZARNI_TEST_OPENAI_BASE";
      base = "https://api.openai.com";
      break;
    case VoiceService::ElevenLabs:
      hook = "ZARNI_TEST_ELEVENLABS_BASE";
      base = "https://api.elevenlabs.io";
      break;
    case VoiceService::Google:
      hook = "ZARNI_TEST_GOOGLE_TTS_BASE";
      base = "https://texttospeech.googleapis.com";
      break;
  }
  if (const char* v = std::getenv(hook); v && *v) base = v;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// An unknown gender is written as an explicit null, so the four keys are present for every voice.
Json voice_json(const Voice& v) {
  return Json{{"id", v.id}, {"name", v.name}, {"gender", v.gender ? Json(*v.gender) : Json(nullptr)}, {"detail", v.detail}};
}

// The base address is worked out once here; changing the environment variable later does not move
// an existing client.
VoiceServiceClient::VoiceServiceClient(VoiceService service, std::string key)
    : service_(service), key_(std::move(key)), base_(service_base(service)) {}

// Both choices are replaced together, so passing nullopt for one language puts it back on the
// service's default voice.
VoiceServiceClient& VoiceServiceClient::set_voices(std::optional<std::string> bn, std::optional<std::string> en) {
  bn_voice_ = std::move(bn);
  en_voice_ = std::move(en);
  return *this;
}

// Google gets one request per language run, since its request names a single language, and the MP3
// parts are joined in text order. The other two services get a mixed text whole, in one request
// with `mixed` set.
Result<std::string> VoiceServiceClient::speak(std::string_view text) const {
  const auto runs = split_languages(text);
  if (runs.size() > 1) {
    if (service_ == VoiceService::Google) {
      std::vector<std::string> parts;
      for (const auto& run : runs) {
        auto part = request(run.text, run.language, false);
        // The first run that fails ends the call, and the parts already spoken are dropped.
        if (!part) return std::unexpected(part.error());
        parts.push_back(std::move(*part));
      }
      return join_mp3(parts);
    }
    return request(text, dominant_language(text), true);
  }
  // The original text is sent, not the run's copy, in which split_languages has reduced the white
  // space between words to single spaces.
  if (runs.size() == 1) return request(text, runs.front().language, false);
  return request(text, VoiceLanguage::Bengali, false);
}

// Builds the service's own POST, sends it, and brings the three kinds of answer to the same
// result: MP3 bytes or an error. `language` picks the voice even when `mixed` is true; `mixed`
// only changes the OpenAI instructions and the ElevenLabs language code.
Result<std::string> VoiceServiceClient::request(std::string_view text, VoiceLanguage language, bool mixed) const {
  const bool english = language == VoiceLanguage::English;
  const std::optional<std::string>& chosen = english ? en_voice_ : bn_voice_;
  zq::platform::HttpRequest req;
  req.method = "POST";
  req.headers.push_back({"content-type", "application/json"});
  switch (service_) {
    case VoiceService::OpenAi: {
      req.url = base_ + "/v1/audio/speech";
      req.headers.push_back({"authorization", "Bearer " + key_});
      const std::string instructions =
          mixed ? "The text mixes Bengali and English. Read each word in its own language, with its natural "
                  "pronunciation, calmly and clearly. Read the text exactly as written."
                : std::string("Speak in ") + (english ? "English" : "Bengali") +
                      ", calmly and clearly. Read the text exactly as written.";
      req.body = zq::compact(Json{{"model", "gpt-4o-mini-tts"},
                                  {"input", std::string(text)},
                                  {"voice", chosen ? *chosen : std::string(DEFAULT_OPENAI_VOICE)},
                                  {"response_format", "mp3"},
                                  {"instructions", instructions}});
      break;
    }
    case VoiceService::ElevenLabs: {
      const std::string voice = chosen ? *chosen : std::string(DEFAULT_ELEVENLABS_VOICE);
      // The voice id becomes part of the URL path, so it is percent-encoded; a slash or question
      // mark in it would otherwise change the address.
      req.url = base_ + "/v1/text-to-speech/" + zq::percent_encode(voice) + "?output_format=mp3_44100_128";
      req.headers.push_back({"xi-api-key", key_});
      Json body{{"text", std::string(text)}, {"model_id", "eleven_v3"}};
      // A mixed text goes without a language code, as either code would be wrong for some of its
      // words.
      if (!mixed) body["language_code"] = english ? "en" : "bn";
      req.body = zq::compact(body);
      break;
    }
    case VoiceService::Google: {
      req.url = base_ + "/v1/text:synthesize";
      req.headers.push_back({"x-goog-api-key", key_});
      std::string code = english ? "en-US" : "bn-IN";
      std::string name = english ? "en-US-Chirp3-HD-Achernar" : "bn-IN-Chirp3-HD-Achernar";
      if (chosen) {
        // The chosen Google voice is used only if its name begins with the wanted language.
        // "en-GB-Neural2-A" chosen for English sets the code to "en-GB"; the same name chosen for
        // Bengali is passed over and the bn-IN default stays. Code and name change together, so
        // they always agree.
        if (auto lang = google_voice_language(*chosen); lang && lang->starts_with(english ? "en" : "bn")) {
          code = *lang;
          name = *chosen;
        }
      }
      req.body = zq::compact(Json{{"input", Json{{"text", std::string(text)}}},
                                  {"voice", Json{{"languageCode", code}, {"name", name}}},
                                  {"audioConfig", Json{{"audioEncoding", "MP3"}}}});
      break;
    }
  }
  auto answer = exchange(std::move(req), timeouts_, SPEECH_LIMIT);
  if (!answer) return std::unexpected(answer.error());
  // An error body may hold any bytes, so it is made valid UTF-8 before its text can become part of
  // an error.
  if (answer->status != 200) return std::unexpected(service_api_error(std::uint16_t(answer->status), lossy_text(answer->body)));
  std::string audio;
  // Google wraps the audio as base64 in a JSON object, while the other two services send the MP3
  // bytes as the body itself.
  if (service_ == VoiceService::Google) {
    auto parsed = zq::parse_strict(answer->body);
    if (!parsed) return std::unexpected(request_error(parsed.error()));
    const std::string* content = text_member(*parsed, "audioContent");
    if (!content) return std::unexpected(request_error("no audio in the answer"));
    auto decoded = base64_decode(*content);
    if (!decoded) return std::unexpected(decoded.error());
    audio = std::move(*decoded);
  } else {
    audio = std::move(answer->body);
  }
  // A service that answers 200 without sound must not have its answer saved as the user's MP3.
  if (!looks_like_mp3(audio)) return std::unexpected(request_error("no audio in the answer"));
  return audio;
}

// Turns a refused request into one of the program's error codes. The message comes from
// error.message, then detail.message, then a plain string in detail, and last from the start of
// the body. A body that does not parse becomes a null Json, in which `member` finds nothing, so it
// takes the last way.
AppError service_api_error(std::uint16_t status, std::string_view body) {
  const Json j = zq::parse_bounded(body).value_or(Json());
  std::string message;
  const Json* error = member(j, "error");
  const Json* detail = member(j, "detail");
  if (const std::string* m = error ? text_member(*error, "message") : nullptr) {
    message = *m;
  } else if (const std::string* m2 = detail ? text_member(*detail, "message") : nullptr) {
    message = *m2;
  } else if (detail && detail->is_string()) {
    message = detail->get<std::string>();
  } else {
    // The cut is counted in characters, not bytes, so it never splits one: 200 Bengali letters
    // keep 600 bytes.
    std::size_t i = 0, chars = 0;
    while (i < body.size() && chars < 200) {
      i += utf8::next(body, i).len;
      ++chars;
    }
    message = std::string(body.substr(0, i));
  }
  const std::string* detail_status = detail ? text_member(*detail, "status") : nullptr;
  // This test must stay ahead of the one for 401. A 401 whose detail.status is
  // "missing_permissions" is then reported as a missing permission, not as a wrong key.
  if (detail_status && *detail_status == "missing_permissions") return zq::err_reason("err.ai.permission", message);
  // The wording is matched under any status, so a 400 that says "API key not valid" also counts as
  // a wrong key.
  if (status == 401 || message.find("API key not valid") != std::string::npos) return AppError("err.ai.key_invalid");
  if (detail_status && *detail_status == "invalid_api_key") return AppError("err.ai.key_invalid");
  if (status == 403) return zq::err_reason("err.ai.permission", message);
  if (status == 429) return AppError("err.ai.rate");
  if (status >= 500) return AppError("err.ai.overloaded");
  return request_error(message);
}

// Takes everything before the second hyphen: "bn-IN-Chirp3-HD-Achernar" gives "bn-IN". A name with
// fewer than two hyphens, even "en-US" alone, gives nullopt.
std::optional<std::string> google_voice_language(std::string_view name) {
  const std::size_t first = name.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = name.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, second));
}

// An entry without a string id or name is refused; labels are optional, and one that is missing,
// empty or not a string is left out.
std::optional<Voice> read_elevenlabs_voice(const Json& e) {
  const std::string* id = text_member(e, "voice_id");
  const std::string* name = text_member(e, "name");
  if (!id || !name) return std::nullopt;
  Voice v{*id, *name, std::nullopt, ""};
  if (const Json* labels = member(e, "labels")) {
    if (const std::string* g = text_member(*labels, "gender"); g && !g->empty()) v.gender = lower_ascii(*g);
    // The order of this list is the order in the detail text. An accent "american" and a use_case
    // "social_media" give "american, social media".
    for (const char* key : {"accent", "age", "description", "use_case"}) {
      const std::string* value = text_member(*labels, key);
      if (!value || value->empty()) continue;
      std::string part = *value;
      std::replace(part.begin(), part.end(), '_', ' ');
      if (!v.detail.empty()) v.detail += ", ";
      v.detail += part;
    }
  }
  return v;
}

// Entries of other languages give nullopt, which is how the caller filters the catalogue. The full
// name stays as the id, because a later request needs it; the shown name and detail are cut from
// it.
std::optional<Voice> read_google_voice(const Json& e, bool english) {
  const std::string* name = text_member(e, "name");
  if (!name) return std::nullopt;
  auto lang = google_voice_language(*name);
  if (!lang || !lang->starts_with(english ? "en-" : "bn-")) return std::nullopt;
  std::string rest = name->substr(lang->size());
  while (rest.starts_with('-')) rest.erase(0, 1);
  Voice v{*name, rest, std::nullopt, *lang};
  // For "bn-IN-Chirp3-HD-Achernar" the rest is "Chirp3-HD-Achernar"; its last hyphen splits it
  // into the name "Achernar" and the detail "bn-IN, Chirp3 HD". Without a hyphen the whole rest
  // stays the name and the detail is the language alone.
  if (const std::size_t dash = rest.rfind('-'); dash != std::string::npos) {
    std::string tier = rest.substr(0, dash);
    std::replace(tier.begin(), tier.end(), '-', ' ');
    v.name = rest.substr(dash + 1);
    v.detail = *lang + ", " + tier;
  }
  if (const std::string* g = text_member(e, "ssmlGender")) {
    if (*g == "MALE") v.gender = "male";
    if (*g == "FEMALE") v.gender = "female";
    if (*g == "NEUTRAL") v.gender = "neutral";
  }
  return v;
}

// The rank is the marker's place in the list, 0 for Chirp3-HD up to 5 for Standard. An id without
// a marker also ranks 0, so voices of other services tie here and sort by name. The loop's bound
// must follow the list's length.
int google_voice_tier(std::string_view id) {
  constexpr std::string_view MARKERS[] = {"-Chirp3-HD-", "-Chirp-HD-", "-Studio-", "-Neural2-", "-Wavenet-", "-Standard-"};
  for (int i = 0; i < 6; ++i)
    if (id.find(MARKERS[i]) != std::string_view::npos) return i;
  return 0;
}

// Voices with a known gender come first, grouped alphabetically by gender, then by tier, then by
// name in byte order. Full ties keep the catalogue's order because the sort is stable.
void sort_voices(std::vector<Voice>& voices) {
  std::stable_sort(voices.begin(), voices.end(), [](const Voice& a, const Voice& b) {
    if (a.gender.has_value() != b.gender.has_value()) return a.gender.has_value();
    // The line above has settled the case where just one gender is known, so if `a` has one, `b`
    // has one too and may be dereferenced.
    if (a.gender && *a.gender != *b.gender) return *a.gender < *b.gender;
    const int ta = google_voice_tier(a.id), tb = google_voice_tier(b.id);
    if (ta != tb) return ta < tb;
    return a.name < b.name;
  });
}

std::vector<Voice> openai_voices() {
  std::vector<Voice> out;
  for (const char* id : {"alloy", "ash", "ballad", "cedar", "coral", "echo", "fable", "marin", "nova", "onyx", "sage",
                         "shimmer", "verse"}) {
    std::string name = id;
    // The arithmetic holds only for a first letter from a to z, so a new id in the list must begin
    // with one.
    name[0] = char(name[0] - 'a' + 'A');
    out.push_back({id, name, std::nullopt, ""});
  }
  return out;
}

// OpenAI's list is fixed and returned without a request, so it says nothing about the key.
// `english` matters only for Google; ElevenLabs voices are listed the same for both languages.
Result<std::vector<Voice>> VoiceServiceClient::voices(bool english) const {
  if (service_ == VoiceService::OpenAi) return openai_voices();
  zq::platform::HttpRequest req;
  req.method = "GET";
  req.url = base_ + "/v1/voices";
  req.headers.push_back(service_ == VoiceService::ElevenLabs ? zq::platform::HttpHeader{"xi-api-key", key_}
                                                             : zq::platform::HttpHeader{"x-goog-api-key", key_});
  auto answer = exchange(std::move(req), timeouts_, CATALOGUE_LIMIT);
  if (!answer) return std::unexpected(answer.error());
  const std::string text = lossy_text(answer->body);
  if (answer->status != 200) return std::unexpected(service_api_error(std::uint16_t(answer->status), text));
  auto parsed = zq::parse_strict(text);
  if (!parsed) return std::unexpected(request_error(parsed.error()));
  std::vector<Voice> out;
  const Json* list = member(*parsed, "voices");
  // An answer without a "voices" array is an empty catalogue, not an error.
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) {
    // An entry that cannot be read is skipped, so one odd voice does not cost the user the whole
    // list.
    auto v = service_ == VoiceService::ElevenLabs ? read_elevenlabs_voice(e) : read_google_voice(e, english);
    if (v) out.push_back(std::move(*v));
  }
  sort_voices(out);
  return out;
}

}  // namespace zq::voice
