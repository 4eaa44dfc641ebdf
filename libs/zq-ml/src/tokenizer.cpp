// The tokenizer.json pipeline: added tokens, normaliser, pre-tokeniser, model, truncation,
// post-processor, padding. Parts are made once when the file is read; nothing changes afterwards
// except the truncation and padding settings, which callers set before sharing the tokenizer.
#include "zq/ml/tokenizer.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "onig_regex.h"
#include "text_bytes.h"
#include "zq/ml/tokenizer_parts.h"
#include "zq/base/json.h"

namespace zq::ml {

namespace {

// Turns text into token ids and ids back into text. from_json builds the parts and a byte trie of
// the added tokens. Impl::encode cuts the added tokens out of the text, sends what lies between
// them through normalizer, pre-tokenizer and model, truncates, and lets the post-processor finish;
// encode_batch alone pads, since it must know the longest result first. decode looks an id up
// among the added tokens before asking the model, then joins the token texts.
struct AddedToken {
  std::int64_t id = 0;
  std::string content;
  bool lstrip = false;
  bool rstrip = false;
  bool special = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A piece of the raw text: either ordinary text or one added token.
struct Segment {
  // A view into the text given to segments, which must outlive it.
  std::string_view text;
  // The id of the added token, not its index in the list; -1 marks ordinary text.
  std::int64_t added = -1;
};

}  // namespace

// Normalizer, pre-tokenizer, post-processor and decoder may each be null, and that step is then
// left out. The model is used directly by encoding, decoding and token_to_id.
struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  // Holds the reason the decoder could not be built, for decode to return; encoding ignores it.
  std::optional<std::string> decoder_error;
  std::vector<AddedToken> added;
  // When an id is listed twice, the first entry stays, because emplace does not overwrite.
  std::unordered_map<std::int64_t, std::size_t> added_by_id;  // id -> index in `added`
  // Every added token in a byte trie: the longest token at the leftmost place wins.
  struct TrieNode {
    // Children are indices into added_trie rather than pointers, as the vector may move its nodes
    // while it grows.
    std::unordered_map<unsigned char, std::uint32_t> next;
    std::int64_t token = -1;  // index in `added`
  };
  // Node 0 is the root, made with the first added token. With no added tokens the trie is empty,
  // and the checks on first bytes keep added_at from being reached.
  std::vector<TrieNode> added_trie;
  bool added_first_byte[256] = {};  // bytes an added token can begin with

  // The longest added token starting at `at`: (index in `added`, length), or none.
  std::optional<std::pair<std::size_t, std::size_t>> added_at(std::string_view text, std::size_t at) const {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::uint32_t node = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const auto& next = added_trie[node].next;
      const auto it = next.find(static_cast<unsigned char>(text[i]));
      if (it == next.end()) break;
      node = it->second;
      // The walk goes on after a hit, so a longer token replaces a shorter one. With tokens "<a"
      // and "<ab>", the text "<abc" passes the first, fails at "c" and returns index and length of
      // "<a".
      if (added_trie[node].token >= 0) best = std::pair(static_cast<std::size_t>(added_trie[node].token), i + 1 - at);
    }
    return best;
  }

  // The leftmost added token at or after `from`: (begin, end, index in `added`).
  std::optional<std::tuple<std::size_t, std::size_t, std::size_t>> find_added(std::string_view text, std::size_t from) const {
    for (std::size_t at = from; at < text.size(); ++at) {
      // A cheap filter that skips most starting places; a byte that passes may still begin no full
      // token, and the trie decides.
      if (!added_first_byte[static_cast<unsigned char>(text[at])]) continue;
      if (auto hit = added_at(text, at)) return std::tuple(at, at + hit->second, hit->first);
    }
    return std::nullopt;
  }
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // Splits the text into ordinary stretches and added tokens, in order. With match_added false the
  // whole text is one ordinary segment, even when it is empty.
  std::vector<Segment> segments(std::string_view text, bool match_added) const {
    std::vector<Segment> out;
    bool maybe = false;
    // One pass over the bytes avoids the token search for text in which no added token can begin.
    if (!added.empty() && match_added)
      for (char c : text)
        if (added_first_byte[static_cast<unsigned char>(c)]) {
          maybe = true;
          break;
        }
    if (!maybe) {
      out.push_back({text});
      return out;
    }
    std::size_t at = 0;
    while (at < text.size()) {
      const auto m = find_added(text, at);
      if (!m) break;
      const auto [begin, end, index] = *m;
      const AddedToken& tok = added[index];
      std::size_t b = begin, e = end;
      // White space beside the token is swallowed and belongs to no segment: "a <m> b" with both
      // strips gives "a", "<m>", "b". The bound at keeps the left strip from reaching into what
      // earlier segments already took.
      if (tok.lstrip)
        while (b > at && is_space(text[b - 1])) --b;
      if (tok.rstrip)
        while (e < text.size() && is_space(text[e])) ++e;
      if (b > at) out.push_back({text.substr(at, b - at)});
      out.push_back({text.substr(begin, end - begin), tok.id});
      // Continues after the stripped white space. Added tokens are never empty, so each round
      // moves forward.
      at = e;
    }
    if (at < text.size()) out.push_back({text.substr(at)});
    return out;
  }

