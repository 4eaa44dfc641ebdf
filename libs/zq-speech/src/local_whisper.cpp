// whisper.cpp behind the speech library's narrow interface: the model cache, one pass, the text
// clean-up and the choice between the Bengali and the English model.
#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "text.h"
#include "zq/base/shared_library.h"
#include "zq/base/text.h"
#include "zq/speech/whisper.h"

namespace zq::speech {

namespace {

// whisper.cpp and ggml are opened on first need (zq/base/shared_library.h): only dictation and
// transcription use them.
struct WhisperTable {
  // decltype takes each pointer's type from the library's header without calling or linking the
  // function, so a changed signature shows up at compile time.
  decltype(&::whisper_free) whisper_free;
  decltype(&::whisper_free_state) whisper_free_state;
  decltype(&::whisper_log_set) whisper_log_set;
  decltype(&::whisper_context_default_params) whisper_context_default_params;
  decltype(&::whisper_init_from_file_with_params_no_state) whisper_init_from_file_with_params_no_state;
  decltype(&::whisper_init_state) whisper_init_state;
  decltype(&::whisper_full_default_params) whisper_full_default_params;
  decltype(&::whisper_full_with_state) whisper_full_with_state;
  decltype(&::whisper_full_n_segments_from_state) whisper_full_n_segments_from_state;
  decltype(&::whisper_full_get_segment_text_from_state) whisper_full_get_segment_text_from_state;
  decltype(&::whisper_full_n_tokens_from_state) whisper_full_n_tokens_from_state;
  decltype(&::whisper_full_get_token_text_from_state) whisper_full_get_token_text_from_state;
  decltype(&::whisper_full_get_token_p_from_state) whisper_full_get_token_p_from_state;
  decltype(&::ggml_backend_load_all) ggml_backend_load_all;
};

const EngineTable<WhisperTable>& whisper_slot() {
  auto bind = [](const std::vector<SharedLibrary>& libs, WhisperTable& t, std::string& error) {
    // The indices follow the order of the names passed to engine_table below; change both
    // together.
    const SharedLibrary &ggml = libs[0], &whisper = libs[1];
    ZQ_BIND(whisper, t, whisper_free, error);
    ZQ_BIND(whisper, t, whisper_free_state, error);
    ZQ_BIND(whisper, t, whisper_log_set, error);
    ZQ_BIND(whisper, t, whisper_context_default_params, error);
    ZQ_BIND(whisper, t, whisper_init_from_file_with_params_no_state, error);
    ZQ_BIND(whisper, t, whisper_init_state, error);
    ZQ_BIND(whisper, t, whisper_full_default_params, error);
    ZQ_BIND(whisper, t, whisper_full_with_state, error);
    ZQ_BIND(whisper, t, whisper_full_n_segments_from_state, error);
    ZQ_BIND(whisper, t, whisper_full_get_segment_text_from_state, error);
    ZQ_BIND(whisper, t, whisper_full_n_tokens_from_state, error);
    ZQ_BIND(whisper, t, whisper_full_get_token_text_from_state, error);
    ZQ_BIND(whisper, t, whisper_full_get_token_p_from_state, error);
    ZQ_BIND(ggml, t, ggml_backend_load_all, error);
  };
  return engine_table<WhisperTable>(std::array<std::string, 2>{ZARNI_GGML_SONAME, ZARNI_WHISPER_SONAME}, bind);
}

// The table once load_whisper_model found it loaded: contexts and states exist only after that.
const WhisperTable& wt() { return whisper_slot().fns; }

}  // namespace

// Runs when the last holder of the shared pointer lets go. An empty context leaves the table
// alone.
WhisperContext::~WhisperContext() {
  if (ctx_) wt().whisper_free(ctx_);
}

namespace {

// The lock guards the map only. The models are shared pointers, so one handed out stays alive
// after its entry is gone.
struct Cache {
  std::mutex lock;
  std::map<std::filesystem::path, WhisperModel> models;
};
// Created on first use; `unload_speech_models` before that does nothing.
std::optional<Cache>& cache_slot() {
  static std::optional<Cache> slot;
  return slot;
}
std::once_flag cache_made;
// call_once lets several threads arrive first together and still make one cache. It is built in
// place because a mutex can't be moved.
Cache& cache() {
  std::call_once(cache_made, [] { cache_slot().emplace(); });
  return *cache_slot();
}

// whisper.cpp writes its progress to stderr; only the last failure line is kept as the reason.
thread_local std::string last_log_error;
// Blank text is ignored, so a bare newline after a message doesn't wipe out the reason. The string
// is per thread, which keeps failures of loads on different threads apart.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_ERROR && text) {
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    if (!t.empty()) last_log_error = t;
  }
}
std::once_flag log_set;

