// The normalisers of tokenizer.json. Precompiled is SentencePiece's character map (a darts-clone
// double array from byte keys to replacement texts), applied grapheme by grapheme as the hub's own
// tokenizers apply it, so the ids match the ones the embedding model was trained with.
#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cstring>

#include "onig_regex.h"
#include "text_bytes.h"
#include "zq/ml/tokenizer_parts.h"

namespace zq::ml {

namespace {

using Made = std::expected<std::unique_ptr<Normalizer>, std::string>;

// Whether some grapheme of two or more characters could be shorter than 6 bytes: only such a
// grapheme is mapped differently from its characters one by one. Two neighbours can share a
// grapheme only when the second joins what precedes it (marks, joiners, Hangul V and T) or the
// first joins what follows (prepended marks, Hangul L, V, LV, LVT, regional indicators,
// emoji bases), or they are CR LF; the check is on those pairs alone.
bool short_clusters_possible(std::string_view s) {
  // Zero means there is no character before, so the first one cannot form a pair.
  std::size_t prev_len = 0;
  bool prev_joins_next = false;
  char32_t prev = 0;
  for (std::size_t i = 0; i < s.size();) {
    const zq::Scalar read = zq::well_formed_at(s, i);
    const std::size_t n = read.len;
    const char32_t c = read.cp;
    // Both are ASCII and would pass the property lookup below unnoticed, so this pair is tested by
    // itself.
    if (c == '\n' && prev == '\r') return true;
    bool joins_prev = false, joins_next = false;
    // Apart from CR LF, an ASCII character neither joins its predecessor nor draws in its
    // successor, which spares plain text the ICU lookup.
    if (c >= 0x80) {
      switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
        case U_GCB_EXTEND:
        case U_GCB_SPACING_MARK:
        case U_GCB_T:
        case U_GCB_E_MODIFIER:
          joins_prev = true;
          break;
        case U_GCB_ZWJ:
        case U_GCB_V:
          joins_prev = joins_next = true;
          break;
        case U_GCB_PREPEND:
        case U_GCB_L:
        case U_GCB_LV:
        case U_GCB_LVT:
        case U_GCB_REGIONAL_INDICATOR:
        case U_GCB_E_BASE:
        case U_GCB_E_BASE_GAZ:
        case U_GCB_GLUE_AFTER_ZWJ:
          joins_next = true;
          break;
        default:
          break;
      }
    }
    // Pairs are enough: in a longer grapheme under 6 bytes, each neighbouring pair is under 6 too.
    // "e" with U+0301 has 1 + 2 = 3 bytes and counts; two Hangul characters of 3 bytes each reach
    // 6 and do not.
    if ((joins_prev || prev_joins_next) && prev_len > 0 && prev_len + n < 6) return true;
    prev_len = n;
    prev_joins_next = joins_next;
    prev = c;
    i += n;
  }
  return false;
}

// Opening a break iterator loads its rules; each thread keeps one and points it at each text.
UBreakIterator* grapheme_iterator() {
  struct Close {
    void operator()(UBreakIterator* b) const { ubrk_close(b); }
  };
  // The initialiser runs once per thread. If opening fails the pointer stays null for that thread,
  // so the caller has to test it.
  thread_local std::unique_ptr<UBreakIterator, Close> it = [] {
    UErrorCode st = U_ZERO_ERROR;
    UBreakIterator* b = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &st);
    return std::unique_ptr<UBreakIterator, Close>(U_SUCCESS(st) ? b : nullptr);
  }();
  // The thread keeps ownership; the caller must not close the iterator.
  return it.get();
}

// Runs its parts in order, each on the text the one before left behind. With no parts it changes
// nothing, which make_normalizer uses for an absent character map.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  void normalize(std::string& text) const override {
    for (const auto& p : parts_) p->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// The character map: [u32 little-endian trie size in bytes][trie units][NUL-terminated replacements].
