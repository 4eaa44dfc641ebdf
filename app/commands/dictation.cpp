// Bindings and bodies of the dictation commands and the speech settings.
#include "commands/dictation.h"

#include "app.h"
#include "commands.h"
#include "commands/folders.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "zq/models/catalogue.h"
#include "zq/models/download.h"
#include "zq/platform/credentials.h"

namespace zarni {

namespace speech = zq::speech;
namespace models = zq::models;
using zq::AppError;
using zq::Json;
using zq::Result;

// Decides which speech engine a dictation uses and runs its session. Settings text is reduced to
// one language and two engine choices, speech_plan turns these into local models and at most one
// online service, and speech_engine_from_settings adds the model paths and the key.
// start_dictation then opens the session and keeps it in DictationState under its lock; speech
// events leave through app.emit. Commands that change options or keys answer with a fresh
// dictation_info. Keys pass through the three replaceable functions set here, which by default use
// the platform's credential store.
DictationServices::DictationServices()
    : read_key([](std::string_view e) { return zq::platform::read_credential(e); }),
      store_key([](std::string_view e, std::string_view k) { return zq::platform::write_credential(e, k); }),
      remove_key([](std::string_view e) { return zq::platform::delete_credential(e); }) {}

// Takes the lock itself, so a caller must not hold it: one thread cannot lock a std::mutex twice.
// No session counts as not running.
bool DictationState::is_running() {
  std::lock_guard l(lock);
  return session && session->is_running();
}

namespace {

// id is the word used in settings and commands, name the one put in errors and info, entry the
// key's name in the credential store.
struct ServiceInfo {
  speech::SpeechService service;
  std::string_view id, name, entry;
};
// Rows must stand in the order of the SpeechService values, because service_info uses the value as
// an index.
constexpr ServiceInfo SERVICES[] = {
    {speech::SpeechService::ElevenLabs, "elevenlabs", "ElevenLabs", "elevenlabs-api-key"},
    {speech::SpeechService::Google, "google", "Google Cloud", "google-api-key"},
};
const ServiceInfo& service_info(speech::SpeechService s) { return SERVICES[std::size_t(s)]; }

std::optional<speech::SpeechService> parse_service(std::string_view text) {
  for (const auto& s : SERVICES)
    if (s.id == text) return s.service;
  return std::nullopt;
}

std::string_view language_text(DictLanguage l) {
  return l == DictLanguage::English ? "en" : l == DictLanguage::Mixed ? "mixed" : "bn";
}
std::string_view engine_text(DictEngine e) {
  return e == DictEngine::ElevenLabs ? "elevenlabs" : e == DictEngine::Google ? "google" : "local";
}
std::optional<speech::SpeechService> engine_service(DictEngine e) {
  if (e == DictEngine::Local) return std::nullopt;
  return e == DictEngine::ElevenLabs ? speech::SpeechService::ElevenLabs : speech::SpeechService::Google;
}

models::ModelKind model_kind(speech::Language l) {
  return l == speech::Language::English ? models::ModelKind::DictationEn : models::ModelKind::DictationBn;
}

struct Normalised {
  DictLanguage language;
  DictEngine bengali, english;
};
Normalised normalised(const zq::Settings& s) {
  DictEngine bn = dictation_engine(s.dictation_engine);
  // An English engine that was not set follows the main one: "google" with no English value gives
  // Google for both.
  DictEngine en = s.dictation_engine_en ? dictation_engine(*s.dictation_engine_en) : bn;
  return {dictation_language(s.dictation_language), bn, en};
}

AppError key_store_error(std::string reason) { return zq::err_reason("err.ai.key_store", std::move(reason)); }

// There are three outcomes: an error when the store cannot be read, an empty optional when no key
// is kept, or the key. Callers must test both layers.
Result<std::optional<std::string>> read_key(App& app, speech::SpeechService s) {
  auto k = app.dictation().services.read_key(service_info(s).entry);
  if (!k) return std::unexpected(key_store_error(k.error()));
  return *k;
}

AppError unknown_service(const std::string& text) {
  return zq::err_reason("err.ai.request", "no key is kept for " + text);
}

}  // namespace

// No word fails here: one it does not know, such as "fr" or an empty text, gives Bengali.
DictLanguage dictation_language(std::string_view s) {
  return s == "en" ? DictLanguage::English : s == "mixed" ? DictLanguage::Mixed : DictLanguage::Bengali;
}
// An unknown word gives Local, the choice for which engine_service names no service.
DictEngine dictation_engine(std::string_view s) {
  return s == "elevenlabs" ? DictEngine::ElevenLabs : s == "google" ? DictEngine::Google : DictEngine::Local;
}

// Gives local languages, a service, or both. A single language uses its own engine and ignores the
// other choice; mixed speech weighs the two.
SpeechPlan speech_plan(DictLanguage language, DictEngine bengali, DictEngine english) {
  using speech::Language;
  auto one = [](DictEngine e, Language l) {
    return e == DictEngine::Local ? SpeechPlan{{l}, std::nullopt} : SpeechPlan{{}, engine_service(e)};
  };
  if (language == DictLanguage::Bengali) return one(bengali, Language::Bengali);
  if (language == DictLanguage::English) return one(english, Language::English);
  // An online Bengali engine takes mixed speech whole. The English choice does not count then:
  // Google for Bengali and ElevenLabs for English give Google alone.
  if (bengali != DictEngine::Local) return {{}, engine_service(bengali)};
  if (english == DictEngine::Local) return {{Language::Bengali, Language::English}, std::nullopt};
  // Local Bengali with Google for English gives Bengali as the local language and Google as the
  // service, the one case that fills both parts.
  return {{Language::Bengali}, engine_service(english)};
}

Result<speech::SpeechEngine> speech_engine_from_settings(App& app) {
  zq::Settings s = load_settings(app);
  Normalised n = normalised(s);
  SpeechPlan plan = speech_plan(n.language, n.bengali, n.english);
  auto folder = model_folder(app, models::ModelFolderKind::Speech);
  if (!folder) return std::unexpected(folder.error());
  std::vector<std::pair<speech::Language, std::filesystem::path>> noted;
  for (auto l : plan.locals) {
    auto st = model_status(app, model_kind(l));
    if (!st) return std::unexpected(st.error());
    // Checked before the key is read, so when both the model and the key are missing, the model is
    // reported.
    if (!st->installed)
      return std::unexpected(AppError("err.dictation.model_missing")
                                 .set_param("id", std::string(models::model_id(model_kind(l))))
                                 .set_param("name", std::string(models::model_display_name(model_kind(l)))));
    auto m = models::speech_model(l == speech::Language::English ? "en" : "bn");
    noted.emplace_back(l, models::whisper_model_path(m, *folder));
  }
  if (!plan.service) return speech::SpeechEngine{speech::SpeechEngine::Local{std::move(noted)}};
  auto key = read_key(app, *plan.service);
  if (!key) return std::unexpected(key.error());
  // The store answered but has no key for this service, which is a different error from a store
  // that cannot be read.
  if (!*key) return std::unexpected(zq::err("err.ai.no_key", "service", std::string(service_info(*plan.service).name)));
  auto lang = n.language == DictLanguage::English ? speech::SpeechLanguage::English
              : n.language == DictLanguage::Mixed ? speech::SpeechLanguage::Mixed
                                                  : speech::SpeechLanguage::Bengali;
  auto client = std::make_shared<const speech::OnlineSpeech>(*plan.service, std::move(**key), lang);
  // Models and a service come together just for mixed speech with local Bengali and an online
  // English engine, so noted has one entry and back() is the Bengali model.
  if (!noted.empty())
    return speech::SpeechEngine{speech::SpeechEngine::LocalThenOnline{noted.back().second, std::move(client)}};
  return speech::SpeechEngine{speech::SpeechEngine::Online{std::move(client)}};
}

// Answers from the settings alone, without looking at models or keys. No value means the plan is
// local; the second field of ServiceUse is true when a local model works beside the service.
Result<std::optional<ServiceUse>> speech_service(App& app) {
  Normalised n = normalised(load_settings(app));
  SpeechPlan plan = speech_plan(n.language, n.bengali, n.english);
  if (!plan.service) return std::optional<ServiceUse>();
  return std::optional<ServiceUse>(ServiceUse{std::string(service_info(*plan.service).name), !plan.locals.empty()});
}

// Reports the choices after normalising, not the raw settings text, so an unknown engine word
// shows as "local", just as a dictation would treat it.
Result<Json> dictation_info(App& app) {
  auto folder = model_folder(app, models::ModelFolderKind::Speech);
  if (!folder) return std::unexpected(folder.error());
  Normalised n = normalised(load_settings(app));
  SpeechPlan plan = speech_plan(n.language, n.bengali, n.english);
  Json j = Json::object();
  j["language"] = language_text(n.language);
  j["engine"] = engine_text(n.bengali);
  j["engine_en"] = engine_text(n.english);
  Json locals = Json::array();
  for (auto l : plan.locals) locals.push_back(l == speech::Language::English ? "en" : "bn");
  j["plan"] = {{"local", locals}, {"service", plan.service ? Json(service_info(*plan.service).id) : Json()}};
  Json ms = Json::array();
  for (auto l : {speech::Language::Bengali, speech::Language::English}) {
    auto st = model_status(app, model_kind(l));
    if (!st) return std::unexpected(st.error());
    Json m = Json::object();
    m["language"] = l == speech::Language::English ? "en" : "bn";
    m["name"] = std::string(models::model_display_name(model_kind(l)));
    m["installed"] = st->installed;
    m["present"] = st->present;
    m["total"] = st->total;
    m["downloading"] = app.models().is_busy(model_kind(l));
    ms.push_back(std::move(m));
  }
  j["models"] = std::move(ms);
  Json services = Json::array();
  for (const auto& s : SERVICES) {
    auto key = read_key(app, s.service);
    // Both services are asked whatever the plan is, so an unreadable store fails the whole answer
    // even when dictation is local.
    if (!key) return std::unexpected(key.error());
    Json e = Json::object();
    e["id"] = s.id;
    e["name"] = s.name;
    e["has_key"] = key->has_value();
    services.push_back(std::move(e));
  }
  j["services"] = std::move(services);
  return j;
}

// Words are turned into enums and back before saving, so an unknown one is stored as its fallback:
// engine "x" is saved as "local".
Result<Json> set_dictation_options(App& app, const std::string& language, const std::string& engine,
                                   const std::string& engine_en) {
  DictEngine bn = dictation_engine(engine), en = dictation_engine(engine_en);
  auto saved = save_dictation_options(app, std::string(language_text(dictation_language(language))),
                                      std::string(engine_text(bn)), std::string(engine_text(en)));
  if (!saved) return std::unexpected(zq::err_reason("err.dictation.model", saved.error()));
  // With both engines online, speech_plan gives no local language for any choice of language, so
  // the loaded models are not needed. If one engine is local they stay, since a switch of language
  // can call for them.
  if (bn != DictEngine::Local && en != DictEngine::Local) speech::unload_speech_models();
  return dictation_info(app);
}

namespace {
// A key is kept trimmed; an empty one or one with white space inside is refused.
std::optional<std::string> key_shape(std::string_view key) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!key.empty() && space(key.front())) key.remove_prefix(1);
  while (!key.empty() && space(key.back())) key.remove_suffix(1);
  // White space alone ends here as empty. " abc " has become "abc" and passes, while "ab c" is
  // refused by the loop below.
  if (key.empty()) return std::nullopt;
  for (char c : key)
    if (space(c)) return std::nullopt;
  return std::string(key);
}
}  // namespace

