// A reader and runner of the model hub's tokenizer.json files: text in, token ids out.
// The pipeline is the file's own: added tokens are cut out of the raw text first, every other
// segment is normalised, pre-tokenised and split by the model, then the post-processor adds the
// special tokens; truncation and padding follow the file or the caller's settings.
// Supported kinds: normalisers Sequence, Precompiled, Replace, Prepend, NFC/NFD/NFKC/NFKD, Strip;
// pre-tokenisers Sequence, Metaspace, Split, WhitespaceSplit; the models Unigram (Viterbi, fused
// unknowns, byte fallback) and BPE (ranked merges, byte fallback); post-processors
// TemplateProcessing and Sequence of those; decoders Replace, ByteFallback, Fuse, Strip, Sequence.
// Each kind is one class behind the interfaces of tokenizer_parts.h, so other kinds are added as
// classes and one line in the factory, without touching the pipeline.
// Invariants: no offsets are tracked (the program needs ids only); invalid UTF-8 input is read as
// U+FFFD, never a crash; encoding never mutates the tokenizer, so one tokenizer serves many threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq::ml {

struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;  // 1 for a real token, 0 for padding
};

// Keeps the first tokens of a text so that, special tokens included, at most `max_length` remain.
struct Truncation {
  std::size_t max_length = 512;
  bool from_left = false;  // drop tokens at the start instead of the end
};

// Fills the shorter encodings of a batch up to the longest (or to `fixed` when set).
struct Padding {
  std::int64_t pad_id = 0;
  std::int64_t pad_type_id = 0;
  std::optional<std::size_t> fixed;
  bool on_left = false;
};

class Normalizer;
class PreTokenizer;
class Model;
class PostProcessor;

class Tokenizer {
 public:
  static std::expected<Tokenizer, std::string> from_json(std::string_view text);
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // One text; truncated when truncation is set; never padded.
  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens = true) const;
  // Several texts, each truncated, then padded together when padding is set.
  std::expected<std::vector<Encoding>, std::string> encode_batch(const std::vector<std::string>& texts,
                                                                 bool add_special_tokens = true) const;

  const std::optional<Truncation>& truncation() const;
  void set_truncation(std::optional<Truncation> t);
  const std::optional<Padding>& padding() const;
  void set_padding(std::optional<Padding> p);

  // The id of a token of the vocabulary or of the added tokens.
  std::optional<std::int64_t> token_to_id(std::string_view token) const;

  // Outside material: no special tokens added and no added token matched, so a text holding the
  // text of a control token is read as the characters it is.
  std::expected<Encoding, std::string> encode_plain(std::string_view text) const;
  // Ids back to text through the file's decoder; special added tokens are left out when asked.
  std::expected<std::string, std::string> decode(std::span<const std::int64_t> ids, bool skip_special_tokens = true) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq::ml
