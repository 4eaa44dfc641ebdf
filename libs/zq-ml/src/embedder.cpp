// The E5 embedder on ONNX Runtime: tokenise with the model's tokenizer.json (special tokens,
// truncation to 512 or the files' smaller model_max_length, padding to the longest text of the
// batch), run the model, take its embedding output, mean-pool it over the real tokens and bring
// every row to unit length. The failure texts of the model's shape are the program's own; the
// others are ONNX Runtime's or the tokenizer's.
#include "zq/ml/embedder.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "zq/ml/tokenizer.h"
#include "zq/base/json.h"

namespace zq::ml {

namespace fs = std::filesystem;

// Turns texts into unit-length vectors with a multilingual E5 model. Loading goes from a search
// folder to a snapshot folder, then to a tokenizer and a session, and an Embedder exists only once
// all of these have succeeded. Passages and queries get their own prefix and then share one path,
// which cuts the texts into batches and runs them in order. One mutex is held for a whole
// embedding call, so calls on the same Embedder run one after another. Failures travel as text in
// std::expected, and exceptions from the session calls are turned into such texts.
std::string_view variant_name(EmbedVariant v) {
  return v == EmbedVariant::E5Base ? "multilingual-e5-base" : "multilingual-e5-small";
}

namespace {

// Cuts ASCII whitespace off both ends, so that a trailing newline in refs/main does not become
// part of a folder name.
std::string trimmed(std::string s) {
  const auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  // An all-blank text is already empty here, so b stays 0 and substr gives an empty string, which
  // find_snapshot skips.
  std::size_t b = 0;
  while (b < s.size() && ws(s[b])) ++b;
  return s.substr(b);
}

// Writes a shape for failure texts: {2, 7, 384} becomes "[2, 7, 384]" and an empty shape "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// A token written in tokenizer_config.json: a text, or an object with "content".
std::optional<std::string> config_token(const nlohmann::json& cfg, const char* key) {
  // The key must be known to exist before cfg[key] below: on a const json object, operator[] with
  // a missing key is undefined behaviour. cfg is null when the file is absent or broken.
  if (!cfg.is_object() || !cfg.contains(key)) return std::nullopt;
  const auto& v = cfg[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("content") && v["content"].is_string()) return v["content"].get<std::string>();
  return std::nullopt;
}

}  // namespace

// Looks for folders named like models--account--multilingual-e5-small and follows refs/main to the
// snapshot. The result may lack the model's files when no candidate has them; load_files then
// fails on the file it cannot read.
std::expected<fs::path, std::string> find_snapshot(const fs::path& search_folder, EmbedVariant variant) {
  const std::string suffix = "--" + std::string(variant_name(variant));
  std::vector<fs::path> repos;
  std::error_code ec;
  // The error_code overloads keep an unreadable folder from throwing. An error ends the loop just
  // as the last entry does, so ec must be tested afterwards to tell the two apart.
  for (fs::directory_iterator it(search_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_text(it->path().filename());
    if (name.starts_with("models--") && name.ends_with(suffix) && it->is_directory()) repos.push_back(it->path());
  }
  if (ec) return std::unexpected("cannot read " + path_text(search_folder) + ": " + ec.message());
  // Directory order is unspecified; sorting makes the choice among several matching repositories
  // repeatable.
  std::sort(repos.begin(), repos.end());
  // A repository whose current revision holds the model's files wins over one that does not
  // (a shared hub cache may keep a broken copy under another account).
  std::optional<fs::path> first;
  for (const auto& repo : repos) {
    auto rev = read_file(repo / "refs" / "main");
    if (!rev) continue;
    const std::string name = trimmed(*rev);
    // The revision must be a single folder name. A slash or ".." would lead out of snapshots, and
    // an empty name or "." would mean the snapshots folder itself.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    const fs::path snap = repo / "snapshots" / name;
    // An error while checking counts as a missing file, and ec is not looked at again.
    if (fs::is_regular_file(snap / "tokenizer.json", ec) && fs::is_regular_file(snap / "onnx" / "model.onnx", ec))
      return snap;
    if (!first) first = snap;
  }
  if (first) return *first;
  return std::unexpected("no model files of " + std::string(variant_name(variant)) + " in " + path_text(search_folder));
}

// What a loaded Embedder works with. load_files fills it completely before the constructor takes
// it, so run_batch uses tokenizer and session without testing them.
struct Embedder::Impl {
  EmbedVariant variant = EmbedVariant::E5Small;
  // Declared before session, so it is destroyed after it: a session must not outlive its
  // environment. Shared, because the caller may pass in an environment used elsewhere.
  std::shared_ptr<Ort::Env> env;
  std::unique_ptr<Ort::Session> session;
  std::optional<Tokenizer> tokenizer;
  // This flag and the next record which optional inputs the model declares; run_batch feeds only
  // those.
  bool wants_type_ids = false;
  bool wants_mask = false;
  std::vector<std::string> output_names;
  std::mutex lock;

  // Embeds one non-empty batch and returns one vector per text in the same order. The caller holds
  // the lock and catches what ONNX Runtime throws.
  std::expected<std::vector<Vector>, std::string> run_batch(const std::vector<std::string>& texts) {
    auto encoded = tokenizer->encode_batch(texts, true);
    if (!encoded) return std::unexpected("Failed to encode the batch: " + encoded.error());
    const std::size_t rows = encoded->size();
    // Padding gives every row of the batch the same length, so the first row tells the width of
    // all.
    const std::size_t cols = rows ? (*encoded)[0].ids.size() : 0;
    std::vector<std::int64_t> ids, mask, types;
    ids.reserve(rows * cols);
    mask.reserve(rows * cols);
    types.reserve(rows * cols);
    // Flattens the rows one after another: token k of text r lands at r * cols + k, the index the
    // pooling uses again on mask.
    for (const auto& e : *encoded) {
      ids.insert(ids.end(), e.ids.begin(), e.ids.end());
      mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
      types.insert(types.end(), e.type_ids.begin(), e.type_ids.end());
    }
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputs;
    std::vector<const char*> input_names;
    // CreateTensor wraps the vector's memory without copying it, so ids, mask and types must stay
    // alive and unresized until Run returns.
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, ids.data(), ids.size(), shape.data(), shape.size()));
    input_names.push_back("input_ids");
    // ONNX Runtime refuses an input name the model does not have, hence the test before each
    // optional input.
    if (wants_mask) {
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, mask.data(), mask.size(), shape.data(), shape.size()));
      input_names.push_back("attention_mask");
    }
    if (wants_type_ids) {
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(mem, types.data(), types.size(), shape.data(), shape.size()));
      input_names.push_back("token_type_ids");
    }
    std::vector<const char*> names;
    // The pointers refer to strings in output_names. Outputs come back in this order, so one index
    // serves both lists.
    for (const auto& n : output_names) names.push_back(n.c_str());
    auto outputs = session->Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(), names.data(),
                                names.size());

    // The embedding output: the only one, else the first of the known names.
    std::size_t chosen = output_names.size();
    if (output_names.size() == 1) {
      chosen = 0;
    } else {
      // Preference follows this list, not the model's order: with outputs last_hidden_state,
      // text_embeds the choice is index 1.
      for (const char* want : {"text_embeds", "last_hidden_state", "sentence_embedding"}) {
        auto it = std::find(output_names.begin(), output_names.end(), want);
        if (it != output_names.end()) {
          chosen = static_cast<std::size_t>(it - output_names.begin());
          break;
        }
      }
    }
    if (chosen == output_names.size()) {
      std::string have;
      for (const auto& n : output_names) have += (have.empty() ? "" : ", ") + n;
      return std::unexpected("the model has none of the outputs text_embeds, last_hidden_state, sentence_embedding (it has " +
                             have + ")");
    }
    const Ort::Value& out = outputs[chosen];
    auto info = out.GetTensorTypeAndShapeInfo();
    // GetTensorData<float> does no conversion, so the element type has to be checked before the
    // data is read.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return std::unexpected("the model's output " + output_names[chosen] + " is not a float tensor");
    const auto dims = info.GetShape();
    const float* data = out.GetTensorData<float>();

    std::vector<std::int64_t> pooled_shape;
    std::vector<float> pooled;
    // Two dimensions mean the model has already pooled; the values are taken as they are.
    if (dims.size() == 2) {
      pooled_shape = dims;
      pooled.assign(data, data + info.GetElementCount());
    } else if (dims.size() == 3) {
      // Three dimensions are read as texts, tokens and width.
      const auto n = static_cast<std::size_t>(dims[0]), t = static_cast<std::size_t>(dims[1]),
                 d = static_cast<std::size_t>(dims[2]);
      pooled_shape = {dims[0], dims[2]};
      // The mask is indexed with cols and the data with t, so the two must agree before pooling.
      if (n == rows && t != cols)
        return std::unexpected("the model's output has shape " + shape_text(dims) + " for " + std::to_string(cols) +
                               " tokens");
      // With another row count pooled stays empty, and the row check below returns before anything
      // reads it.
      if (n == rows) {
        pooled.assign(n * d, 0.0f);
        for (std::size_t r = 0; r < n; ++r) {
          std::size_t count = 0;
          for (std::size_t k = 0; k < t; ++k) {
            // Padding positions carry mask 0 and must not pull the mean, or a text's vector would
            // depend on the other texts in its batch.
            if (mask[r * cols + k] != 1) continue;
            ++count;
            // Flat offset of one token's vector: r = 1, k = 2, t = 4, d = 3 gives (4 + 2) * 3 =
            // 18.
            const float* row = data + (r * t + k) * d;
            for (std::size_t c = 0; c < d; ++c) pooled[r * d + c] += row[c];
          }
          // A row without real tokens divides by 1 and stays zero instead of becoming NaN.
          const float div = static_cast<float>(std::max<std::size_t>(count, 1));
          for (std::size_t c = 0; c < d; ++c) pooled[r * d + c] /= div;
        }
      }
    } else {
      return std::unexpected("the model's output has shape " + shape_text(dims) + ", not 2 or 3 dimensions");
    }
    if (pooled_shape[0] != static_cast<std::int64_t>(rows))
      return std::unexpected("Expected one embedding row per text, got shape " + shape_text(pooled_shape) + " for " +
                             std::to_string(rows) + " texts");
    const auto d = static_cast<std::size_t>(pooled_shape[1]);
    std::vector<Vector> vectors(rows, Vector(d));
    for (std::size_t r = 0; r < rows; ++r) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < d; ++c) sum += pooled[r * d + c] * pooled[r * d + c];
      // The tiny addend keeps an all-zero row from dividing by zero. For (3, 4) the sum is 25, the
      // norm 5 and the result (0.6, 0.8).
      const float norm = std::sqrt(sum) + 1e-12f;
      for (std::size_t c = 0; c < d; ++c) vectors[r][c] = pooled[r * d + c] / norm;
    }
    return vectors;
  }
};

