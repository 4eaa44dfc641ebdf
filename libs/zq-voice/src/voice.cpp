// The local voice engine and the process-wide cache of loaded voices.
#include "zq/voice/voice.h"

#include <onnxruntime_cxx_api.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "token_table.h"
#include "utf8.h"
#include "zq/base/json.h"
#include "zq/ml/runtime.h"
#include "zq/models/download.h"
#include "zq/voice/bengali.h"
#include "zq/voice/english.h"

namespace zq::voice {
namespace fs = std::filesystem;

namespace {

// `table` keeps a pointer to `tokens` in the same object, so a filled voice must not be copied or
// moved. Holding it by unique_ptr keeps its address fixed while the cache's vector grows.
struct LoadedVoice {
  fs::path folder;
  std::shared_ptr<Ort::Env> env;  // keeps the shared environment alive beneath the session
  // Declared after `env`, so it is destroyed before it; the session must not outlive its
  // environment.
  std::unique_ptr<Ort::Session> session;
  TokenMap tokens;
  TokenTable table;                // over `tokens`, built once
  // Besides holding the words, its presence is what synthesize goes by to choose the English path
  // over the Bengali one.
  std::optional<Lexicon> lexicon;  // English
  std::int64_t blank = 3;          // Bengali
  // These two defaults are the Bengali values; load_voice sets both to 0.333 for English.
  float noise_scale = 0.667f;
  float noise_scale_w = 0.8f;
  bool multi_speaker = false;
  std::string output_name;
};

// `lock` guards the list and is held through loading and running too, so syntheses run one at a
// time. Voices stay until clear_voice_cache.
struct VoiceCache {
  std::mutex lock;
  std::vector<std::unique_ptr<LoadedVoice>> voices;  // in load order
};

VoiceCache& cache() {
  static VoiceCache c;
  return c;
}

// Compares the paths part by part without asking the file system, so two spellings of one folder,
// such as through a symbolic link, count as two voices.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
    if (*ia != *ib) return false;
  return ia == a.end() && ib == b.end();
}

// hardware_concurrency may return 0 for "unknown", which becomes 2 threads; otherwise 1 stays 1
// and 16 is cut to 4.
unsigned thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::min(n == 0 ? 2u : n, 4u);
}

// Checks the files first, then opens the model, then reads the word data. The voice is handed over
// only when complete, so a failure at any step leaves nothing half-loaded in the cache.
Result<std::unique_ptr<LoadedVoice>> load_voice(VoiceLanguage language, const fs::path& folder) {
  const auto& model = language == VoiceLanguage::English ? english_voice() : bengali_voice();
  const auto files = model.files();
  if (!zq::models::files_complete(folder, files))
    return std::unexpected(AppError(language == VoiceLanguage::English ? "err.voice.missing_en" : "err.voice.missing_bn"));
  const zq::models::ModelFile* onnx = nullptr;
  for (const auto& f : files) {
    if (f.name.size() > 4 && f.name.ends_with(".onnx")) {
      onnx = &f;
      break;
    }
  }
  if (!onnx) return std::unexpected(voice_failed("no model file"));

  auto v = std::make_unique<LoadedVoice>();
  auto env = zq::ml::runtime_environment();
  if (!env) return std::unexpected(voice_failed(env.error()));
  v->env = *env;
  // ONNX Runtime's C++ interface reports failures by throwing; they are turned into error results
  // here.
  try {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(int(thread_count()));
    auto session = zq::ml::open_session(*v->env, folder / onnx->name, options);
    if (!session) return std::unexpected(voice_failed(session.error()));
    v->session = std::move(*session);
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < v->session->GetInputCount(); ++i)
      if (std::string(v->session->GetInputNameAllocated(i, alloc).get()) == "sid") v->multi_speaker = true;
    if (v->session->GetOutputCount() == 0) return std::unexpected(voice_failed("the model has no output"));
    // The runtime's name is freed at the end of this statement, so it is copied into the string
    // that run_model later points to.
    v->output_name = v->session->GetOutputNameAllocated(0, alloc).get();
  } catch (const std::exception& e) {
    return std::unexpected(voice_failed(e.what()));
  }

  auto tokens = zq::read_file(folder / "tokens.txt");
  if (!tokens) return std::unexpected(voice_failed(tokens.error()));
  if (!zq::valid_utf8(*tokens)) return std::unexpected(voice_failed("tokens.txt is not UTF-8 text"));
  v->tokens = read_tokens(*tokens);
  if (language == VoiceLanguage::English) {
    v->lexicon = read_lexicon(folder / "lexicon-en-us.txt");
    if (!v->lexicon) return std::unexpected(voice_failed("the English word list could not be read"));
    v->noise_scale = 0.333f;
    v->noise_scale_w = 0.333f;
  } else {
    auto it = v->tokens.find("<BLNK>");
    v->blank = it == v->tokens.end() ? 3 : it->second;
  }
  // Built once `tokens` is final, since the table copies ids from it and keeps its address. The
  // limit 0x0a00 lies just past the Bengali block, which ends at 0x09ff; characters at or above
  // the limit are looked up in the map.
  v->table = TokenTable(v->tokens, language == VoiceLanguage::English ? 0x0400 : 0x0a00);
  v->folder = folder;
  return v;
}