struct StateDeleter {
  void operator()(whisper_state* s) const { wt().whisper_free_state(s); }
};

}  // namespace

// The lock isn't held during the slow load, so other models can be fetched meanwhile. Two threads
// may thus load the same path at once: the later one takes the map entry and the earlier caller
// keeps its own copy.
Result<WhisperModel> load_whisper_model(const std::filesystem::path& path) {
  Cache& c = cache();
  {
    std::lock_guard l(c.lock);
    if (auto it = c.models.find(path); it != c.models.end()) return it->second;
  }
  if (const auto& engine = whisper_slot().state; !engine)
    return std::unexpected(err_reason("err.dictation.model", engine.error()));
  // ggml's CPU backends are modules of their own, loaded once before the first model.
  std::call_once(log_set, [] {
    wt().whisper_log_set(quiet_log, nullptr);
    wt().ggml_backend_load_all();
  });
  whisper_context_params params = wt().whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.dtw_token_timestamps = false;
  // Otherwise a line from an earlier failure could be given as the reason for this one.
  last_log_error.clear();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected(err_reason("err.dictation.model", "the model file " + path.string() + " is missing"));
  // The context is made without a decoding state; run_whisper makes one for each pass.
  whisper_context* ctx = wt().whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (!ctx) {
    std::string reason = last_log_error.empty() ? "the model file " + path.string() + " could not be loaded"
                                                : last_log_error;
    return std::unexpected(err_reason("err.dictation.model", reason));
  }
  auto model = std::make_shared<WhisperContext>(ctx);
  std::lock_guard l(c.lock);
  c.models[path] = model;
  return model;
}

void unload_speech_models() {
  auto& slot = cache_slot();
  // The slot is made once and never destroyed before exit, so testing it without the once flag
  // only risks seeing it empty just as it is made, which leaves nothing to unload anyway.
  if (!slot) return;
  // The models are swapped out under the lock but freed only when `gone` goes out of scope, after
  // the lock is released. A model held elsewhere lives on until its holder drops it.
  std::map<std::filesystem::path, WhisperModel> gone;
  {
    std::lock_guard l(slot->lock);
    gone.swap(slot->models);
  }
}

std::size_t cached_speech_models() {
  auto& slot = cache_slot();
  if (!slot) return 0;
  std::lock_guard l(slot->lock);
  return slot->models.size();
}

// Short input is filled up with silence to MIN_PASS_SAMPLES; longer input is copied unchanged.
std::vector<float> whisper_input(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  if (out.size() < MIN_PASS_SAMPLES) out.resize(MIN_PASS_SAMPLES, 0.0f);
  return out;
}

// A smaller encoder window saves time on short sound. 0 tells whisper.cpp to use its full window.
int whisper_audio_ctx(std::size_t samples) { return samples <= SHORT_AUDIO_SAMPLES ? SHORT_AUDIO_CTX : 0; }

// The system may report 0 for unknown, which becomes 4. Otherwise the count is capped: 2 stays 2
// and 16 becomes 8.
int whisper_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : int(std::min(n, 8u));
}

// Drops bracketed text, nested too: "[music] yes (laughs)" leaves " yes ". Both kinds of bracket
// share one depth, so either closes the other. A closing bracket with none open is kept, and an
// unclosed one drops the rest of the text.
std::string remove_asides(std::string_view text) {
  std::string out;
  int depth = 0;
  for (char32_t c : decode_utf8(text)) {
    if (c == '[' || c == '(') {
      ++depth;
    } else if ((c == ']' || c == ')') && depth > 0) {
      --depth;
    } else if (depth == 0) {
      zq::append_utf8(out, c);
    }
  }
  return out;
}

// A word is written only when it is complete, with a space before it if it isn't the first, so no
// space is left at either end.
std::string collapse_space(std::string_view text) {
  std::string out, word;
  for (char32_t c : decode_utf8(text)) {
    if (zq::is_white_space(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      zq::append_utf8(word, c);
    }
  }
  // The last word has no white space after it to trigger the write above.
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Goes by the last character: a full stop becomes the danda (U+0964), another closing mark stays,
// and text without one gets a question mark or a danda. Empty text stays empty.
std::string bengali_end_mark(std::string_view text) {
  std::string t = trim_unicode(text);
  if (t.empty()) return t;
  auto cps = decode_utf8(t);
  char32_t last = cps.back();
  if (last == '.') {
    cps.pop_back();
    std::string out;
    for (char32_t c : cps) zq::append_utf8(out, c);
    return out + "\u0964";
  }
  if (last == ':' || last == ';' || last == '!' || last == ',' || last == '?' || last == 0x0964 || last == 0x2026) return t;
  // Walks back to the start of the last word, the only one compared with the question words.
  std::size_t b = cps.size();
  while (b > 0 && !zq::is_white_space(cps[b - 1])) --b;
  std::string word;
  for (std::size_t i = b; i < cps.size(); ++i) zq::append_utf8(word, cps[i]);
  // The comparison is byte for byte, so the code points of each spelling matter; the escaped entry
  // spells its last letter with a separate nukta.
  static const std::string_view QUESTIONS[] = {
      "কি", "কী", "কে", "কত", "কেন", "কখন", "নাকি", "কারা", "কোনটা", "কোনটি",
      "\u0995\u09cb\u09a5\u09be\u09af\u09bc", "কিভাবে", "কীভাবে"};
  for (auto q : QUESTIONS)
    if (word == q) return t + "?";
  return t + "\u0964";
}

// Averages over text tokens only: 0.9 and 0.7 beside a "[_" or "<|" marker give 0.8. With no text
// token the result is 0, which counts as unsure.
float pass_confidence(const std::vector<std::pair<std::string, float>>& tokens) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& [text, p] : tokens) {
    if (text.starts_with("[_") || text.starts_with("<|")) continue;
    sum += p;
    ++n;
  }
  return n == 0 ? 0.0f : float(sum / double(n));
}

