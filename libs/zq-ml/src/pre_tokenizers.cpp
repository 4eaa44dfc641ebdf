// The pre-tokenisers of tokenizer.json: Metaspace (spaces become U+2581, a leading one is added,
// pieces start at each U+2581), Split on a pattern with the five delimiter behaviours,
// WhitespaceSplit, and Sequence.
#include "onig_regex.h"
#include "text_bytes.h"
#include "zq/ml/tokenizer_parts.h"

namespace zq::ml {

namespace {

using Made = std::expected<std::unique_ptr<PreTokenizer>, std::string>;

// Cuts text into the pieces that the model tokenizes one by one. Each split reads the whole list
// of pieces, builds a new one in the same order and puts it in place of the old, which lets a
// sequence chain its parts. Cutting at delimiters takes two steps: spans_of or literal_spans
// covers the text with marked spans, and apply_behaviour decides which spans are dropped, kept
// apart or joined. make_pre_tokenizer builds the objects from JSON and calls itself for nested
// sequences.
enum class Behaviour { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// A half-open byte range of the text; match says whether it counts as a delimiter, which inversion
// can turn round.
struct Span {
  std::size_t begin, end;
  bool match;
};

// Cuts `s` into pieces around the given spans (non-empty, in order, covering the text).
void apply_behaviour(std::string_view s, const std::vector<Span>& spans, Behaviour how, std::vector<std::string>& out) {
  // Take "a--b" cut at each "-", giving the spans a, -, -, b. Removed yields a, b; Isolated yields
  // a, -, -, b; Contiguous yields a, --, b; MergedWithPrevious yields a-, -, b; MergedWithNext
  // yields a, -, -b.
  switch (how) {
    case Behaviour::Removed:
      for (const auto& sp : spans)
        if (!sp.match) out.emplace_back(s.substr(sp.begin, sp.end - sp.begin));
      return;
    case Behaviour::Isolated:
      for (const auto& sp : spans) out.emplace_back(s.substr(sp.begin, sp.end - sp.begin));
      return;
    case Behaviour::Contiguous: {
      for (std::size_t i = 0; i < spans.size();) {
        std::size_t j = i + 1;
        // Only neighbouring delimiters are joined; an ordinary span is always a piece of its own.
        // As j starts at i + 1, the loop always advances.
        if (spans[i].match)
          while (j < spans.size() && spans[j].match) ++j;
        out.emplace_back(s.substr(spans[i].begin, spans[j - 1].end - spans[i].begin));
        i = j;
      }
      return;
    }
    case Behaviour::MergedWithPrevious: {
      std::size_t start = 0;
      bool open = false;
      for (const auto& sp : spans) {
        if (sp.match) {
          out.emplace_back(s.substr(start, sp.end - start));
          start = sp.end;
          open = false;
        } else {
          // Two ordinary spans can be neighbours when the pattern is inverted and its matches
          // touch. The earlier one is then closed as its own piece.
          if (open) out.emplace_back(s.substr(start, sp.begin - start)), start = sp.begin;
          open = true;
        }
      }
      // Ordinary text after the last delimiter has nothing to merge with and becomes the final
      // piece.
      if (open) out.emplace_back(s.substr(start));
      return;
    }
    case Behaviour::MergedWithNext: {
      std::size_t start = 0;
      bool have = false;  // a piece has begun at `start`
      for (const auto& sp : spans) {
        if (sp.match) {
          // Nothing has begun yet when the text opens with a delimiter, so have prevents an empty
          // first piece.
          if (have) out.emplace_back(s.substr(start, sp.begin - start));
          start = sp.begin;
          have = true;
        } else {
          have = true;
        }
      }
      if (have && start < s.size()) out.emplace_back(s.substr(start));
      return;
    }
  }
}

// Fills the gaps between matches so that the spans cover the text in order. For "ab12" and a
// pattern matching "12" the spans are [0,2) ordinary and [2,4) delimiter; invert swaps the two
// marks. Text without a match is one span, and empty text gives none.
std::vector<Span> spans_of(std::string_view s, const OnigPattern& pattern, bool invert) {
  std::vector<Span> spans;
  std::size_t last = 0;
  pattern.each_match(s, [&](std::size_t b, std::size_t e) {
    if (b > last) spans.push_back({last, b, invert});
    spans.push_back({b, e, !invert});
    last = e;
  });
  if (last < s.size()) spans.push_back({last, s.size(), invert});
  return spans;
}

// The spans of a literal delimiter, found without a pattern.
std::vector<Span> literal_spans(std::string_view s, std::string_view delim) {
  std::vector<Span> spans;
  std::size_t last = 0;
  // The delimiter must not be empty, or the search would find the same place for ever;
  // make_pre_tokenizer refuses an empty replacement for this reason.
  for (std::size_t at = s.find(delim); at != std::string_view::npos; at = s.find(delim, at + delim.size())) {
    if (at > last) spans.push_back({last, at, false});
    spans.push_back({at, at + delim.size(), true});
    last = at + delim.size();
  }
  if (last < s.size()) spans.push_back({last, s.size(), false});
  return spans;
}

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(OnigPattern pattern, Behaviour how, bool invert)
      : pattern_(std::move(pattern)), how_(how), invert_(invert) {}
  void split(std::vector<std::string>& pieces, bool) const override {
    std::vector<std::string> out;
    for (const auto& p : pieces) apply_behaviour(p, spans_of(p, pattern_, invert_), how_, out);
    pieces = std::move(out);
  }