// The input tensors wrap these local arrays and the caller's `ids` without copying, so all of them
// must stay alive and unchanged until Run returns. Five ids give the shape {1, 5} and the length
// 5.
Result<std::vector<float>> run_model(LoadedVoice& v, std::vector<std::int64_t>& ids, std::int64_t speaker) {
  try {
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::int64_t n = std::int64_t(ids.size());
    std::int64_t lengths[1] = {n};
    float scales[3] = {v.noise_scale, 1.0f, v.noise_scale_w};
    std::int64_t sid[1] = {speaker};
    const std::int64_t ids_shape[2] = {1, n};
    const std::int64_t one[1] = {1};
    const std::int64_t three[1] = {3};
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, ids.data(), ids.size(), ids_shape, 2));
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, lengths, 1, one, 1));
    inputs.push_back(Ort::Value::CreateTensor<float>(mem, scales, 3, three, 1));
    std::vector<const char*> names = {"input", "input_lengths", "scales"};
    // `names` and `inputs` are matched by position, so both grow together. A model without a "sid"
    // input must not be given one, and `speaker` then has no effect.
    if (v.multi_speaker) {
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, sid, 1, one, 1));
      names.push_back("sid");
    }
    const char* out_name = v.output_name.c_str();
    auto outputs = v.session->Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &out_name, 1);
    if (outputs.empty() || !outputs[0].IsTensor())
      return std::unexpected(voice_failed("the model's first output is not a tensor"));
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    // The element type is checked before the data is read, because GetTensorData only reinterprets
    // the memory.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return std::unexpected(voice_failed("the model's first output is not a float tensor"));
    const std::size_t count = info.GetElementCount();
    const float* data = outputs[0].GetTensorData<float>();
    return std::vector<float>(data, data + count);
  } catch (const std::exception& e) {
    return std::unexpected(voice_failed(e.what()));
  }
}

}  // namespace

AppError voice_failed(std::string reason) { return zq::err_reason("err.voice.failed", std::move(reason)); }

const zq::models::VoiceModel& bengali_voice() {
  static const zq::models::VoiceModel v = zq::models::voice_model("bn");
  return v;
}
const zq::models::VoiceModel& english_voice() {
  static const zq::models::VoiceModel v = zq::models::voice_model("en");
  return v;
}

// Counts characters of the Bengali block against ASCII letters; digits and marks outside the block
// count for neither. A tie, and so an empty text, is Bengali.
VoiceLanguage dominant_language(std::string_view text) {
  std::size_t bengali = 0, latin = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++latin;
      ++i;
      continue;
    }
    const utf8::Cp cp = utf8::next(text, i);
    if (utf8::is_bengali(cp.cp)) ++bengali;
    i += cp.len;
  }
  return latin > bengali ? VoiceLanguage::English : VoiceLanguage::Bengali;
}

