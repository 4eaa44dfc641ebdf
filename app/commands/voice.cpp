// Reading-aloud commands. The long ones hand their file, model and network work to the runtime's
// pool for blocking work; a blocking task that ends abnormally is answered as "err.voice.failed".
#include "commands/voice.h"

#include <cmath>
#include <cstdlib>
#include <exception>

#include "app.h"
#include "commands.h"
#include "commands/ai.h"
#include "commands/export.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "zq/ai/keys.h"
#include "zq/ai/state.h"
#include "zq/base/wav.h"
#include "zq/i18n.h"
#include "zq/models/download.h"
#include "zq/platform/credentials.h"
#include "zq/voice/mp3.h"
#include "zq/voice/voice.h"

namespace zarni {
namespace fs = std::filesystem;
namespace voice = zq::voice;
using voice::VoiceLanguage;
using voice::VoiceService;
using zq::AppError;
using zq::Json;
using zq::f32_json;
using zq::Result;

namespace {

// The services that parse_engine recognises, in the order voice_info lists them. A service left
// out of this table would be read from the settings as the local voice.
constexpr VoiceService SERVICES[] = {VoiceService::OpenAi, VoiceService::ElevenLabs, VoiceService::Google};

// The reverse of parse_engine: an empty engine becomes "local", which matches no service there and
// so turns back into an empty engine.
std::string engine_text(const VoiceEngine& e) { return e ? std::string(voice::service_id(*e)) : "local"; }


// Runs blocking work on the pool; an exception there is the task failing.
template <class T, class F>
Result<T> on_pool(App& app, F&& f) {
  // The result comes back only when the work has ended, which is why callers may capture their
  // arguments by reference. Errors the work returns pass through unchanged; only exceptions are
  // turned into "err.voice.failed".
  try {
    return app.runtime.blocking(std::forward<F>(f));
  } catch (const std::exception& e) {
    return std::unexpected(voice_error(e.what()));
  } catch (...) {
    return std::unexpected(voice_error("the work stopped unexpectedly"));
  }
}

void send_progress(App& app, std::size_t done, std::size_t total) {
  app.emit("voice-save", zq::compact(Json{{"done", done}, {"total", total}}));
}

std::optional<fs::path> default_target(App& app, const std::string& note) {
  // A path such as "notes/" has no file name to suggest. It gives the same empty answer as a
  // cancelled dialog, so save_audio reports no path and no error.
  if (!fs::path(note).has_filename() || fs::path(note).stem().empty()) return std::nullopt;
  // A variable that is set but empty counts as unset, and the dialog is shown.
  if (const char* pick = std::getenv("ZARNI_PICK_AUDIO"); pick && *pick) return fs::path(pick);
  return choose_export_file(app, note, "native.dialog.mp3", "mp3");
}

// The stop flag of one save, taken from SavingState when the save ends however it ends.
class SaveSlot {
 public:
  explicit SaveSlot(SavingState& st) : st_(st) {}
  ~SaveSlot() {
    // Without a flag of its own this slot was refused, and the flag in the state belongs to
    // another save that must go on.
    if (!flag_) return;
    std::lock_guard l(st_.lock);
    if (st_.stop == flag_) st_.stop.reset();
  }
  // Returns false when a save is already running. Checking and storing happen under one lock, so
  // two saves starting together cannot both find the place free.
  bool take(std::shared_ptr<std::atomic<bool>> flag) {
    std::lock_guard l(st_.lock);
    if (st_.stop) return false;
    // The state gets its copy before the flag is moved into the slot; the other way round it would
    // store an empty pointer and the place would look free.
    st_.stop = flag;
    flag_ = std::move(flag);
    return true;
  }