  Encoding encode(std::string_view raw, bool add_special, bool match_added = true) const {
    // The segments are views into this local string, so it has to live as long as the loop below.
    const std::string text = zq::valid_text(raw);
    Encoding enc;
    bool first = true;
    for (const Segment& seg : segments(text, match_added)) {
      if (seg.added >= 0) {
        enc.ids.push_back(seg.added);
        // An added token also ends the beginning of the text, so a pre-tokenizer that marks only
        // the first piece adds nothing after a leading added token.
        first = false;
        continue;
      }
      std::string s(seg.text);
      if (normalizer) normalizer->normalize(s);
      std::vector<std::string> pieces;
      // The normalizer may leave nothing; the list then stays empty and the model is not called
      // for an empty piece.
      if (!s.empty()) pieces.push_back(std::move(s));
      if (pre_tokenizer) pre_tokenizer->split(pieces, first);
      for (const auto& p : pieces) model->tokenize(p, enc.ids);
      first = false;
    }
    if (truncation) {
      const std::size_t extra = post_processor ? post_processor->added_tokens(false) : 0;
      // Leaves room for what the post-processor adds: a limit of 8 with 2 special tokens keeps 6
      // ids. The comparison stops the unsigned subtraction from wrapping when the limit is no
      // larger than the extra, and keeps 0.
      const std::size_t keep = truncation->max_length > extra ? truncation->max_length - extra : 0;
      if (!add_special && enc.ids.size() > truncation->max_length) {
        enc.ids.resize(truncation->max_length);
      } else if (add_special && enc.ids.size() > keep) {
        // Cutting from the left keeps the last ids: of ten ids with keep 6, the first four go.
        if (truncation->from_left) enc.ids.erase(enc.ids.begin(), enc.ids.end() - static_cast<std::ptrdiff_t>(keep));
        else enc.ids.resize(keep);
      }
    }
    // Filled only after truncation, so one assignment gives both arrays the final length of ids.
    enc.type_ids.assign(enc.ids.size(), 0);
    enc.attention_mask.assign(enc.ids.size(), 1);
    if (post_processor) return post_processor->process(std::move(enc), nullptr, add_special);
    return enc;
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here, where Impl is complete, because
// deleting through a unique_ptr needs the full type.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Fails as a whole on the first part that cannot be built, the decoder excepted. A missing key is
// passed to the factories as null, which for the pre-tokenizer and post-processor means none.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto parsed = zq::parse_bounded<JsonValue>(text);
  if (!parsed) return std::unexpected("tokenizer.json is not JSON: " + parsed.error());
  JsonValue j = std::move(*parsed);
  if (!j.is_object()) return std::unexpected(std::string("tokenizer.json is not an object"));
  auto impl = std::make_unique<Impl>();
  // Missing required keys and wrongly typed values throw from the JSON library, also inside the
  // factories; the catch turns them into an error result.
  try {
    auto normalizer = make_normalizer(j.value("normalizer", JsonValue()));
    if (!normalizer) return std::unexpected(normalizer.error());
    impl->normalizer = std::move(*normalizer);
    auto pre = make_pre_tokenizer(j.value("pre_tokenizer", JsonValue()));
    if (!pre) return std::unexpected(pre.error());
    impl->pre_tokenizer = std::move(*pre);
    auto model = make_model(j.value("model", JsonValue()));
    if (!model) return std::unexpected(model.error());
    impl->model = std::move(*model);
    auto post = make_post_processor(j.value("post_processor", JsonValue()));
    if (!post) return std::unexpected(post.error());
    impl->post_processor = std::move(*post);
    // Encoding needs no decoder: one this reader does not know fails only the decoding.
    auto decoder = make_decoder(j.value("decoder", JsonValue()));
    if (decoder) impl->decoder = std::move(*decoder);
    else impl->decoder_error = decoder.error();

    for (const auto& a : j.value("added_tokens", JsonValue::array())) {
      AddedToken t;
      t.id = a.at("id").get<std::int64_t>();
      t.content = a.at("content").get<std::string>();
      t.lstrip = a.value("lstrip", false);
      t.rstrip = a.value("rstrip", false);
      t.special = a.value("special", false);
      // An empty token would match at every place with length 0 and has no first byte to record,
      // so it is left out.
      if (t.content.empty()) continue;
      impl->added_by_id.emplace(t.id, impl->added.size());
      impl->added_first_byte[static_cast<unsigned char>(t.content[0])] = true;
      if (impl->added_trie.empty()) impl->added_trie.emplace_back();
      std::uint32_t node = 0;
      for (const char ch : t.content) {
        const auto c = static_cast<unsigned char>(ch);
        auto it = impl->added_trie[node].next.find(c);
        if (it == impl->added_trie[node].next.end()) {
          // The size before growing is the index of the node about to be added. The link is stored
          // before emplace_back because growing the vector may move the parent node.
          const auto fresh = static_cast<std::uint32_t>(impl->added_trie.size());
          impl->added_trie[node].next.emplace(c, fresh);
          impl->added_trie.emplace_back();
          node = fresh;
        } else {
          node = it->second;
        }
      }
      // A repeated content keeps its first token.
      if (impl->added_trie[node].token < 0) impl->added_trie[node].token = static_cast<std::int64_t>(impl->added.size());
      // Must come last: the id table and the trie above both recorded the size before this push as
      // the token's index.
      impl->added.push_back(t);
    }

    const auto& trunc = j.value("truncation", JsonValue());
    if (trunc.is_object())
      impl->truncation = Truncation{trunc.value("max_length", std::size_t{512}), trunc.value("direction", std::string("Right")) == "Left"};
    const auto& pad = j.value("padding", JsonValue());
    if (pad.is_object()) {
      Padding p;
      p.pad_id = pad.value("pad_id", std::int64_t{0});
      p.pad_type_id = pad.value("pad_type_id", std::int64_t{0});
      p.on_left = pad.value("direction", std::string("Right")) == "Left";
      const auto& strategy = pad.value("strategy", JsonValue());
      // Only an object such as {"Fixed": 128} sets a fixed length; with any other strategy a batch
      // is padded to its longest member.
      if (strategy.is_object() && strategy.contains("Fixed")) p.fixed = strategy["Fixed"].get<std::size_t>();
      impl->padding = p;
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("tokenizer.json: ") + e.what());
  }
  return Tokenizer(std::move(impl));
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(path_text(path) + ": " + text.error());
  return from_json(*text);
}

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, add_special_tokens);
}