class PrecompiledNormalizer final : public Normalizer {
 public:
  // Checks the sizes and copies the blob into units and replacements. The contents of the trie are
  // not checked here, which is why transform tests every position it reaches.
  static std::expected<std::unique_ptr<Normalizer>, std::string> from_blob(const std::string& blob) {
    if (blob.size() < 4) return std::unexpected(std::string("precompiled_charsmap is too short"));
    std::uint32_t trie_bytes = 0;
    // Assembles the number from the highest byte down, so the host's byte order plays no part:
    // bytes 00 04 00 00 give 1024.
    for (int k = 3; k >= 0; --k) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[k]);
    // A trie of at least one unit is what lets transform read units_[0] without a test.
    if (trie_bytes % 4 != 0 || trie_bytes == 0 || 4 + std::size_t{trie_bytes} > blob.size())
      return std::unexpected(std::string("precompiled_charsmap has a bad trie size"));
    auto n = std::make_unique<PrecompiledNormalizer>();
    n->units_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < n->units_.size(); ++i) {
      std::uint32_t u = 0;
      for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(blob[4 + i * 4 + k]);
      n->units_[i] = u;
    }
    n->replacements_ = blob.substr(4 + trie_bytes);
    return n;
  }

  // Builds the result in a second string and swaps it in at the end. The costly grapheme iterator
  // is used only when the quick scan finds a pair that could matter.
  void normalize(std::string& text) const override {
    if (text.empty()) return;
    std::string out;
    // An eighth of extra room, as replacements may be longer than what they replace.
    out.reserve(text.size() + text.size() / 8);
    // Looks up each character by itself; those without an entry are copied unchanged.
    const auto by_char = [&](std::string_view g) {
      for (std::size_t i = 0; i < g.size();) {
        const std::size_t n = zq::well_formed_at(g, i).len;
        const std::string_view ch = g.substr(i, n);
        if (auto r = transform(ch)) out += *r;
        else out += ch;
        i += n;
      }
    };
    // Only graphemes under 6 bytes are looked up whole. A hit replaces the entire grapheme even
    // when the matching key covers just its first bytes, because transform accepts a prefix; this
    // is why grapheme and character lookup can differ.
    const auto each_grapheme = [&](std::string_view g) {
      if (g.size() < 6) {
        if (auto r = transform(g)) {
          out += *r;
          return;
        }
      }
      by_char(g);
    };
    if (!short_clusters_possible(text)) {
      // Every grapheme is one character or 6 bytes and more: both go character by character.
      by_char(text);
    } else {
      UErrorCode st = U_ZERO_ERROR;
      // The UText refers to the bytes of text without copying them, so text must stay untouched
      // until the loop is done.
      UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
      UBreakIterator* bi = grapheme_iterator();
      if (U_SUCCESS(st) && bi) ubrk_setUText(bi, ut, &st);
      if (U_FAILURE(st) || !bi) {
        by_char(text);  // cannot happen with valid UTF-8
      } else {
        // Boundaries over a UTF-8 UText are byte offsets and can cut the string directly: "e",
        // U+0301, "x" yields 0, 3 and 4.
        for (int32_t start = ubrk_first(bi), end = ubrk_next(bi); end != UBRK_DONE; start = end, end = ubrk_next(bi))
          each_grapheme(std::string_view(text).substr(start, end - start));
      }
      if (ut) utext_close(ut);
    }
    text = std::move(out);
  }

 private:
  // darts-clone unit fields.
  static bool has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
  // Drops the top bit, which marks a unit that holds a value.
  static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
  // Keeps the top bit next to the label byte, so a value unit can never equal a key byte and ends
  // the walk as a mismatch.
  static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
  // Bit 9 selects a coarser scale: (u & 512) >> 6 is 8 when set, so 0x400 gives offset 1 and 0x600
  // gives 256.
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

  // The replacement of the first (shortest) key that is a prefix of `key`, as the hub's reader takes it.
  std::optional<std::string_view> transform(std::string_view key) const {
    std::size_t pos = 0;
    std::uint32_t unit = units_[0];
    // Each node's children sit at its own position XOR its offset XOR the key byte; starting from
    // the root leaves pos at the base for the first byte.
    pos ^= offset(unit);
    for (char ch : key) {
      const auto c = static_cast<unsigned char>(ch);
      // Label 0 is the slot of a node's value, so a NUL byte cannot be followed as a key byte.
      if (c == 0) break;
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      unit = units_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units_.size()) return std::nullopt;
      // Returns at the first node that ends a key: with keys "a" and "ab", the text "ab" yields
      // the replacement of "a".
      if (has_leaf(unit)) {
        // After the offset, pos is the child with label 0, whose value is a byte position in
        // replacements_.
        const std::size_t at = value(units_[pos]);
        if (at >= replacements_.size()) return std::nullopt;
        // The last replacement may lack its NUL; it then runs to the end of the block.
        const std::size_t end = replacements_.find('\0', at);
        return std::string_view(replacements_).substr(at, (end == std::string::npos ? replacements_.size() : end) - at);
      }
    }
    return std::nullopt;
  }

  std::vector<std::uint32_t> units_;
  // transform returns views into this string, so it must not change while they are in use.
  std::string replacements_;
};