Embedder::Embedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Embedder::~Embedder() = default;

std::expected<std::unique_ptr<Embedder>, std::string> Embedder::load(const fs::path& search_folder, EmbedVariant variant,
                                                                      std::shared_ptr<Ort::Env> env) {
  auto snapshot = find_snapshot(search_folder, variant);
  if (!snapshot) return std::unexpected(snapshot.error());
  return load_files(*snapshot, variant, std::move(env));
}

// Loads from a folder holding tokenizer.json and onnx/model.onnx. env may be null; the embedder
// then makes its own.
std::expected<std::unique_ptr<Embedder>, std::string> Embedder::load_files(const fs::path& folder, EmbedVariant variant,
                                                                           std::shared_ptr<Ort::Env> env) {
  auto impl = std::make_unique<Impl>();
  impl->variant = variant;
  auto tok = Tokenizer::from_file(folder / "tokenizer.json");
  if (!tok) return std::unexpected(tok.error());

  std::size_t max_len = MAX_TOKENS;
  nlohmann::json cfg;
  if (auto text = read_file(folder / "tokenizer_config.json")) {
    // The tokenizer_config is optional; a broken one is as if absent.
    cfg = zq::parse_bounded<nlohmann::json>(*text).value_or(nullptr);
    if (cfg.is_object() && cfg.contains("model_max_length") && cfg["model_max_length"].is_number()) {
      // Read as double because hub configs may hold huge numbers such as 1e30 for "no limit". The
      // range test comes before the cast, so 1e30 leaves max_len alone and 256 lowers it.
      const double m = cfg["model_max_length"].get<double>();
      if (m >= 1 && m < static_cast<double>(max_len)) max_len = static_cast<std::size_t>(m);
    }
  }
  tok->set_truncation(Truncation{max_len});
  Padding pad = tok->padding().value_or(Padding{});
  // The config's pad token wins if the vocabulary knows it. Without one, padding from
  // tokenizer.json keeps its id, and only when that is missing too is "<pad>" looked up, with 0 as
  // the last resort.
  if (auto name = config_token(cfg, "pad_token")) {
    if (auto id = tok->token_to_id(*name)) pad.pad_id = *id;
  } else if (!tok->padding()) {
    pad.pad_id = tok->token_to_id("<pad>").value_or(0);
  }
  // A fixed length would override padding to the longest text of the batch.
  pad.fixed.reset();
  tok->set_padding(pad);
  impl->tokenizer = std::move(*tok);

  // Comes before the first Ort object is made, so a runtime that fails to load ends here with its
  // own message.
  if (auto loaded = load_runtime(); !loaded) return std::unexpected(loaded.error());
  try {
    if (!env) env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_FATAL, "zarni-embedder");
    impl->env = env;
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    const fs::path model = folder / "onnx" / "model.onnx";
    auto session = open_session(*env, model, options);
    if (!session) return std::unexpected(session.error());
    impl->session = std::move(*session);
    Ort::AllocatorWithDefaultOptions alloc;
    bool has_ids = false;
    for (std::size_t i = 0; i < impl->session->GetInputCount(); ++i) {
      // The returned name is an owning pointer freed at the end of this statement, so it is copied
      // into a string at once.
      const std::string name = impl->session->GetInputNameAllocated(i, alloc).get();
      has_ids = has_ids || name == "input_ids";
      impl->wants_mask = impl->wants_mask || name == "attention_mask";
      impl->wants_type_ids = impl->wants_type_ids || name == "token_type_ids";
    }
    if (!has_ids) return std::unexpected(std::string("the model has no input input_ids"));
    for (std::size_t i = 0; i < impl->session->GetOutputCount(); ++i)
      impl->output_names.push_back(impl->session->GetOutputNameAllocated(i, alloc).get());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::unique_ptr<Embedder>(new Embedder(std::move(impl)));
}