// The key's shape is checked before the service name, so a bad key for an unknown service answers
// err.ai.key_shape. Nothing is stored until both have passed.
Result<Json> set_dictation_key(App& app, const std::string& service, const std::string& key) {
  auto trimmed = key_shape(key);
  if (!trimmed) return std::unexpected(AppError("err.ai.key_shape"));
  auto s = parse_service(service);
  if (!s) return std::unexpected(unknown_service(service));
  if (auto r = app.dictation().services.store_key(service_info(*s).entry, *trimmed); !r)
    return std::unexpected(key_store_error(r.error()));
  return dictation_info(app);
}

Result<Json> clear_dictation_key(App& app, const std::string& service) {
  auto s = parse_service(service);
  if (!s) return std::unexpected(unknown_service(service));
  if (auto r = app.dictation().services.remove_key(service_info(*s).entry); !r)
    return std::unexpected(key_store_error(r.error()));
  return dictation_info(app);
}

// The engine is built and the session started without holding the state's lock, so stop_dictation
// and is_running need not wait for the start. A failed start leaves the earlier session in place.
zq::Status start_dictation(App& app) {
  DictationState& st = app.dictation();
  if (st.is_running()) return std::unexpected(AppError("err.dictation.busy"));
  auto engine = speech_engine_from_settings(app);
  if (!engine) return std::unexpected(engine.error());
  speech::DictationCallback callback = [&app](const speech::DictationEvent& e) {
    app.emit("dictation", zq::compact(speech::dictation_event_json(e)));
  };
  speech::SessionOptions options;
  {
    std::lock_guard l(st.lock);
    options = st.services.session;
  }
  Result<speech::DictationSession> started = std::unexpected(AppError("err.dictation.model"));
  try {
    started = app.runtime.blocking([&]() mutable {
      // The engine is moved out here and must not be used afterwards. The lambda may refer to
      // locals because blocking waits for its result.
      return speech::start_dictation_session(std::move(*engine), std::nullopt, callback, options);
    });
  } catch (const std::exception& e) {
    return std::unexpected(zq::err_reason("err.dictation.model", e.what()));
  }
  if (!started) return std::unexpected(started.error());
  // Declared outside the locked block, so the old session is destroyed after the lock has been
  // released.
  std::optional<speech::DictationSession> replaced;
  {
    std::lock_guard l(st.lock);
    replaced = std::move(st.session);
    st.session = std::move(*started);
    // A dictation started by a racing call stops; only the latest one stays alive.
    if (replaced) replaced->stop();
  }
  return {};
}