// Replaces every match with the same fixed text; content_ is inserted as it stands, with no group
// references.
class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(OnigPattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(std::string& text) const override {
    std::string out;
    // End of the last match, up to which text has been carried over to out. With pattern "-" and
    // content "+", "a-b" adds "a" and "+", at becomes 2, and the tail "b" follows after the loop.
    std::size_t at = 0;
    pattern_.each_match(text, [&](std::size_t b, std::size_t e) {
      out.append(text, at, b - at);
      out += content_;
      at = e;
    });
    if (at == 0 && out.empty()) return;  // nothing matched
    out.append(text, at);
    text = std::move(out);
  }

 private:
  OnigPattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    // An empty text stays empty, so it does not turn into a lone prefix.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(const icu::Normalizer2* n) : n_(n) {}
  void normalize(std::string& text) const override {
    UErrorCode st = U_ZERO_ERROR;
    // Text already in the wanted form is left alone without building a copy.
    if (n_->isNormalizedUTF8(text, st) && U_SUCCESS(st)) return;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    // ICU functions do nothing when handed a failed status, so a failure of the check above must
    // be cleared first.
    st = U_ZERO_ERROR;
    n_->normalizeUTF8(0, text, sink, nullptr, st);
    // If ICU fails, the text stays as it was; this interface has no way to report it.
    if (U_SUCCESS(st)) text = std::move(out);
  }

 private:
  // Borrowed from ICU, which owns these shared instances; it must not be deleted.
  const icu::Normalizer2* n_;
};

// Goes through UTF-16 and builds a new string, since a lowercase form can differ in byte length
// from the original.
class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower("").toUTF8String(out);
    text = std::move(out);
  }
};

// Works on single bytes: none of these six values occurs inside a multibyte UTF-8 character, so
// stripping never splits one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    std::size_t b = 0, e = text.size();
    if (left_) while (b < e && is_space(text[b])) ++b;
    // Stops at b, so a text of nothing but spaces becomes empty and the length below cannot go
    // negative.
    if (right_) while (e > b && is_space(text[e - 1])) --e;
    text = text.substr(b, e - b);
  }

 private:
  bool left_, right_;
};

}  // namespace

// A String is matched literally and a Regex is compiled; if both are present String wins. Any
// other shape, a null included, is an error.
std::expected<OnigPattern, std::string> tokenizer_pattern(const nlohmann::json& p) {
  if (p.is_object() && p.contains("String") && p["String"].is_string())
    return OnigPattern::literal(p["String"].get<std::string>());
  if (p.is_object() && p.contains("Regex") && p["Regex"].is_string())
    return OnigPattern::compile(p["Regex"].get<std::string>());
  return std::unexpected(std::string("pattern must hold String or Regex"));
}
// Builds the normaliser a JSON node describes, calling itself for the parts of a Sequence. A null
// node succeeds with a null pointer, meaning "no normaliser", so callers must test the pointer as
// well as the error.
Made make_normalizer(const JsonValue& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    return std::unexpected(std::string("normalizer without a type"));
  const std::string type = j["type"];
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& p : j.value("normalizers", JsonValue::array())) {
      auto made = make_normalizer(p);
      if (!made) return std::unexpected(made.error());
      // Null parts are dropped because SequenceNormalizer calls each part without a test.
      if (*made) parts.push_back(std::move(*made));
    }
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  if (type == "Precompiled") {
    const auto& m = j.value("precompiled_charsmap", JsonValue());
    if (m.is_null()) return std::make_unique<SequenceNormalizer>(std::vector<std::unique_ptr<Normalizer>>{});
    if (!m.is_string()) return std::unexpected(std::string("precompiled_charsmap is not a text"));
    auto blob = base64_decode(m.get<std::string>());
    if (!blob) return std::unexpected(std::string("precompiled_charsmap is not base64"));
    return PrecompiledNormalizer::from_blob(*blob);
  }
  if (type == "Replace") {
    auto pattern = tokenizer_pattern(j.value("pattern", JsonValue()));
    if (!pattern) return std::unexpected("Replace: " + pattern.error());
    // A missing content is an empty text, so the matches are deleted.
    return std::make_unique<ReplaceNormalizer>(std::move(*pattern), j.value("content", std::string()));
  }
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(j.value("prepend", std::string()));
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  // Both sides are stripped unless the file says otherwise.
  if (type == "Strip") return std::make_unique<StripNormalizer>(j.value("strip_left", true), j.value("strip_right", true));
  if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2* n = type == "NFC"    ? icu::Normalizer2::getNFCInstance(st)
                                : type == "NFD"  ? icu::Normalizer2::getNFDInstance(st)
                                : type == "NFKC" ? icu::Normalizer2::getNFKCInstance(st)
                                                 : icu::Normalizer2::getNFKDInstance(st);
    if (U_FAILURE(st)) return std::unexpected(type + ": " + u_errorName(st));
    return std::make_unique<UnicodeNormalizer>(n);
  }
  // An unknown type is an error rather than skipped, since leaving out a step would silently
  // change the token ids.
  return std::unexpected("unsupported normalizer type " + type);
}

}  // namespace zq::ml