 private:
  SavingState& st_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Stops at the first bad element and returns no partial list. An empty array is valid and gives no
// pieces, and fields other than the two are ignored.
std::expected<std::vector<Piece>, std::string> read_pieces(const Json& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + zq::json_unexpected(v) + ", expected a sequence");
  std::vector<Piece> out;
  for (const auto& e : v) {
    if (!e.is_object()) return std::unexpected("invalid type: " + zq::json_unexpected(e) + ", expected struct Piece");
    auto text = e.find("text");
    auto pause = e.find("pause");
    if (text == e.end()) return std::unexpected(std::string("missing field `text`"));
    if (pause == e.end()) return std::unexpected(std::string("missing field `pause`"));
    if (!text->is_string()) return std::unexpected("invalid type: " + zq::json_unexpected(*text) + ", expected a string");
    // Whole numbers are accepted as well as fractions. The range is not checked here:
    // save_note_audio limits the pause when it uses it.
    if (!pause->is_number()) return std::unexpected("invalid type: " + zq::json_unexpected(*pause) + ", expected f32");
    out.push_back({text->get<std::string>(), static_cast<float>(pause->get<double>())});
  }
  return out;
}

}  // namespace

AppError voice_error(std::string reason) { return zq::err_reason("err.voice.failed", std::move(reason)); }

// Unknown text gives the local voice instead of an error, so an odd value in the settings still
// leaves a usable engine. parse_voice_service is the strict form for commands that need a real
// service.
VoiceEngine parse_engine(std::string_view text) {
  for (auto s : SERVICES)
    if (text == voice::service_id(s)) return s;
  return std::nullopt;
}

// English follows the Bengali engine only when it has no setting of its own. With a service for
// Bengali and "local" stored for English, English is read locally; with nothing stored, the
// service reads both.
std::pair<VoiceEngine, VoiceEngine> voice_engines(const zq::Settings& s) {
  const VoiceEngine bn = parse_engine(s.voice_engine);
  return {bn, s.voice_engine_en ? parse_engine(*s.voice_engine_en) : bn};
}

Result<std::optional<std::string>> read_api_key(std::string_view name) { return zq::ai::read_api_key(name); }

std::optional<std::string> configured_service_voice(const std::map<std::string, std::string>& voices,
                                                    VoiceService service, VoiceLanguage language) {
  // The key has the form "<service id>-en" or "<service id>-bn" and must stay the same as the one
  // set_service_voice builds, or saved voices are no longer found.
  const std::string key =
      std::string(voice::service_id(service)) + "-" + (language == VoiceLanguage::English ? "en" : "bn");
  auto it = voices.find(key);
  if (it == voices.end()) return std::nullopt;
  return it->second;
}

// Reads the key and the settings afresh for each client. A SpeakContext keeps its clients, so one
// job goes on with the key and voices found at the first use of each service.
Result<voice::VoiceServiceClient> voice_service_client(App& app, VoiceService service) {
  auto key = read_api_key(voice::service_key_name(service));
  if (!key) return std::unexpected(key.error());
  // Two levels of failure: the test above is for a key store that could not be read, this one for
  // a store that works but holds no key for the service.
  if (!*key) return std::unexpected(zq::err("err.ai.no_key", "service", std::string(voice::service_name(service))));
  const zq::Settings s = load_settings(app);
  voice::VoiceServiceClient client(service, **key);
  client.set_voices(configured_service_voice(s.service_voices, service, VoiceLanguage::Bengali),
                    configured_service_voice(s.service_voices, service, VoiceLanguage::English));
  return client;
}

Result<VoiceService> parse_voice_service(std::string_view text) {
  if (auto s = parse_engine(text)) return *s;
  return std::unexpected(voice_error("not a service: " + std::string(text)));
}

// Fixes the engines and the speaker for a whole job, so changing them in the settings during a
// long save does not switch voices halfway.
SpeakContext speak_context(App& app) {
  const zq::Settings s = load_settings(app);
  auto [bn, en] = voice_engines(s);
  return SpeakContext{app, bn, en, s.voice_speaker, s.service_voices, {}};
}

// Splits the text by language, joins neighbouring runs that share an engine, then turns each group
// into one part, in text order. The first failure ends the call and drops the parts already made.
Result<std::vector<AudioPart>> speak_text(SpeakContext& ctx, std::string_view text) {
  struct Group {
    VoiceEngine engine;
    std::string text;
  };
  std::vector<Group> groups;
  for (auto& run : voice::split_languages(text)) {
    const VoiceEngine engine = run.language == VoiceLanguage::English ? ctx.english : ctx.bengali;
    // Groups follow the engine, not the language. If one service reads both languages, Bengali,
    // English, Bengali becomes one group and one request; if Bengali is local and English online,
    // it becomes three.
    if (groups.empty() || groups.back().engine != engine) {
      groups.push_back({engine, std::move(run.text)});
    } else {
      // The space keeps the last word of one run from growing together with the first word of the
      // next.
      groups.back().text += ' ';
      groups.back().text += run.text;
    }
  }
  std::shared_ptr<void> sent;  // one piece of sent work for the whole call, released on return
  for (const auto& g : groups)
    if (g.engine) {
      // The token is taken once, before any group is spoken, even if the first online group comes
      // late in the text. A text read wholly by local voices takes none.
      if (const auto& hook = ctx.app.saving().hooks.sent_work) sent = hook();
      break;
    }
  std::vector<AudioPart> parts;
  for (const auto& g : groups) {
    if (!g.engine) {
      // Looked up only for a local group, so a text read entirely by services needs no local voice
      // model.
      auto folders = voice_model_folders(ctx.app);
      if (!folders) return std::unexpected(folders.error());
      auto samples = voice::synthesize(*folders, g.text, ctx.speaker);
      if (!samples) return std::unexpected(samples.error());
      parts.emplace_back(std::move(*samples));
      continue;
    }
    // Reuses the client made for an earlier group or piece, so the key store is not read again for
    // each one.
    auto it = ctx.clients.find(*g.engine);
    if (it == ctx.clients.end()) {
      auto made = voice_service_client(ctx.app, *g.engine);
      if (!made) return std::unexpected(made.error());
      it = ctx.clients.emplace(*g.engine, std::move(*made)).first;
    }
    auto mp3 = it->second.speak(g.text);
    if (!mp3) return std::unexpected(mp3.error());
    parts.emplace_back(std::move(*mp3));
  }
  return parts;
}

// Brings all parts to samples at VOICE_RATE: local parts are taken as they are, MP3 parts are
// decoded first.
Result<std::vector<float>> parts_to_samples(const std::vector<AudioPart>& parts) {
  std::vector<float> out;
  for (const auto& part : parts) {
    std::vector<float> decoded;
    // A pointer is used so that local samples are not copied first. The decoded buffer is declared
    // outside the branch because the pointer may refer to it until the end of the loop body.
    const std::vector<float>* samples = std::get_if<std::vector<float>>(&part);
    if (!samples) {
      auto d = voice::decode_mp3(std::get<std::string>(part), voice::VOICE_RATE);
      if (!d) return std::unexpected(d.error());
      decoded = std::move(*d);
      samples = &decoded;
    }
    // Silence goes only between two parts that have sound. Parts of 100, 0 and 50 samples give
    // 100, one gap of RUN_GAP_SAMPLES, then 50, with no gap at the start or the end.
    if (!out.empty() && !samples->empty()) out.insert(out.end(), voice::RUN_GAP_SAMPLES, 0.0f);
    out.insert(out.end(), samples->begin(), samples->end());
  }
  return out;
}

// Returns MP3 bytes when services spoke every part, otherwise a WAV; the result itself does not
// say which.
Result<std::string> speak(App& app, std::string_view text) {
  return on_pool<std::string>(app, [&app, text]() -> Result<std::string> {
    SpeakContext ctx = speak_context(app);
    auto parts = speak_text(ctx, text);
    if (!parts) return std::unexpected(parts.error());
    // The test for emptiness is needed because all_of is true for an empty list. Without parts the
    // WAV branch is taken, with no samples.
    const bool all_mp3 = !parts->empty() && std::all_of(parts->begin(), parts->end(), [](const AudioPart& p) {
      return std::holds_alternative<std::string>(p);
    });
    if (all_mp3) {
      std::vector<std::string> mp3;
      for (auto& p : *parts) mp3.push_back(std::move(std::get<std::string>(p)));
      return voice::join_mp3(mp3);
    }
    auto samples = parts_to_samples(*parts);
    if (!samples) return std::unexpected(samples.error());
    return zq::mono_wav(*samples, voice::VOICE_RATE);
  });
}

Result<Json> voice_info(App& app) {
  const zq::Settings s = load_settings(app);
  auto [bn, en] = voice_engines(s);
  // Speakers other than 0, 3, 8 and 11 are reported as 0, so a stored 5 shows as 0 and the page
  // gets a value from its own list.
  const std::int64_t sp = s.voice_speaker;
  // NaN is handled first because clamp would let it through. Other values are held to 0.5 to 2, so
  // a stored 3 is reported as 2.
  const float speed = std::isnan(s.voice_speed) ? 1.0f : std::clamp(s.voice_speed, 0.5f, 2.0f);
  Json services = Json::array();
  for (auto svc : SERVICES) {
    auto key = read_api_key(voice::service_key_name(svc));
    // A key store that fails makes the whole answer an error, instead of showing the service as
    // one without a key.
    if (!key) return std::unexpected(key.error());
    services.push_back(Json{{"id", voice::service_id(svc)}, {"name", voice::service_name(svc)}, {"has_key", key->has_value()}});
  }
  Json voices = Json::object();
  for (const auto& [k, v] : s.service_voices) voices[k] = v;
  return Json{{"engine", engine_text(bn)},
              {"engine_en", engine_text(en)},
              {"speaker", sp == 3 || sp == 8 || sp == 11 ? sp : 0},
              {"speakers", Json::array({0, 3, 8, 11})},
              {"speed", f32_json(speed)},
              {"services", std::move(services)},
              {"voices", std::move(voices)}};
}

Result<Json> set_voice_options(App& app, const std::string& engine, const std::string& engine_en,
                               std::int64_t speaker, float speed) {
  // The names are parsed and written back as text, so an unknown one is saved as "local". English
  // is saved explicitly too, so after this call it no longer follows the Bengali engine.
  const VoiceEngine bn = parse_engine(engine), en = parse_engine(engine_en);
  if (auto saved = save_voice_options(app, engine_text(bn), engine_text(en), speaker, speed); !saved)
    return std::unexpected(voice_error(saved.error()));
  if (bn && en) voice::clear_voice_cache();  // no local voice is used any more: free it
  return voice_info(app);
}

Result<Json> set_service_voice(App& app, const std::string& service, const std::string& language,
                               const std::optional<std::string>& voice_id) {
  auto svc = parse_voice_service(service);
  if (!svc) return std::unexpected(svc.error());
  // Any language other than "en" counts as Bengali, here and in the other commands of this file
  // that take a language.
  const std::string key = std::string(voice::service_id(*svc)) + "-" + (language == "en" ? "en" : "bn");
  if (auto saved = save_service_voice(app, key, voice_id); !saved) return std::unexpected(voice_error(saved.error()));
  return voice_info(app);
}

Result<Json> service_voices(App& app, const std::string& service, const std::string& language) {
  // The name is checked before the pool is used, so a wrong one is refused without reading a key
  // or reaching the network.
  auto svc = parse_voice_service(service);
  if (!svc) return std::unexpected(svc.error());
  const bool english = language == "en";
  return on_pool<Json>(app, [&app, s = *svc, english]() -> Result<Json> {
    auto client = voice_service_client(app, s);
    if (!client) return std::unexpected(client.error());
    auto list = client->voices(english);
    if (!list) return std::unexpected(list.error());
    Json out = Json::array();
    for (const auto& v : *list) out.push_back(voice::voice_json(v));
    return out;
  });
}

Result<std::string> try_service_voice(App& app, const std::string& service, const std::string& language,
                                      const std::string& voice_id, const std::string& text) {
  auto svc = parse_voice_service(service);
  if (!svc) return std::unexpected(svc.error());
  const bool english = language == "en";
  return on_pool<std::string>(app, [&]() -> Result<std::string> {
    std::shared_ptr<void> sent;
    // Held until the work returns, so the request counts as sent work for its whole length.
    // speak_text is not used here, so the token must be taken separately.
    if (const auto& hook = app.saving().hooks.sent_work) sent = hook();
    auto client = voice_service_client(app, *svc);
    if (!client) return std::unexpected(client.error());
    // The page's default choice is the empty voice: the service's default voice.
    std::optional<std::string> chosen;
    if (!voice_id.empty()) chosen = voice_id;
    // Replaces both voices that voice_service_client took from the settings, so the trial uses the
    // given voice and not the saved one. Nothing is written to the settings.
    if (english)
      client->set_voices(std::nullopt, chosen);
    else
      client->set_voices(chosen, std::nullopt);
    return client->speak(text);
  });
}

Result<bool> save_note_audio(App& app, const fs::path& path, const std::vector<Piece>& pieces,
                             const std::atomic<bool>& stop) {
  const std::size_t total = pieces.size();
  send_progress(app, 0, total);
  SpeakContext ctx = speak_context(app);
  // Decided once for the whole note from the engines, not from the text: if either language is
  // local, all parts become samples, even when every piece turns out to be read by a service.
  const bool pcm = !ctx.bengali || !ctx.english;
  std::vector<float> samples;
  std::vector<std::string> mp3;
  for (std::size_t i = 0; i < total; ++i) {
    // The flag is looked at only between pieces, so a stop waits for the piece being spoken to
    // finish.
    if (stop.load()) return false;
    auto parts = speak_text(ctx, pieces[i].text);
    if (!parts) return std::unexpected(parts.error());
    if (pcm) {
      auto s = parts_to_samples(*parts);
      if (!s) return std::unexpected(s.error());
      samples.insert(samples.end(), s->begin(), s->end());
      // Pauses are seconds held to 0 to 3, with NaN as 0, so 5 becomes 3 * VOICE_RATE zero
      // samples. Limiting comes before the conversion to a count, since a negative value has no
      // defined conversion to an unsigned type.
      const float pause = std::isnan(pieces[i].pause) ? 0.0f : std::clamp(pieces[i].pause, 0.0f, 3.0f);
      samples.insert(samples.end(), std::size_t(pause * float(voice::VOICE_RATE)), 0.0f);
    } else {
      // Taking the string cannot fail here: with both engines online, speak_text returns MP3 parts
      // only.
      for (auto& p : *parts) mp3.push_back(std::move(std::get<std::string>(p)));
    }
    // Three pieces report 0, 1, 2 and 3 of 3, counting the message sent before the loop. The last
    // one comes before the file is written, so it does not mean that the save is done.
    send_progress(app, i + 1, total);
  }
  // The sound of the whole note is held in memory up to this point, so memory use grows with its
  // length.
  if (pcm) {
    if (auto r = voice::encode_mp3(samples, voice::VOICE_RATE, path); !r) return std::unexpected(r.error());
  } else if (auto w = zq::write_file_atomic(path, voice::join_mp3(mp3)); !w) {
    return std::unexpected(voice_error(w.error()));
  }
  return true;
}

Result<Json> save_audio(App& app, const std::string& note, const std::vector<Piece>& pieces) {
  // Where to write is the save dialog's answer alone: the page names no file.
  auto chosen = on_pool<std::optional<fs::path>>(app, [&app, &note]() -> Result<std::optional<fs::path>> {
    // The dialog is answered before the save place is taken, so an open dialog does not block
    // another save. If one has started meanwhile, this call ends with "err.voice.saving" after the
    // choice.
    const auto& hook = app.saving().hooks.choose_target;
    return hook ? hook(note) : default_target(app, note);
  });
  if (!chosen) return std::unexpected(chosen.error());
  const std::optional<fs::path> target = *chosen;
  // A cancelled dialog and a stopped save both have a null path; `stopped` tells them apart.
  if (!target) return Json{{"path", nullptr}, {"stopped", false}};

  SavingState& st = app.saving();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Declared before the work starts, so every return below, failures included, frees the place for
  // the next save.
  SaveSlot slot(st);
  if (!slot.take(flag)) return std::unexpected(AppError("err.voice.saving"));
  auto done = on_pool<bool>(app, [&]() { return save_note_audio(app, *target, pieces, *flag); });
  if (!done) return std::unexpected(done.error());
  if (!*done) return Json{{"path", nullptr}, {"stopped", true}};
  return Json{{"path", zq::path_text(*target)}, {"stopped", false}};
}

// Only raises the flag and does not wait; the running save ends itself and removes the flag.
// Without a running save nothing happens.
void stop_saving_audio(App& app) {
  SavingState& st = app.saving();
  std::lock_guard l(st.lock);
  if (st.stop) st.stop->store(true);
}

zq::Status delete_voice_model(App& app, std::string_view language) {
  // The cache is emptied before the files are deleted, so a voice already loaded from them is let
  // go first.
  voice::clear_voice_cache();
  const bool english = language == "en";
  auto folders = voice_model_folders(app);
  if (!folders) return std::unexpected(folders.error());
  const auto& model = english ? voice::english_voice() : voice::bengali_voice();
  if (auto r = zq::models::delete_model_files(english ? folders->second : folders->first, model.files()); !r)
    return std::unexpected(voice_error(r.error()));
  return {};
}

void register_voice(CommandTable& table) {
  App& app = table.app();
  app.models().hooks.clear_voice_cache = [] { voice::clear_voice_cache(); };
  // Online voices count as AI work sent out.
  app.saving().hooks.sent_work = [&app]() -> std::shared_ptr<void> {
    return std::make_shared<zq::ai::ActivityGuard>(zq::ai::ActivityGuard::sent(app.ai()));
  };

  table.add("voice_info", [](Call& c) -> Answer { return voice_info(c.app); });
  table.add("set_voice_options", [](Call& c) -> Answer {
    auto engine = c.text("engine");
    auto engine_en = c.text("engineEn");
    auto speaker = c.i64("speaker");
    auto speed = c.f32("speed");
    // All arguments are read first and checked once, before anything is saved; the other handlers
    // keep the same order.
    if (c.bad()) return Json();
    return set_voice_options(c.app, engine, engine_en, speaker, speed);
  });
  table.add("set_service_voice", [](Call& c) -> Answer {
    auto service = c.text("service");
    auto language = c.text("language");
    // Optional on purpose: a call without a voice removes the saved one for that service and
    // language.
    auto voice_id = c.opt_text("voice");
    if (c.bad()) return Json();
    return set_service_voice(c.app, service, language, voice_id);
  });
  table.add("service_voices", [](Call& c) -> Answer {
    auto service = c.text("service");
    auto language = c.text("language");
    if (c.bad()) return Json();
    return service_voices(c.app, service, language);
  });
  table.add("try_service_voice", [](Call& c) -> Answer {
    auto service = c.text("service");
    auto language = c.text("language");
    auto voice_id = c.text("voice");
    auto text = c.text("text");
    if (c.bad()) return Json();
    auto bytes = try_service_voice(c.app, service, language, voice_id, text);
    if (!bytes) return std::unexpected(bytes.error());
    return bytes_answer(*bytes);
  });
  table.add("speak", [](Call& c) -> Answer {
    auto text = c.text("text");
    if (c.bad()) return Json();
    auto bytes = speak(c.app, text);
    if (!bytes) return std::unexpected(bytes.error());
    return bytes_answer(*bytes);
  });
  table.add("save_audio", [](Call& c) -> Answer {
    auto note = c.text("note");
    auto pieces = c.record<std::vector<Piece>>("pieces", read_pieces);
    if (c.bad()) return Json();
    return save_audio(c.app, note, pieces);
  });
  table.add("stop_saving_audio", [](Call& c) -> Answer {
    // Answers at once, possibly while the save is still finishing its piece. The outcome comes
    // with the answer to `save_audio`.
    stop_saving_audio(c.app);
    return Json();
  });
}

}  // namespace zarni