PassResult run_whisper(const WhisperModel& model, Language language, std::span<const float> samples) {
  if (!model || !model->get()) return std::unexpected(std::string("no model is loaded"));
  whisper_context* ctx = model->get();
  // A fresh state for each pass carries nothing over from the one before; the loaded model itself
  // is shared.
  std::unique_ptr<whisper_state, StateDeleter> state(wt().whisper_init_state(ctx));
  if (!state) return std::unexpected(std::string("the decoding state could not be made"));

  whisper_full_params p = wt().whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.language = language == Language::English ? "en" : "bn";
  p.n_threads = whisper_threads();
  // Goes by the length before padding.
  p.audio_ctx = whisper_audio_ctx(samples.size());
  p.no_context = true;
  p.no_timestamps = true;
  p.single_segment = true;
  p.suppress_blank = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;

  std::vector<float> input = whisper_input(samples);
  if (wt().whisper_full_with_state(ctx, state.get(), p, input.data(), int(input.size())) != 0)
    return std::unexpected(std::string("the transcription failed"));

  std::string text;
  std::vector<std::pair<std::string, float>> tokens;
  int segments = wt().whisper_full_n_segments_from_state(state.get());
  for (int s = 0; s < segments; ++s) {
    if (const char* t = wt().whisper_full_get_segment_text_from_state(state.get(), s)) text += zq::valid_text(t);
    int n = wt().whisper_full_n_tokens_from_state(state.get(), s);
    for (int k = 0; k < n; ++k) {
      const char* t = wt().whisper_full_get_token_text_from_state(ctx, state.get(), s, k);
      // A std::string can't be made from a null pointer, so a missing text becomes an empty one.
      tokens.emplace_back(t ? t : "", wt().whisper_full_get_token_p_from_state(state.get(), s, k));
    }
  }
  WhisperPass out;
  // Taken from the raw tokens, so words removed as asides below still count.
  out.confidence = pass_confidence(tokens);
  // Removing asides leaves gaps, so the spaces are collapsed afterwards. The end mark comes last,
  // when the true last word is known.
  out.text = collapse_space(remove_asides(text));
  if (language == Language::Bengali) out.text = bengali_end_mark(out.text);
  return out;
}

// With both models the Bengali one goes first, and the English one runs only if that result is
// unsure.
std::expected<std::string, std::string> transcribe_local(const ModelList& models, std::span<const float> samples,
                                                         const PassFn& pass) {
  const WhisperModel* bn = nullptr;
  const WhisperModel* en = nullptr;
  // The pointers refer into `models`. If a language is listed twice, the last entry is used.
  for (const auto& [lang, m] : models) (lang == Language::Bengali ? bn : en) = &m;
  // Having no model counts as empty text, not as an error.
  if (!bn && !en) return std::string();
  // With one model there is nothing to choose, so its text is taken whatever the confidence.
  if (!bn || !en) {
    auto r = pass(bn ? *bn : *en, bn ? Language::Bengali : Language::English, samples);
    if (!r) return std::unexpected(r.error());
    return r->text;
  }
  auto b = pass(*bn, Language::Bengali, samples);
  if (!b) return std::unexpected(b.error());
  if (b->confidence >= BENGALI_SURE) return b->text;
  auto e = pass(*en, Language::English, samples);
  if (!e) return std::unexpected(e.error());
  // Requires a Latin letter, so a confident result of only digits or punctuation doesn't displace
  // the Bengali text.
  bool letter = std::any_of(e->text.begin(), e->text.end(),
                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  if (e->confidence >= ENGLISH_SURE && letter) return e->text;
  return b->text;
}

}  // namespace zq::speech
