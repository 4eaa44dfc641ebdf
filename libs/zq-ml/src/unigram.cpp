// The Unigram model of tokenizer.json: the most probable split of a piece into vocabulary entries
// (Viterbi over a byte trie of the vocabulary, scores are log probabilities), one unknown token for
// a character no entry covers, runs of unknowns fused into one, and byte fallback (<0xNN> tokens)
// when the vocabulary asks for it. Ties go to the shorter last entry, as in SentencePiece.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "text_bytes.h"
#include "zq/ml/tokenizer_parts.h"

namespace zq::ml {

namespace {

// Subtracted from the lowest score in the vocabulary, so an unknown character scores below every
// single entry: with a lowest score of -5 it costs -15.
constexpr double UNK_PENALTY = 10.0;

// A byte trie in flat arrays: node k's edges are edges_[first_[k] .. first_[k + 1]), sorted by byte.
class ByteTrie {
 public:
  // Grows a linked tree first, then flattens it into the four arrays. The id stored for a key is
  // its index in `keys`, not its place in the sorted order.
  void build(const std::vector<std::string>& keys) {
    // Building from sorted keys visits each node's children in byte order.
    std::vector<std::uint32_t> order(keys.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
    struct Node {
      std::vector<std::pair<unsigned char, std::uint32_t>> kids;
      std::int64_t id = -1;
    };
    std::vector<Node> nodes(1);
    for (auto k : order) {
      // An empty piece would end at the root, and prefixes() reports a node only after consuming a
      // byte.
      if (keys[k].empty()) continue;
      std::uint32_t at = 0;
      for (char ch : keys[k]) {
        const auto c = static_cast<unsigned char>(ch);
        auto& kids = nodes[at].kids;
        // With sorted keys a prefix shared with the previous key runs through the newest child, so
        // the last edge is tried before the search.
        if (!kids.empty() && kids.back().first == c) {
          at = kids.back().second;
        } else {
          auto it = std::find_if(kids.begin(), kids.end(), [&](auto& e) { return e.first == c; });
          if (it != kids.end()) {
            at = it->second;
          } else {
            const auto next = static_cast<std::uint32_t>(nodes.size());
            nodes[at].kids.emplace_back(c, next);
            // This can reallocate `nodes`, so the edge is stored before it and `kids` must not be
            // used after it.
            nodes.emplace_back();
            at = next;
          }
        }
      }
      if (nodes[at].id < 0) nodes[at].id = k;  // a repeated piece keeps its first id
    }
    // One slot more than there are nodes, so the last node's range has an end too. If the root has
    // two edges and node 1 has one, the array starts 0, 2, 3.
    first_.assign(nodes.size() + 1, 0);
    ids_.resize(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      first_[k + 1] = first_[k] + static_cast<std::uint32_t>(nodes[k].kids.size());
      ids_[k] = nodes[k].id;
    }
    labels_.resize(first_.back());
    targets_.resize(first_.back());
    for (std::size_t k = 0; k < nodes.size(); ++k) {
      auto& kids = nodes[k].kids;
      // prefixes() searches these labels by halving, so the edges of a node must be in byte order.
      std::sort(kids.begin(), kids.end());
      for (std::size_t e = 0; e < kids.size(); ++e) {
        labels_[first_[k] + e] = kids[e].first;
        targets_[first_[k] + e] = kids[e].second;
      }
    }
  }

  // Calls f(length, id) for every key that is a prefix of s, shortest first.
  template <class F>
  void prefixes(std::string_view s, F&& f) const {
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // A node without children gives an empty range, and the search then ends at the check below.
      const auto b = labels_.begin() + first_[at], e = labels_.begin() + first_[at + 1];
      const auto it = std::lower_bound(b, e, c);
      if (it == e || *it != c) return;
      at = targets_[it - labels_.begin()];
      // With the keys "a" and "ab", the text "abc" gives f(1, id of "a") and f(2, id of "ab"),
      // then stops at "c".
      if (ids_[at] >= 0) f(i + 1, ids_[at]);
    }
  }

 private:
  std::vector<std::uint32_t> first_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint32_t> targets_;
  // The index of the key that ends at the node, or -1 where the node is only a step on the way to
  // longer keys.
  std::vector<std::int64_t> ids_;
};

class UnigramModel final : public Model {
 public:
  // An id is the entry's position in the vocab array, so pieces_ and scores_ must grow together
  // and no entry may be skipped.
  static std::expected<std::unique_ptr<Model>, std::string> from_json(const JsonValue& j) {
    auto m = std::make_unique<UnigramModel>();
    const auto& vocab = j.value("vocab", JsonValue());
    if (!vocab.is_array() || vocab.empty()) return std::unexpected(std::string("Unigram: vocab missing or empty"));
    m->pieces_.reserve(vocab.size());
    m->scores_.reserve(vocab.size());
    double min_score = std::numeric_limits<double>::infinity();
    for (const auto& e : vocab) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        return std::unexpected(std::string("Unigram: a vocab entry is not [piece, score]"));
      m->pieces_.push_back(e[0].get<std::string>());
      const double s = e[1].get<double>();
      m->scores_.push_back(s);
      min_score = std::min(min_score, s);
    }
    for (std::size_t i = 0; i < m->pieces_.size(); ++i) m->index_.emplace(m->pieces_[i], static_cast<std::int64_t>(i));
    // A missing or null unk_id leaves the model without an unknown token. Unknown characters then
    // yield no id unless byte fallback can spell them.
    if (j.contains("unk_id") && j["unk_id"].is_number_integer()) {
      const auto unk = j["unk_id"].get<std::int64_t>();
      if (unk < 0 || unk >= static_cast<std::int64_t>(m->pieces_.size()))
        return std::unexpected(std::string("Unigram: unk_id outside the vocab"));
      m->unk_id_ = unk;
    }
    m->byte_fallback_ = j.value("byte_fallback", false);
    if (m->byte_fallback_) {
      for (int b = 0; b < 256; ++b) {
        char name[8];
        // The name has two uppercase hex digits, such as <0xC3> for byte 195. Its six characters
        // and the terminator fit the eight bytes.
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        auto it = m->index_.find(name);
        m->bytes_[b] = it == m->index_.end() ? -1 : it->second;
      }
    }
    m->unk_score_ = min_score - UNK_PENALTY;
    m->trie_.build(m->pieces_);
    return m;
  }