 private:
  OnigPattern pattern_;
  Behaviour how_;
  bool invert_;
};

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  // Always marks every piece, First only the piece that opens the whole text, and Never none.
  enum class Prepend { Always, First, Never };
  MetaspacePreTokenizer(std::string replacement, Prepend prepend, bool split)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}

  // With Always and splitting on, "Hi yo" becomes "▁Hi▁yo" and then the pieces "▁Hi" and "▁yo".
  void split(std::vector<std::string>& pieces, bool first) const override {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      std::string t;
      t.reserve(pieces[k].size() + 8);
      for (char c : pieces[k]) {
        if (c == ' ') t += replacement_;
        else t.push_back(c);
      }
      // The encoder passes first as true only for the first segment of the text, so both
      // conditions together mean the very beginning.
      const bool at_start = first && k == 0;
      // Text that already starts with the mark is left alone, so " Hi" becomes "▁Hi" and not
      // "▁▁Hi". Empty pieces get no mark either.
      if (!t.empty() && !t.starts_with(replacement_) &&
          (prepend_ == Prepend::Always || (prepend_ == Prepend::First && at_start)))
        t.insert(0, replacement_);
      // Empty text has no spans and so adds no piece here; the branch without splitting has to
      // test for it.
      if (split_) apply_behaviour(t, literal_spans(t, replacement_), Behaviour::MergedWithNext, out);
      else if (!t.empty()) out.push_back(std::move(t));
    }
    pieces = std::move(out);
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void split(std::vector<std::string>& pieces, bool) const override {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
      std::size_t i = 0;
      // Skips a run of white space, then takes the run up to the next. After trailing white space
      // j equals i, so no empty piece is added and the loop ends.
      while (i < p.size()) {
        while (i < p.size() && is_ws(p[i])) ++i;
        std::size_t j = i;
        while (j < p.size() && !is_ws(p[j])) ++j;
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j;
      }
    }
    pieces = std::move(out);
  }

 private:
  // Only these six ASCII characters separate; the bytes of multi-byte UTF-8 characters never equal
  // them, so such characters stay whole.
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void split(std::vector<std::string>& pieces, bool first) const override {
    // Each part works on the pieces left by the one before, so their order matters; all receive
    // the same first.
    for (const auto& p : parts_) p->split(pieces, first);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

std::optional<Behaviour> behaviour_of(const std::string& name) {
  if (name == "Removed") return Behaviour::Removed;
  if (name == "Isolated") return Behaviour::Isolated;
  if (name == "MergedWithPrevious") return Behaviour::MergedWithPrevious;
  if (name == "MergedWithNext") return Behaviour::MergedWithNext;
  if (name == "Contiguous") return Behaviour::Contiguous;
  return std::nullopt;
}

}  // namespace

// A wrongly typed field throws a JSON exception out of this function; Tokenizer::from_json catches
// it.
Made make_pre_tokenizer(const JsonValue& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    return std::unexpected(std::string("pre_tokenizer without a type"));
  const std::string type = j["type"];
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& p : j.value("pretokenizers", JsonValue::array())) {
      auto made = make_pre_tokenizer(p);
      if (!made) return std::unexpected(made.error());
      // A null entry makes no part, which keeps parts_ free of null pointers.
      if (*made) parts.push_back(std::move(*made));
    }
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  if (type == "Metaspace") {
    std::string replacement = j.value("replacement", std::string(META_SPACE));
    if (replacement.empty()) return std::unexpected(std::string("Metaspace: empty replacement"));
    auto prepend = MetaspacePreTokenizer::Prepend::Always;
    // A prepend_scheme string takes precedence over add_prefix_space. Without it only an explicit
    // false changes the default, turning Always into Never.
    if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
      const std::string s = j["prepend_scheme"];
      if (s == "first") prepend = MetaspacePreTokenizer::Prepend::First;
      else if (s == "never") prepend = MetaspacePreTokenizer::Prepend::Never;
      else if (s != "always") return std::unexpected("Metaspace: unknown prepend_scheme " + s);
    } else if (j.contains("add_prefix_space") && j["add_prefix_space"].is_boolean() && !j["add_prefix_space"].get<bool>()) {
      prepend = MetaspacePreTokenizer::Prepend::Never;
    }
    return std::make_unique<MetaspacePreTokenizer>(replacement, prepend, j.value("split", true));
  }
  if (type == "Split") {
    auto pattern = tokenizer_pattern(j.value("pattern", JsonValue()));
    if (!pattern) return std::unexpected("Split: " + pattern.error());
    // A missing behavior means Removed, whereas an unknown name is an error.
    auto how = behaviour_of(j.value("behavior", std::string("Removed")));
    if (!how) return std::unexpected(std::string("Split: unknown behavior"));
    return std::make_unique<SplitPreTokenizer>(std::move(*pattern), *how, j.value("invert", false));
  }
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  return std::unexpected("unsupported pre_tokenizer type " + type);
}

}  // namespace zq::ml
