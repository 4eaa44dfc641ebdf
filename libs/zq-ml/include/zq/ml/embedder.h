// The text embedder of the search by meaning: the multilingual E5 model run with ONNX Runtime from
// its files (tokenizer.json and onnx/model.onnx, in the model hub's cache layout). Passages are
// embedded as "passage: " + text and queries as "query: " + text; every vector answered has unit
// length (a zero row stays zero). One embedding runs at a time (the embedder's own lock); a failure
// leaves the embedder usable for the next call.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zq/ml/runtime.h"

namespace zq::ml {

using Vector = std::vector<float>;

enum class EmbedVariant : std::uint8_t { E5Small = 0, E5Base = 1 };

// "multilingual-e5-small" or "multilingual-e5-base": the name stored with every vector.
std::string_view variant_name(EmbedVariant v);

// The snapshot folder of the variant's repository inside a search model folder laid out as the
// hub's cache ("models--ACCOUNT--NAME/refs/main" naming "snapshots/REVISION"), or a failure text.
std::expected<std::filesystem::path, std::string> find_snapshot(const std::filesystem::path& search_folder,
                                                                EmbedVariant variant);

// A text embedder on ONNX Runtime. Safe to call from several threads at once.
class Embedder final {
 public:
  static constexpr std::size_t MAX_TOKENS = 512;
  static constexpr std::size_t BATCH = 256;

  // From the search model folder (hub cache layout). `env` is the shared runtime environment, or
  // null to let the embedder make its own.
  static std::expected<std::unique_ptr<Embedder>, std::string> load(const std::filesystem::path& search_folder,
                                                                     EmbedVariant variant,
                                                                     std::shared_ptr<Ort::Env> env);
  // From one folder holding the model's files directly (a snapshot).
  static std::expected<std::unique_ptr<Embedder>, std::string> load_files(const std::filesystem::path& folder,
                                                                          EmbedVariant variant,
                                                                          std::shared_ptr<Ort::Env> env);
  ~Embedder();

  std::string_view model_name() const;
  std::expected<std::vector<Vector>, std::string> embed_passages(const std::vector<std::string>& texts);
  std::expected<Vector, std::string> embed_query(std::string_view text);
  // Texts already prefixed: one vector per text, in order, in model runs of at most BATCH texts.
  std::expected<std::vector<Vector>, std::string> embed(const std::vector<std::string>& texts);

 private:
  struct Impl;
  explicit Embedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::ml