// Neighbouring runs always differ in language, as a word in the last run's language is added to
// that run. "hello, 123 কখ" gives "hello, 123" in English and "কখ" in Bengali.
std::vector<LanguageRun> split_languages(std::string_view text) {
  const VoiceLanguage dominant = dominant_language(text);
  std::vector<LanguageRun> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip white space, then take one word.
    utf8::Cp c = utf8::next(text, i);
    if (utf8::is_space(c.cp)) {
      i += c.len;
      continue;
    }
    const std::size_t start = i;
    bool bengali = false, latin = false;
    while (i < text.size()) {
      c = utf8::next(text, i);
      if (utf8::is_space(c.cp)) break;
      if (utf8::is_bengali(c.cp)) bengali = true;
      if ((c.cp >= 'a' && c.cp <= 'z') || (c.cp >= 'A' && c.cp <= 'Z')) latin = true;
      i += c.len;
    }
    const std::string_view word = text.substr(start, i - start);
    // One Bengali character makes the whole word Bengali, even beside Latin letters. A word with
    // neither script follows the run before it, or at the start of the text the dominant language.
    VoiceLanguage lang = bengali  ? VoiceLanguage::Bengali
                         : latin  ? VoiceLanguage::English
                         : runs.empty() ? dominant
                                        : runs.back().language;
    if (!runs.empty() && runs.back().language == lang) {
      runs.back().text += ' ';
      runs.back().text += word;
    } else {
      runs.push_back({lang, std::string(word)});
    }
  }
  return runs;
}

// Lines that do not end in a space and a whole number are skipped without an error, and a symbol
// given twice keeps its last id.
TokenMap read_tokens(std::string_view text) {
  TokenMap map;
  for (const std::string_view line : zq::split_lines(text)) {
    // The last space is the divider, so a symbol may itself be a space: both "  3" and " 3" store
    // " " with id 3.
    const std::size_t blank = line.rfind(' ');
    if (blank != std::string_view::npos) {
      std::string_view symbol = line.substr(0, blank);
      std::string_view id = line.substr(blank + 1);
      while (!id.empty() && utf8::is_space(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
      while (!id.empty() && utf8::is_space(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
      // from_chars does not accept a leading plus sign, so one is removed first.
      if (!id.empty() && id.front() == '+') id.remove_prefix(1);
      std::int64_t value = 0;
      const bool sign_only = id.empty() || id == "-" || (id.front() == '+');
      if (!sign_only) {
        auto r = std::from_chars(id.data(), id.data() + id.size(), value);
        // Both tests are needed: `ec` catches an overflow, and the end pointer catches trailing
        // text as in "12x".
        if (r.ec == std::errc() && r.ptr == id.data() + id.size())
          map.insert_or_assign(symbol.empty() ? std::string(" ") : std::string(symbol), value);
      }
    }
  }
  return map;
}

// `folders` holds the Bengali folder first and the English one second. A voice is loaded when the
// first run needs it, so a text without words loads nothing and returns no samples. An error in
// any run drops the sound made so far.
Result<std::vector<float>> synthesize(const std::pair<fs::path, fs::path>& folders, std::string_view text,
                                      std::int64_t speaker) {
  VoiceCache& c = cache();
  std::lock_guard guard(c.lock);
  std::vector<float> samples;
  for (const auto& run : split_languages(text)) {
    const fs::path& folder = run.language == VoiceLanguage::English ? folders.second : folders.first;
    LoadedVoice* voice = nullptr;
    for (auto& v : c.voices)
      if (same_path(v->folder, folder)) {
        voice = v.get();
        break;
      }
    if (!voice) {
      auto loaded = load_voice(run.language, folder);
      if (!loaded) return std::unexpected(loaded.error());
      c.voices.push_back(std::move(*loaded));
      voice = c.voices.back().get();
    }
    std::vector<std::int64_t> ids =
        voice->lexicon ? english_token_ids(normalise_english(*voice->lexicon, run.text), voice->table)
                       : bengali_token_ids(normalise_bengali(run.text), voice->table, voice->blank);
    // One Bengali character gives three ids, blank, character, blank, and is not sent to the
    // model; two characters give five and are.
    if (ids.size() <= 3) continue;
    auto out = run_model(*voice, ids, speaker);
    if (!out) return std::unexpected(out.error());
    if (out->empty()) continue;
    // Silence goes in only between runs that made sound, never at the start or the end.
    if (!samples.empty()) samples.insert(samples.end(), RUN_GAP_SAMPLES, 0.0f);
    samples.insert(samples.end(), out->begin(), out->end());
  }
  return samples;
}

// Waits for a running synthesis to finish, since that holds the same lock and uses a plain pointer
// to a cached voice.
void clear_voice_cache() {
  VoiceCache& c = cache();
  std::lock_guard guard(c.lock);
  c.voices.clear();
}

std::size_t voice_cache_size() {
  VoiceCache& c = cache();
  std::lock_guard guard(c.lock);
  return c.voices.size();
}

}  // namespace zq::voice
