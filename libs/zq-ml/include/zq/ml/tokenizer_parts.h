// The five kinds of parts of a tokenizer.json pipeline, as interfaces, and their factories.
// A part is built once from its JSON object and then only read: every method is const and safe to
// call from several threads. Texts are UTF-8 and already valid when they reach a part.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/ml/tokenizer.h"

namespace zq::ml {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

// Turns the pieces of one segment into finer pieces; `first` tells whether the segment starts the text.
class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void split(std::vector<std::string>& pieces, bool first) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenised piece.
  virtual void tokenize(std::string_view piece, std::vector<std::int64_t>& ids) const = 0;
  virtual std::optional<std::int64_t> token_to_id(std::string_view token) const = 0;
  // The vocabulary text of an id, or none outside the vocabulary.
  virtual std::optional<std::string_view> id_to_token(std::int64_t id) const = 0;
};

// Turns the token texts of a list of ids, in order, back into text pieces (joined by the caller).
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode(std::vector<std::string>& tokens) const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many tokens `process` adds with special tokens on.
  virtual std::size_t added_tokens(bool pair) const = 0;
  virtual Encoding process(Encoding a, const Encoding* b, bool add_special) const = 0;
};

using JsonValue = nlohmann::json;

// Each answers the part for a JSON object of the file, or a text naming what is not understood.
// A null value is no part (nullptr).
std::expected<std::unique_ptr<Normalizer>, std::string> make_normalizer(const JsonValue& j);
std::expected<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(const JsonValue& j);
std::expected<std::unique_ptr<Model>, std::string> make_model(const JsonValue& j);
std::expected<std::unique_ptr<PostProcessor>, std::string> make_post_processor(const JsonValue& j);
std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(const JsonValue& j);
// The model classes behind make_model.
std::expected<std::unique_ptr<Model>, std::string> make_bpe_model(const JsonValue& j);

}  // namespace zq::ml
