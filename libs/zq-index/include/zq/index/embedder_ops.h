// EmbedderOps: the three operations through which the search index uses a text embedder.
// The index never sees the model runtime: it stores vectors under `model_name()` and asks for
// passage vectors (indexing) and query vectors (searches). Implementations must allow calls from
// several threads at once (the indexing thread and the search commands share one embedder).
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

using Vector = std::vector<float>;

class EmbedderOps {
 public:
  virtual ~EmbedderOps() = default;
  // The name stored with every vector ("multilingual-e5-small"); vectors of other names are dropped.
  virtual std::string_view model_name() const = 0;
  // One vector per text, in order; each text is embedded as "passage: " + text.
  virtual std::expected<std::vector<Vector>, std::string> embed_passages(const std::vector<std::string>& texts) = 0;
  // One vector for "query: " + text.
  virtual std::expected<Vector, std::string> embed_query(std::string_view text) = 0;
};

// Any embedder with the same three operations (the ONNX text embedder, a test's stand-in), seen
// through this interface without the index knowing its type.
template <class E>
class EmbedderFor final : public EmbedderOps {
 public:
  explicit EmbedderFor(std::shared_ptr<E> e) : e_(std::move(e)) {}
  std::string_view model_name() const override { return e_->model_name(); }
  std::expected<std::vector<Vector>, std::string> embed_passages(const std::vector<std::string>& texts) override {
    return e_->embed_passages(texts);
  }
  std::expected<Vector, std::string> embed_query(std::string_view text) override { return e_->embed_query(text); }
  E& inner() { return *e_; }

 private:
  std::shared_ptr<E> e_;
};

}  // namespace zq
