// The local model's slot, loading, generation loop and picture input (see local_engine.h).
// The key/value cache is a vector of runtime values indexed like the engine's cache inputs: each
// step's present outputs are moved into it, so no past is ever copied by this code.
#include "zq/ai/local_engine.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "zq/ml/local_session.h"

namespace zq::ai {

// Generates text with a model held in memory, from a prompt alone or with a picture. The calls for
// text and pictures go through with_local_engine, which holds one lock over the process's single
// engine for the whole generation and loads the model when another folder is asked for. For a
// picture, pixels are run through an encoder, and the features replace the embeddings of
// placeholder tokens in the prompt. generation_loop then runs the decoder step by step, takes the
// best-scoring token each time and hands finished text to a sink. Failures travel as strings.
const std::string_view PAGE_PROMPT_HANDWRITING =
    "This picture shows handwritten text, in Bengali, English or both. Write out exactly what is written, line by "
    "line, in the script it is written in. Do not translate, explain, correct or add anything. If a word cannot be "
    "read, write [?] in its place. If nothing is written, reply with nothing. Reply with the transcription only, "
    "without any introduction.";
// read_page_picture takes this one when the request says that the page also holds print.
const std::string_view PAGE_PROMPT_WITH_PRINT =
    "This picture shows a page with both printed and handwritten text, in Bengali, English or both. Write out all of "
    "it exactly, the printed and the handwritten alike, line by line in reading order, in the script it is written "
    "in. Do not translate, explain, correct or add anything, and do not mark which text is printed or handwritten. If "
    "a word cannot be read, write [?] in its place. If nothing is written, reply with nothing. Reply with the "
    "transcription only, without any introduction.";

LocalEngine::LocalEngine(zq::ml::Tokenizer t) : tokenizer(std::move(t)) {}
LocalEngine::LocalEngine(LocalEngine&&) noexcept = default;
LocalEngine& LocalEngine::operator=(LocalEngine&&) noexcept = default;
LocalEngine::~LocalEngine() = default;

namespace {

// The one engine of the process. `lock` guards `engine`; `loads` is atomic so that it can be read
// without waiting for a generation that holds the lock.
struct Slot {
  std::mutex lock;
  std::optional<LocalEngine> engine;
  std::atomic<std::uint64_t> loads{0};
};
Slot& slot() {
  static auto* s = new Slot;  // sessions must not be torn down during static destruction
  return *s;
}

// A tensor's data as 32-bit floats, widening 16-bit ones; `half` tells which it was.
Local<std::vector<float>> read_floats(const Ort::Value& v, bool* half = nullptr) {
  try {
    const auto info = v.GetTensorTypeAndShapeInfo();
    const std::size_t n = info.GetElementCount();
    const auto type = info.GetElementType();
    std::vector<float> out(n);
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      const float* p = v.GetTensorData<float>();
      std::copy(p, p + n, out.begin());
      // `half` is written only for the two types that can be read; on an error the caller's value
      // stays as it was.
      if (half) *half = false;
    } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
      // The runtime has no plain C++ number type for halves, so their bits are read as 16-bit
      // words and widened one by one.
      const auto* p = static_cast<const std::uint16_t*>(v.GetTensorRawData());
      for (std::size_t i = 0; i < n; ++i) out[i] = zq::ml::half_to_float(p[i]);
      if (half) *half = true;
    } else {
      return std::unexpected(std::string("a tensor holds neither 32-bit nor 16-bit floats"));
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A tensor owning its data (allocated by the runtime), from floats, stored as halves when asked.
Ort::Value float_tensor(std::span<const float> values, const std::vector<std::int64_t>& shape, bool half) {
  // values.size() numbers are written without comparing that count with the shape, so the caller
  // has to pass a shape with just as many elements. No values with a zero dimension give an empty
  // tensor, which is how the cache begins.
  Ort::AllocatorWithDefaultOptions alloc;
  if (half) {
    Ort::Value t = Ort::Value::CreateTensor(alloc, shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
    auto* p = static_cast<std::uint16_t*>(t.GetTensorMutableRawData());
    for (std::size_t i = 0; i < values.size(); ++i) p[i] = zq::ml::float_to_half(values[i]);
    return t;
  }
  Ort::Value t = Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size());
  std::copy(values.begin(), values.end(), t.GetTensorMutableData<float>());
  return t;
}

// An empty shape makes a scalar, which takes exactly one value.
Ort::Value int_tensor(std::vector<std::int64_t> values, const std::vector<std::int64_t>& shape) {
  Ort::AllocatorWithDefaultOptions alloc;
  Ort::Value t = Ort::Value::CreateTensor<std::int64_t>(alloc, shape.data(), shape.size());
  std::copy(values.begin(), values.end(), t.GetTensorMutableData<std::int64_t>());
  return t;
}

// Looks up the embeddings of the ids as one batch of shape {1, count}.
Local<Ort::Value> embed(LocalEngine& engine, const std::vector<std::int64_t>& ids) {
  Ort::Value input = int_tensor(ids, {1, static_cast<std::int64_t>(ids.size())});
  const char* in_name = "input_ids";
  Ort::AllocatorWithDefaultOptions alloc;
  if (engine.embedder->GetOutputCount() == 0) return std::unexpected(std::string("no embedding"));
  // Owns the characters `out` points to, so it has to live until Run has returned.
  const auto out_name = engine.embedder->GetOutputNameAllocated(0, alloc);
  const char* out = out_name.get();
  auto outputs = engine.embedder->Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out, 1);
  if (outputs.empty()) return std::unexpected(std::string("no embedding"));
  return std::move(outputs[0]);
}

// Turns the pieces into one list of ids in order. Turn and picture markers are flagged as control
// and go through encode; the text of a request's prompt is not and goes through encode_plain.
Local<std::vector<std::int64_t>> encode_prompt(const LocalEngine& engine, std::span<const PromptPiece> prompt) {
  std::vector<std::int64_t> ids;
  for (const PromptPiece& piece : prompt) {
    auto enc = piece.control ? engine.tokenizer.encode(piece.text, false) : engine.tokenizer.encode_plain(piece.text);
    if (!enc) return std::unexpected(enc.error());
    ids.insert(ids.end(), enc->ids.begin(), enc->ids.end());
  }
  return ids;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In "é", the bytes C3 A9, offset 0 is a boundary
// and offset 1 is not, as A9 & C0 is 80. The end of the text counts as one.
bool is_boundary(std::string_view s, std::size_t at) {
  return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// Detects a model stuck in a loop: the last 72 ids are one block of 24 three times over. Shorter
// cycles are caught if their length divides 24, so one token 72 times in a row counts, while a
// cycle of five different tokens does not.
bool repeats_three_times(const std::vector<std::int64_t>& ids) {
  constexpr std::size_t BLOCK = 24;
  // Also keeps the iterators below from going back past the start of the list.
  if (ids.size() < 3 * BLOCK) return false;
  const auto end = ids.end();
  return std::equal(end - BLOCK, end, end - 2 * BLOCK) && std::equal(end - 2 * BLOCK, end - BLOCK, end - 3 * BLOCK);
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// Compares the parts of the paths, so "/models/a/" and "/models/a" are the same. The disk is not
// asked: links are not followed and ".." is not resolved, so two spellings of one folder may count
// as different and cause a reload.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty() && c != "/") out.push_back(c.string());
    return std::pair(p.is_absolute(), out);
  };
  return parts(a) == parts(b);
}

// Reads the tokenizer, the embedder and the decoder from fixed places under `folder`, and the
// first that fails ends the load. The picture encoder is left out; picture_generation loads it
// when it is first needed.
Local<LocalEngine> load_local_model(std::shared_ptr<Ort::Env> environment, const std::filesystem::path& folder) {
  auto tokenizer = zq::ml::Tokenizer::from_file(folder / "tokenizer.json");
  if (!tokenizer) return std::unexpected(tokenizer.error());
  LocalEngine engine(std::move(*tokenizer));
  auto embedder = zq::ml::session_from_file(*environment, folder / "onnx" / "embed_tokens_q4.onnx");
  if (!embedder) return std::unexpected(embedder.error());
  engine.embedder = std::move(*embedder);
  auto decoder = zq::ml::session_from_file(*environment, folder / "onnx" / "decoder_model_merged_q4.onnx");
  if (!decoder) return std::unexpected(decoder.error());
  engine.decoder = std::move(*decoder);
  try {
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < engine.decoder->GetInputCount(); ++i) {
      // The name from the runtime is freed at the end of this statement, so it is copied into a
      // string.
      std::string name = engine.decoder->GetInputNameAllocated(i, alloc).get();
      engine.decoder_inputs.push_back(name);
      // decoder_inputs holds the names of all inputs, cache_inputs only the key/value ones, in the
      // decoder's order.
      if (!name.starts_with("past_key_values")) continue;
      const auto type = engine.decoder->GetInputTypeInfo(i);
      if (type.GetONNXType() != ONNX_TYPE_TENSOR) return std::unexpected(name + " is not a tensor");
      const auto info = type.GetTensorTypeAndShapeInfo();
      CacheInput c{name, info.GetShape(), info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16};
      // Dimensions the model leaves open come as -1 and cannot be used to make a tensor. Batch is
      // set to 1 and the past length to 0, so {-1, 4, -1, 256} becomes {1, 4, 0, 256}, a cache
      // with nothing in it.
      if (!c.dims.empty()) c.dims[0] = 1;
      if (c.dims.size() > 2) c.dims[2] = 0;
      engine.cache_inputs.push_back(std::move(c));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Stop tokens this tokenizer does not know are left out.
  for (const char* stop : {"<end_of_turn>", "<eos>"})
    if (auto id = engine.tokenizer.token_to_id(stop)) engine.stop_ids.push_back(static_cast<std::uint64_t>(*id));
  engine.folder = folder;
  // The engine shares ownership of the environment, from which the picture encoder's session is
  // made later on.
  engine.environment = std::move(environment);
  return engine;
}

// Runs `work` on the engine for `folder`, loading it first if needed. The lock is held until
// `work` returns, so generations run one after another. `work` must not call this function,
// unload_local_model or local_picture_encoder_loaded, because the mutex is not recursive.
Local<GenerationEnd> with_local_engine(const std::shared_ptr<Ort::Env>& environment, const std::filesystem::path& folder,
                                       const std::function<Local<GenerationEnd>(LocalEngine&)>& work) {
  Slot& s = slot();
  std::lock_guard guard(s.lock);
  if (!s.engine || !same_folder(s.engine->folder, folder)) {
    s.engine.reset();  // the old model's memory goes before the new one is read
    auto loaded = load_local_model(environment, folder);
    // After a failed load the slot is empty, so the next call tries again. Only loads that
    // succeeded are counted.
    if (!loaded) return std::unexpected(loaded.error());
    s.engine.emplace(std::move(*loaded));
    ++s.loads;
  }
  // The runtime reports errors by throwing; they become ordinary error strings here, and the
  // engine stays loaded.
  try {
    return work(*s.engine);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Waits for a running generation to end, since that holds the lock. The next call with a folder
// loads the model afresh.
void unload_local_model() {
  Slot& s = slot();
  std::lock_guard guard(s.lock);
  s.engine.reset();
}

std::uint64_t local_model_loads() { return slot().loads.load(); }

bool local_picture_encoder_loaded() {
  Slot& s = slot();
  std::lock_guard guard(s.lock);
  return s.engine && s.engine->picture_encoder;
}

namespace {

// The first step's embeddings with the picture features in place of the picture tokens.
Local<Ort::Value> merge_picture(LocalEngine& engine, const std::vector<std::int64_t>& ids, std::span<const float> features) {
  const auto token = engine.tokenizer.token_to_id("<image_soft_token>");
  if (!token) return std::unexpected(std::string("this model has no picture token"));
  // Positions of the picture tokens in ascending order: row j of the features belongs to
  // places[j].
  std::vector<std::size_t> places;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == *token) places.push_back(i);
  auto embedded = embed(engine, ids);
  if (!embedded) return std::unexpected(embedded.error());
  // Remembers the type of the embeddings, so that the merged tensor is stored in the same type as
  // the one it replaces.
  bool half = false;
  auto values = read_floats(*embedded, &half);
  if (!values) return std::unexpected(values.error());
  const auto shape = embedded->GetTensorTypeAndShapeInfo().GetShape();
  if (shape.empty()) return std::unexpected(std::string("no embedding"));
  const auto width = static_cast<std::size_t>(std::max<std::int64_t>(shape.back(), 0));
  // The copies below rely on this: one feature row of `width` numbers for each picture token, no
  // more and no fewer.
  if (places.size() != PICTURE_PLACES || features.size() != PICTURE_PLACES * width)
    return std::unexpected("the picture came out as " + std::to_string(features.size()) + " numbers for " +
                           std::to_string(places.size()) + " places of " + std::to_string(width));
  // Token i has its row at i * width. With a width of 4 and places[1] = 9, the features 4 to 7
  // overwrite the values 36 to 39.
  for (std::size_t j = 0; j < places.size(); ++j)
    std::copy(features.begin() + j * width, features.begin() + (j + 1) * width, values->begin() + places[j] * width);
  return float_tensor(*values, shape, half);
}

}  // namespace

// Feeds the whole prompt in the first step and one token in each later one, as the cache carries
// what came before. Ends as Complete on a stop token or endless repetition, as Truncated after
// max_new_tokens and as Cancelled on request. Text already handed to `sink` is not taken back,
// whatever the end.
Local<GenerationEnd> generation_loop(LocalEngine& engine, std::span<const PromptPiece> prompt,
                                     std::optional<std::span<const float>> picture_features, std::size_t max_new_tokens,
                                     const CancelFlag& cancel, const TextSink& sink) {
  auto prompt_ids = encode_prompt(engine, prompt);
  if (!prompt_ids) return std::unexpected(prompt_ids.error());
  std::vector<std::int64_t> feed = std::move(*prompt_ids);
  // The first step's embeddings when there is a picture. Without one it stays empty and the ids in
  // `feed` are embedded instead.
  std::optional<Ort::Value> pending;
  if (picture_features) {
    auto merged = merge_picture(engine, feed, *picture_features);
    if (!merged) return std::unexpected(merged.error());
    pending.emplace(std::move(*merged));
  }
  std::vector<Ort::Value> cache;
  cache.reserve(engine.cache_inputs.size());
  for (const CacheInput& c : engine.cache_inputs) cache.push_back(float_tensor({}, c.dims, c.half));
  // The runtime refuses inputs that the model does not declare, so the optional ones are passed
  // only if they are among the decoder's inputs.
  const auto declared = [&](std::string_view name) {
    return std::find(engine.decoder_inputs.begin(), engine.decoder_inputs.end(), name) != engine.decoder_inputs.end();
  };
  const bool with_mask = declared("attention_mask"), with_keep = declared("num_logits_to_keep"),
             with_positions = declared("position_ids");
  // An input "past_key_values.0.key" has its counterpart in the output "present.0.key". Output 0
  // is the scores, so the new value of cache[k] is output k + 1. output_names points into these
  // strings, which must not change from here on.
  std::vector<std::string> present_names;
  for (const CacheInput& c : engine.cache_inputs) present_names.push_back(replace_all(c.name, "past_key_values", "present"));
  std::vector<const char*> output_names{"logits"};
  for (const auto& n : present_names) output_names.push_back(n.c_str());

  // The number of tokens the cache already covers.
  std::int64_t past = 0;
  std::vector<std::int64_t> generated;
  std::size_t sent = 0;
  for (std::size_t step = 0;; ++step) {
    // Checked before a step, so a limit of 0 runs nothing. Cancelling takes effect between steps;
    // a step that has begun runs to its end.
    if (step >= max_new_tokens) return GenerationEnd::Truncated;
    if (cancel.load()) return GenerationEnd::Cancelled;
    const auto n = static_cast<std::int64_t>(feed.size());
    std::vector<const char*> names;
    std::vector<Ort::Value> inputs;
    names.push_back("inputs_embeds");
    if (pending) {
      inputs.push_back(std::move(*pending));
      pending.reset();
    } else {
      auto embedded = embed(engine, feed);
      if (!embedded) return std::unexpected(embedded.error());
      inputs.push_back(std::move(*embedded));
    }
    // The mask covers the past as well as the new tokens, while positions are given for the new
    // ones only. After a prompt of 10 tokens the first step has 10 ones and positions 0 to 9, the
    // second 11 ones and position 10.
    if (with_mask) {
      names.push_back("attention_mask");
      inputs.push_back(int_tensor(std::vector<std::int64_t>(static_cast<std::size_t>(past + n), 1), {1, past + n}));
    }
    if (with_keep) {
      names.push_back("num_logits_to_keep");
      // A scalar 1: scores are wanted for the last position only, which spares the others during
      // the prompt step.
      inputs.push_back(int_tensor({1}, {}));
    }
    if (with_positions) {
      std::vector<std::int64_t> positions(static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) positions[static_cast<std::size_t>(i)] = past + i;
      names.push_back("position_ids");
      inputs.push_back(int_tensor(std::move(positions), {1, n}));
    }
    // The cache is moved into the inputs and stays hollow until the outputs refill it after the
    // run. Names and inputs are pushed in pairs, as Run matches them by index.
    for (std::size_t k = 0; k < engine.cache_inputs.size(); ++k) {
      names.push_back(engine.cache_inputs[k].name.c_str());
      inputs.push_back(std::move(cache[k]));
    }
    auto outputs = engine.decoder->Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(),
                                       output_names.data(), output_names.size());
    auto scores = read_floats(outputs[0]);
    if (!scores) return std::unexpected(scores.error());
    const auto shape = outputs[0].GetTensorTypeAndShapeInfo().GetShape();
    if (shape.empty()) return std::unexpected(std::string("empty scores"));
    const auto vocab = static_cast<std::size_t>(std::max<std::int64_t>(shape.back(), 0));
    // Only the last row of scores predicts the next token. A model that returns all positions is
    // handled as well: 3 positions of 5 scores make 15 numbers, and the row starts at 10.
    const std::size_t from = scores->size() >= vocab ? scores->size() - vocab : 0;
    float best = std::numeric_limits<float>::lowest();
    std::size_t chosen = 0;
    // Plain greedy choice without randomness; on a tie the lowest id wins, because only a greater
    // score replaces the best.
    for (std::size_t i = 0; from + i < scores->size(); ++i)
      if ((*scores)[from + i] > best) {
        best = (*scores)[from + i];
        chosen = i;
      }
    for (std::size_t k = 0; k < engine.cache_inputs.size(); ++k) {
      if (!outputs[k + 1]) return std::unexpected("no " + present_names[k]);
      cache[k] = std::move(outputs[k + 1]);
    }
    // Tested before the token is recorded, so a stop token never reaches the text.
    if (std::find(engine.stop_ids.begin(), engine.stop_ids.end(), chosen) != engine.stop_ids.end())
      return GenerationEnd::Complete;
    generated.push_back(static_cast<std::int64_t>(chosen));
    // The whole list is decoded anew each time, because the bytes of one character can be spread
    // over several tokens and do not decode one by one.
    auto text = engine.tokenizer.decode(generated, true);
    if (!text) return std::unexpected(text.error());
    const std::size_t len = text->size();
    // EF BF BD is U+FFFD, which stands at the end while a character is still incomplete. Text is
    // held back until later tokens complete it, and then everything from `sent` on goes out at
    // once. The boundary test keeps a cut from falling inside a character.
    if (!(len >= 3 && text->ends_with("\xEF\xBF\xBD")) && len > sent && (sent == 0 || is_boundary(*text, sent))) {
      sink(std::string_view(*text).substr(sent));
      sent = len;
    }
    if (repeats_three_times(generated)) return GenerationEnd::Complete;
    // The tokens just fed are now in the cache, so the next step gets only the chosen one.
    past += n;
    feed.assign(1, static_cast<std::int64_t>(chosen));
  }
}

Local<GenerationEnd> generate_text(const std::shared_ptr<Ort::Env>& environment, const std::filesystem::path& folder,
                                   const TextRequest& request) {
  return with_local_engine(environment, folder, [&](LocalEngine& engine) {
    // The prompt ends with an opened model turn, so what the model writes next is its answer.
    const PromptPiece prompt[] = {{"<bos><start_of_turn>user\n", true},
                                  {request.prompt, false},
                                  {"<end_of_turn>\n<start_of_turn>model\n", true}};
    return generation_loop(engine, prompt, std::nullopt, request.max_new_tokens, request.cancel, request.sink);
  });
}

// Stretches the picture to a square of PICTURE_SIDE without keeping its proportions, and returns
// it plane by plane, first all red, then green, then blue, with values from -1 to 1.
std::vector<float> picture_pixels(const Picture& picture) {
  constexpr std::size_t S = PICTURE_SIDE;
  std::vector<float> out(PICTURE_VALUES, 0.0f);
  const std::size_t w = picture.width, h = picture.height;
  // A picture without size or with too few bytes gives all zeros, which is mid-grey, and keeps the
  // loops below from reading past the data.
  if (w == 0 || h == 0 || picture.rgb.size() < w * h * 3) return out;
  // Separable triangle filter: each output sample averages its source window, widened in
  // proportion when shrinking.
  struct Tap {
    // weights[k] applies to the source sample first + k; the weights of one tap add up to 1.
    std::size_t first;
    std::vector<float> weights;
  };
  auto taps = [](std::size_t src, std::size_t dst) {
    std::vector<Tap> out(dst);
    const double ratio = static_cast<double>(src) / static_cast<double>(dst);
    // The filter never gets narrower than one source sample. Going from 8 samples to 4, ratio and
    // scale are 2, and output 0 has its centre at 1.0. Samples 0, 1 and 2 weigh 0.75, 0.75 and
    // 0.25, which divided by their sum of 1.75 is about 0.43, 0.43 and 0.14.
    const double scale = std::max(ratio, 1.0);
    for (std::size_t x = 0; x < dst; ++x) {
      const double centre = (static_cast<double>(x) + 0.5) * ratio;
      const auto lo = static_cast<std::int64_t>(std::floor(centre - scale));
      const auto hi = static_cast<std::int64_t>(std::ceil(centre + scale));
      const std::size_t first = static_cast<std::size_t>(std::clamp<std::int64_t>(lo, 0, static_cast<std::int64_t>(src) - 1));
      // One past the last sample, hence clamped to src and not src - 1.
      const std::size_t last = static_cast<std::size_t>(std::clamp<std::int64_t>(hi, 0, static_cast<std::int64_t>(src)));
      Tap t{first, {}};
      double sum = 0;
      for (std::size_t i = first; i < last; ++i) {
        const double d = std::abs((static_cast<double>(i) + 0.5 - centre) / scale);
        const double wgt = d < 1.0 ? 1.0 - d : 0.0;
        t.weights.push_back(static_cast<float>(wgt));
        sum += wgt;
      }
      // If no sample got any weight, the one at the centre is taken alone instead of dividing by
      // zero.
      if (sum <= 0) {
        t.weights.assign(1, 1.0f);
        t.first = std::min(static_cast<std::size_t>(centre), src - 1);
      } else {
        // At the borders part of the window is cut off; dividing by the sum keeps the edges from
        // getting darker.
        for (auto& v : t.weights) v = static_cast<float>(v / sum);
      }
      out[x] = std::move(t);
    }
    return out;
  };
  // Width first, then height: two passes with short sums in place of one over a whole area per
  // pixel.
  const auto across = taps(w, S), down = taps(h, S);
  std::vector<float> rows(h * S * 3);  // horizontally resized rows
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < S; ++x)
      for (std::size_t c = 0; c < 3; ++c) {
        float v = 0;
        const Tap& t = across[x];
        for (std::size_t k = 0; k < t.weights.size(); ++k) v += t.weights[k] * picture.rgb[(y * w + t.first + k) * 3 + c];
        rows[(y * S + x) * 3 + c] = v;
      }
  const std::size_t plane = S * S;
  for (std::size_t y = 0; y < S; ++y)
    for (std::size_t x = 0; x < S; ++x)
      for (std::size_t c = 0; c < 3; ++c) {
        float v = 0;
        const Tap& t = down[y];
        for (std::size_t k = 0; k < t.weights.size(); ++k) v += t.weights[k] * rows[((t.first + k) * S + x) * 3 + c];
        // Rounded to whole byte values before scaling, so 0 becomes -1 and 255 becomes 1.
        const float byte = std::clamp(std::round(v), 0.0f, 255.0f);
        out[c * plane + y * S + x] = byte / 127.5f - 1.0f;
      }
  return out;
}

// Encodes the picture, builds the prompt around its places and generates into `out`, which is
// appended to and not cleared. It may change engine.picture_encoder, so it has to run inside
// with_local_engine. After a cancel or an error in the loop, `out` holds what had been produced by
// then.
Local<GenerationEnd> picture_generation(LocalEngine& engine, std::span<const float> pixels, std::string_view prompt,
                                        std::size_t max_new_tokens, const CancelFlag& cancel, std::string& out,
                                        std::string_view block_extra) {
  // float_tensor copies without a check of its own, so a wrong size has to be caught here.
  if (pixels.size() != PICTURE_VALUES) return std::unexpected(std::string("the picture is not the size the model takes"));
  // The encoder is loaded for the first picture and then kept with the engine; text requests never
  // pay for it. If loading fails, the next picture tries again.
  if (!engine.picture_encoder) {
    auto made = zq::ml::session_from_file(*engine.environment, engine.folder / "onnx" / "vision_encoder_q4f16.onnx");
    if (!made) return std::unexpected(made.error());
    engine.picture_encoder = std::move(*made);
  }
  Ort::Session& encoder = *engine.picture_encoder;
  Ort::AllocatorWithDefaultOptions alloc;
  const auto in_name = encoder.GetInputNameAllocated(0, alloc);
  // The encoder may take 16-bit or 32-bit floats, so its declared input type decides how the
  // pixels are stored.
  const bool half = encoder.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetElementType() ==
                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
  // Batch, channels, height, width: the plane order in which picture_pixels writes.
  const std::vector<std::int64_t> shape{1, 3, static_cast<std::int64_t>(PICTURE_SIDE), static_cast<std::int64_t>(PICTURE_SIDE)};
  Ort::Value input = float_tensor(pixels, shape, half);
  if (encoder.GetOutputCount() == 0) return std::unexpected(std::string("the picture was not read"));
  const auto out_name = encoder.GetOutputNameAllocated(0, alloc);
  const char* in = in_name.get();
  const char* on = out_name.get();
  auto outputs = encoder.Run(Ort::RunOptions{nullptr}, &in, &input, 1, &on, 1);
  if (outputs.empty()) return std::unexpected(std::string("the picture was not read"));
  auto features = read_floats(outputs[0]);
  if (!features) return std::unexpected(features.error());
  // One placeholder for each feature row; merge_picture refuses any other number.
  std::string block = "\n\n<start_of_image>";
  for (std::size_t i = 0; i < PICTURE_PLACES; ++i) block += "<image_soft_token>";
  block += "<end_of_image>\n\n";
  // Becomes part of a control piece, so unlike `prompt` it is encoded with markers in mind and
  // should not carry text from a page.
  block += block_extra;
  const PromptPiece full[] = {{"<bos><start_of_turn>user\n", true},
                              {block, true},
                              {prompt, false},
                              {"<end_of_turn>\n<start_of_turn>model\n", true}};
  const TextSink sink = [&out](std::string_view piece) { out.append(piece); };
  return generation_loop(engine, full, std::span<const float>(*features), max_new_tokens, cancel, sink);
}

Local<GenerationEnd> read_page_picture(const std::shared_ptr<Ort::Env>& environment, const std::filesystem::path& folder,
                                       const PageRequest& request) {
  return with_local_engine(environment, folder, [&](LocalEngine& engine) {
    // Done while the lock is held, so the resizing also waits for a generation already running.
    const auto pixels = picture_pixels(request.picture);
    return picture_generation(engine, pixels, request.with_print ? PAGE_PROMPT_WITH_PRINT : PAGE_PROMPT_HANDWRITING,
                              PAGE_NEW_TOKENS, request.cancel, request.out);
  });
}

Local<GenerationEnd> ask_about_picture(const std::shared_ptr<Ort::Env>& environment, const std::filesystem::path& folder,
                                       const PictureQuestion& request) {
  // The same path as read_page_picture, with the caller's own question and a separate limit on new
  // tokens.
  return with_local_engine(environment, folder, [&](LocalEngine& engine) {
    const auto pixels = picture_pixels(request.picture);
    return picture_generation(engine, pixels, request.prompt, PICTURE_QUESTION_NEW_TOKENS, request.cancel, request.out);
  });
}

}  // namespace zq::ai
