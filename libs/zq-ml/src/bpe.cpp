// The BPE model of tokenizer.json: a piece starts as its characters (a character outside the
// vocabulary becomes its <0xNN> byte tokens with byte fallback, else the unknown token, runs of
// unknowns fused when asked), then the pair of neighbours with the lowest merge rank is merged,
// the leftmost first on equal ranks, until no listed merge applies.
// Invariants: merges are keyed by the ids of their two sides, so a merge whose result is not in
// the vocabulary is ignored; the model is read-only after it is built.
#include <cstdio>
#include <queue>
#include <unordered_map>

#include "text_bytes.h"
#include "zq/ml/tokenizer_parts.h"

namespace zq::ml {

namespace {

struct MergeTarget {
  std::uint32_t rank;
  std::int64_t id;
};

// Open addressing over one flat array: a look-up touches one or two cache lines, where a node
// map would chase pointers (the model family's file holds over half a million merges).
class MergeTable {
 public:
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  void emplace(std::uint64_t key, MergeTarget t) {
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == EMPTY) {
        slots_[i] = {key, t};
        return;
      }
      if (slots_[i].key == key) return;  // the first (lowest-ranked) merge of a pair stays
    }
  }
  const MergeTarget* find(std::uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].target;
      if (slots_[i].key == EMPTY) return nullptr;
    }
  }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t key = EMPTY;
    MergeTarget target{};
  };
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

class BpeModel final : public Model {
 public:
  static std::expected<std::unique_ptr<Model>, std::string> from_json(const JsonValue& j) {
    auto m = std::make_unique<BpeModel>();
    const auto& vocab = j.value("vocab", JsonValue());
    if (!vocab.is_object() || vocab.empty()) return std::unexpected(std::string("BPE: vocab missing or empty"));
    m->index_.reserve(vocab.size());
    std::int64_t top = -1;
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
      if (!it.value().is_number_integer()) return std::unexpected(std::string("BPE: a vocab id is not a number"));
      const auto id = it.value().get<std::int64_t>();
      if (id < 0) return std::unexpected(std::string("BPE: a vocab id is negative"));
      m->index_.emplace(it.key(), id);
      top = std::max(top, id);
    }
    m->tokens_.resize(static_cast<std::size_t>(top + 1));
    for (const auto& [t, id] : m->index_) m->tokens_[static_cast<std::size_t>(id)] = t;
    const auto& merges = j.value("merges", JsonValue::array());
    if (!merges.is_array()) return std::unexpected(std::string("BPE: merges is not a list"));
    m->merges_.reserve(merges.size());
    std::uint32_t rank = 0;
    for (const auto& e : merges) {
      std::string a, b;
      if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
        a = e[0].get<std::string>();
        b = e[1].get<std::string>();
      } else if (e.is_string()) {
        const std::string s = e.get<std::string>();
        const auto sp = s.find(' ');
        if (sp == std::string::npos) return std::unexpected("BPE: merge without two sides: " + s);
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else {
        return std::unexpected(std::string("BPE: a merge is neither a pair nor a text"));
      }
      const auto ia = m->index_.find(a), ib = m->index_.find(b), ic = m->index_.find(a + b);
      if (ia != m->index_.end() && ib != m->index_.end() && ic != m->index_.end())
        m->merges_.emplace(key(ia->second, ib->second), MergeTarget{rank, ic->second});
      ++rank;
    }
    const auto& unk = j.value("unk_token", JsonValue());
    if (unk.is_string()) {
      auto it = m->index_.find(unk.get<std::string>());
      if (it != m->index_.end()) m->unk_id_ = it->second;
    }
    m->fuse_unk_ = j.value("fuse_unk", false);
    m->byte_fallback_ = j.value("byte_fallback", false);
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      auto it = m->index_.find(name);
      m->bytes_[b] = it == m->index_.end() ? -1 : it->second;
    }
    return m;
  }

  void tokenize(std::string_view s, std::vector<std::int64_t>& ids) const override {
    if (s.empty()) return;
    // Symbols as a doubly linked list over a vector; a merged-away symbol has id -1.
    struct Sym {
      std::int64_t id;
      std::int32_t prev, next;
    };
    std::vector<Sym> syms;
    syms.reserve(s.size());
    bool last_unk = false;
    std::string key_text;
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t len = zq::well_formed_at(s, at).len;
      key_text.assign(s.substr(at, len));
      auto it = index_.find(key_text);
      if (it != index_.end()) {
        syms.push_back({it->second, 0, 0});
        last_unk = false;
      } else if (byte_fallback_ && bytes_ok(key_text)) {
        for (char c : key_text) syms.push_back({bytes_[static_cast<unsigned char>(c)], 0, 0});
        last_unk = false;
      } else if (unk_id_) {
        if (!(fuse_unk_ && last_unk)) syms.push_back({*unk_id_, 0, 0});
        last_unk = true;
      }
      at += len;
    }
    const auto n = static_cast<std::int32_t>(syms.size());
    for (std::int32_t i = 0; i < n; ++i) {
      syms[i].prev = i - 1;
      syms[i].next = i + 1 < n ? i + 1 : -1;
    }
    struct Cand {
      std::uint32_t rank;
      std::int32_t pos;
      std::int64_t left, right, id;
      bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
    auto offer = [&](std::int32_t i) {
      if (i < 0) return;
      const std::int32_t j = syms[i].next;
      if (j < 0) return;
      if (const MergeTarget* m = merges_.find(key(syms[i].id, syms[j].id))) heap.push({m->rank, i, syms[i].id, syms[j].id, m->id});
    };
    for (std::int32_t i = 0; i < n; ++i) offer(i);
    while (!heap.empty()) {
      const Cand c = heap.top();
      heap.pop();
      Sym& a = syms[c.pos];
      if (a.id != c.left || a.next < 0 || syms[a.next].id != c.right) continue;  // stale
      const std::int32_t b = a.next;
      a.id = c.id;
      a.next = syms[b].next;
      if (a.next >= 0) syms[a.next].prev = c.pos;
      syms[b].id = -1;
      offer(a.prev);
      offer(c.pos);
    }
    for (std::int32_t i = n > 0 ? 0 : -1; i >= 0; i = syms[i].next) ids.push_back(syms[i].id);
  }

  std::optional<std::int64_t> token_to_id(std::string_view token) const override {
    auto it = index_.find(std::string(token));
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string_view> id_to_token(std::int64_t id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size() || tokens_[static_cast<std::size_t>(id)].empty())
      return std::nullopt;
    return tokens_[static_cast<std::size_t>(id)];
  }

 private:
  static std::uint64_t key(std::int64_t a, std::int64_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(b);
  }
  bool bytes_ok(std::string_view s) const {
    for (char c : s)
      if (bytes_[static_cast<unsigned char>(c)] < 0) return false;
    return true;
  }

  std::unordered_map<std::string, std::int64_t> index_;
  std::vector<std::string> tokens_;
  MergeTable merges_;
  std::optional<std::int64_t> unk_id_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  std::int64_t bytes_[256] = {};
};

}  // namespace

std::expected<std::unique_ptr<Model>, std::string> make_bpe_model(const JsonValue& j) { return BpeModel::from_json(j); }

}  // namespace zq::ml