// The session is told to stop but stays in the state until the next start replaces it. Without a
// session the call does nothing.
void stop_dictation(DictationState& state) {
  std::lock_guard l(state.lock);
  if (state.session) state.session->stop();
}

Result<Json> delete_dictation_model(App& app, DictationState& state, std::string_view language) {
  if (state.is_running()) return std::unexpected(AppError("err.dictation.busy"));
  models::ModelKind kind = language == "en" ? models::ModelKind::DictationEn : models::ModelKind::DictationBn;
  if (app.models().is_busy(kind))
    return std::unexpected(zq::err_reason("err.ai.download", "the download is still running"));
  // Comes after both refusals and before the deletion: loaded models are released before the file
  // goes, and a refused call leaves them loaded.
  speech::unload_speech_models();
  auto folder = model_folder(app, models::ModelFolderKind::Speech);
  if (!folder) return std::unexpected(folder.error());
  auto m = models::speech_model(language == "en" ? "en" : "bn");
  if (auto r = models::delete_model_files(*folder, {m.file}); !r)
    return std::unexpected(zq::err_reason("err.dictation.model", r.error()));
  return dictation_info(app);
}

// Besides adding commands, this sets two hooks of the models area. The running check looks at the
// state when it is called, so it answers for that moment and not for the time of registration.
void register_dictation(CommandTable& table) {
  App& app = table.app();
  // The models area's deletion and folder moves ask this area whether dictation runs and have it
  // empty the whisper cache.
  app.models().hooks.dictation_running = [&app] { return app.dictation().is_running(); };
  app.models().hooks.unload_speech_models = [] { speech::unload_speech_models(); };

  table.add("dictation_info", [](Call& c) -> Answer { return dictation_info(c.app); });
  table.add("set_dictation_options", [](Call& c) -> Answer {
    auto language = c.text("language");
    auto engine = c.text("engine");
    auto engine_en = c.text("engineEn");
    if (c.bad()) return Json();
    return set_dictation_options(c.app, language, engine, engine_en);
  });
  table.add("set_dictation_key", [](Call& c) -> Answer {
    auto service = c.text("service");
    auto key = c.text("key");
    if (c.bad()) return Json();
    return set_dictation_key(c.app, service, key);
  });
  table.add("clear_dictation_key", [](Call& c) -> Answer {
    auto service = c.text("service");
    if (c.bad()) return Json();
    return clear_dictation_key(c.app, service);
  });
  table.add("start_dictation", [](Call& c) -> Answer {
    // A null answer means the session has started; what it hears follows as "dictation" events
    // from the callback.
    if (auto r = start_dictation(c.app); !r) return std::unexpected(r.error());
    return Json();
  });
  table.add("stop_dictation", [](Call& c) -> Answer {
    stop_dictation(c.app.dictation());
    return Json();
  });
}

}  // namespace zarni