std::string_view Embedder::model_name() const { return variant_name(impl_->variant); }

// Returns one vector per text in input order, or the first failure and no vectors at all. An empty
// list gives an empty result without running the model.
std::expected<std::vector<Vector>, std::string> Embedder::embed(const std::vector<std::string>& texts) {
  std::lock_guard guard(impl_->lock);
  std::vector<Vector> out;
  out.reserve(texts.size());
  // If BATCH were 32, 70 texts would run as 0 to 32, 32 to 64 and 64 to 70; std::min cuts the last
  // range.
  for (std::size_t at = 0; at < texts.size(); at += BATCH) {
    const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                         texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), at + BATCH)));
    std::expected<std::vector<Vector>, std::string> vectors;
    try {
      vectors = impl_->run_batch(batch);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    if (!vectors) return std::unexpected(vectors.error());
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

// E5 models are trained with "passage: " before stored texts and "query: " before searches;
// vectors made without the matching prefix compare less well.
std::expected<std::vector<Vector>, std::string> Embedder::embed_passages(const std::vector<std::string>& texts) {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const auto& t : texts) prefixed.push_back("passage: " + t);
  return embed(prefixed);
}

std::expected<Vector, std::string> Embedder::embed_query(std::string_view text) {
  auto v = embed({"query: " + std::string(text)});
  if (!v) return std::unexpected(v.error());
  // back() on an empty vector is undefined, so this is tested first.
  if (v->empty()) return std::unexpected(std::string("the model returned nothing"));
  return std::move(v->back());
}

}  // namespace zq::ml