std::expected<std::vector<Encoding>, std::string> Tokenizer::encode_batch(const std::vector<std::string>& texts,
                                                                          bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  std::size_t longest = 0;
  for (const auto& t : texts) {
    auto e = encode(t, add_special_tokens);
    if (!e) return std::unexpected(e.error());
    longest = std::max(longest, e->ids.size());
    out.push_back(std::move(*e));
  }
  if (impl_->padding) {
    const Padding& p = *impl_->padding;
    // The fixed length is a minimum and never cuts: with results of 3 and 5 ids, fixed 4 pads to 5
    // and fixed 8 to 8. So the target is never below any length, and the subtraction below cannot
    // wrap.
    const std::size_t to = p.fixed ? std::max(*p.fixed, longest) : longest;
    for (auto& e : out) {
      const std::size_t n = to - e.ids.size();
      if (n == 0) continue;
      // Each position is taken just before its own insert, since inserting invalidates iterators.
      // All three arrays grow by n on the same side, with mask 0 on the padding.
      const auto at_ids = p.on_left ? e.ids.begin() : e.ids.end();
      e.ids.insert(at_ids, n, p.pad_id);
      const auto at_types = p.on_left ? e.type_ids.begin() : e.type_ids.end();
      e.type_ids.insert(at_types, n, p.pad_type_id);
      const auto at_mask = p.on_left ? e.attention_mask.begin() : e.attention_mask.end();
      e.attention_mask.insert(at_mask, n, 0);
    }
  }
  return out;
}

const std::optional<Truncation>& Tokenizer::truncation() const { return impl_->truncation; }
void Tokenizer::set_truncation(std::optional<Truncation> t) { impl_->truncation = t; }
const std::optional<Padding>& Tokenizer::padding() const { return impl_->padding; }
void Tokenizer::set_padding(std::optional<Padding> p) { impl_->padding = p; }

// Added tokens are compared by exact content and come before the model's vocabulary; of two with
// equal content the first listed wins.
std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& a : impl_->added)
    if (a.content == token) return a.id;
  return impl_->model->token_to_id(token);
}

// Text that spells an added token is encoded as ordinary text here, and no special tokens are
// added; truncation still applies.
std::expected<Encoding, std::string> Tokenizer::encode_plain(std::string_view text) const {
  return impl_->encode(text, false, false);
}

std::expected<std::string, std::string> Tokenizer::decode(std::span<const std::int64_t> ids, bool skip_special_tokens) const {
  if (impl_->decoder_error) return std::unexpected(*impl_->decoder_error);
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const std::int64_t id : ids) {
    // An id known to both tables takes the added token's content. Only those flagged special can
    // be skipped, so other added tokens stay in the text.
    if (auto a = impl_->added_by_id.find(id); a != impl_->added_by_id.end()) {
      const AddedToken& t = impl_->added[a->second];
      if (skip_special_tokens && t.special) continue;
      tokens.push_back(t.content);
      continue;
    }
    auto t = impl_->model->id_to_token(id);
    // One unknown id fails the whole call, with no partial text returned.
    if (!t) return std::unexpected("no token has the id " + std::to_string(id));
    tokens.emplace_back(*t);
  }
  std::string out;
  // The decoder rewrites the token list in place, so its results are joined without separators;
  // without a decoder the tokens are joined with single spaces.
  if (impl_->decoder) {
    impl_->decoder->decode(tokens);
    for (const auto& t : tokens) out += t;
  } else {
    for (std::size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
  }
  return out;
}

}  // namespace zq::ml