  // Appends to `ids` without clearing it. best[k] holds the best split of the first k bytes. With
  // a = -1, b = -1 and ab = -1.5, the text "ab" first reaches its end at -1.5, and the split into
  // two entries, at -2, does not replace it.
  void tokenize(std::string_view s, std::vector<std::int64_t>& ids) const override {
    if (s.empty()) return;
    struct Best {
      double score = 0;
      std::int64_t id = -1;
      std::int64_t from = -1;  // start of the last entry on the best path to here; -1 = not reached
    };
    std::vector<Best> best(s.size() + 1);
    best[0].from = 0;
    for (std::size_t at = 0; at < s.size();) {
      // Positions advance by whole characters, so a split that ends inside a character is never
      // extended.
      const std::size_t ch = zq::well_formed_at(s, at).len;
      if (best[at].from >= 0) {
        const double base = best[at].score;
        bool single = false;
        trie_.prefixes(s.substr(at), [&](std::size_t len, std::int64_t id) {
          if (len == ch) single = true;
          const double sc = base + scores_[id];
          Best& b = best[at + len];
          if (b.from < 0 || sc > b.score) b = {sc, id, static_cast<std::int64_t>(at)};
        });
        // The unknown edge exists only where no entry covers exactly this character. Either way
        // the next character start is reached, so the end of the text is reached too and the walk
        // back has a complete path.
        if (!single) {
          const double sc = base + unk_score_;
          Best& b = best[at + ch];
          // Without an unknown token the id is -1, which the output loop below also treats as
          // unknown.
          if (b.from < 0 || sc > b.score) b = {sc, unk_id_.value_or(-1), static_cast<std::int64_t>(at)};
        }
      }
      at += ch;
    }
    // Walk back, then emit in order, fusing runs of unknowns.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [from, to) of each entry
    std::vector<std::int64_t> path;
    // Each step jumps to the start of the entry that ends here, so both lists are filled from the
    // last entry to the first.
    for (std::size_t at = s.size(); at > 0;) {
      const Best& b = best[at];
      spans.emplace_back(static_cast<std::size_t>(b.from), at);
      path.push_back(b.id);
      at = static_cast<std::size_t>(b.from);
    }
    bool last_unk = false;
    for (std::size_t k = path.size(); k-- > 0;) {
      const std::int64_t id = path[k];
      const bool unk = id < 0 || (unk_id_ && id == *unk_id_);
      // Fallback is decided for a whole character: if one of its bytes has no token, the character
      // stays unknown instead of being spelled in part.
      if (unk && byte_fallback_ && bytes_ok(s.substr(spans[k].first, spans[k].second - spans[k].first))) {
        for (std::size_t i = spans[k].first; i < spans[k].second; ++i) ids.push_back(bytes_[static_cast<unsigned char>(s[i])]);
        // A character spelled in bytes ends a run, so unknowns before and after it give separate
        // unknown tokens.
        last_unk = false;
        continue;
      }
      if (unk) {
        if (!last_unk && unk_id_) ids.push_back(*unk_id_);
        last_unk = true;
        continue;
      }
      ids.push_back(id);
      last_unk = false;
    }
  }

  std::optional<std::int64_t> token_to_id(std::string_view token) const override {
    auto it = index_.find(std::string(token));
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // The view points into pieces_, so it must not outlive the model.
  std::optional<std::string_view> id_to_token(std::int64_t id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return std::nullopt;
    return pieces_[static_cast<std::size_t>(id)];
  }

 private:
  // bytes_ is filled only when byte fallback is on. Otherwise its zeros would pass for id 0, so
  // callers test byte_fallback_ first.
  bool bytes_ok(std::string_view s) const {
    for (char c : s)
      if (bytes_[static_cast<unsigned char>(c)] < 0) return false;
    return true;
  }

  std::vector<std::string> pieces_;
  std::vector<double> scores_;
  std::unordered_map<std::string, std::int64_t> index_;
  std::optional<std::int64_t> unk_id_;
  double unk_score_ = 0;
  bool byte_fallback_ = false;
  std::int64_t bytes_[256] = {};
  ByteTrie trie_;
};

}  // namespace

// A file without a type is judged by its shape: a vocab array means Unigram, and failing that, the
// presence of merges means BPE. The array test comes first, so it decides when both are present.
std::expected<std::unique_ptr<Model>, std::string> make_model(const JsonValue& j) {
  if (!j.is_object()) return std::unexpected(std::string("model missing"));
  const std::string type = j.value("type", std::string());
  if (type == "Unigram" || (type.empty() && j.contains("vocab") && j["vocab"].is_array()))
    return UnigramModel::from_json(j);
  if (type == "BPE" || (type.empty() && j.contains("merges"))) return make_bpe_model(j);
  return std::unexpected("unsupported model type " + (type.empty() ? std::string("(none)") : type));
}

}  // namespace zq::ml
