// The decoders of tokenizer.json, turning the token texts of ids back into text: Replace (a
// pattern in each token), ByteFallback (runs of <0xNN> tokens become their bytes; a run that is
// not valid UTF-8 becomes one U+FFFD per byte), Fuse (all tokens into one), Strip and Sequence.
// Without a decoder the tokens are joined by spaces.
#include "onig_regex.h"
#include "zq/base/text.h"
#include "zq/ml/tokenizer_parts.h"

namespace zq::ml {

namespace {

using Made = std::expected<std::unique_ptr<Decoder>, std::string>;

// The parts share one vector and each rewrites it in place, so their order matters: a ByteFallback
// placed after a Fuse would see one joined text and no longer find the separate byte tokens. With
// no parts the tokens stay as they are.
class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (const auto& p : parts_) p->decode(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> parts_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(OnigPattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      std::string out;
      std::size_t at = 0;
      bool any = false;
      // Match offsets refer to the unchanged token, so the result grows in a separate string:
      // first the gap since the previous match, then the replacement. Replacing "_" by " " in
      // "a_b" appends "a", then " ", and the tail "b" follows after the loop.
      pattern_.each_match(t, [&](std::size_t b, std::size_t e) {
        out.append(t, at, b - at);
        out += content_;
        at = e;
        any = true;
      });
      if (!any) continue;
      out.append(t, at);
      t = std::move(out);
    }
  }

 private:
  OnigPattern pattern_;
  std::string content_;
};

// Accepts only the exact six-character spelling; "<0xE2>" gives 14 * 16 + 2 = 226. Anything else
// is an ordinary token.
std::optional<unsigned char> byte_token(std::string_view t) {
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return std::nullopt;
  const int h = zq::hex_value(t[3]), l = zq::hex_value(t[4]);
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<unsigned char>(h * 16 + l);
}

// One character may be spread over several byte tokens, so bytes are gathered until an ordinary
// token or the end of the list, and only then checked. "<0xC3>", "<0xA9>", "x" becomes "é", "x".
class ByteFallbackDecoder final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string run;
    std::size_t run_len = 0;
    auto flush = [&] {
      if (run_len == 0) return;
      if (zq::valid_utf8(run)) {
        out.push_back(std::move(run));
      } else {
        // The run is judged as a whole: one bad byte also costs its valid neighbours, so 0x41 0xFF
        // gives two replacement characters and no "A".
        for (std::size_t i = 0; i < run_len; ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      // The run may have been moved from, so it is cleared before new bytes are appended.
      run.clear();
      run_len = 0;
    };
    for (auto& t : tokens) {
      if (auto b = byte_token(t)) {
        run.push_back(static_cast<char>(*b));
        ++run_len;
        continue;
      }
      // Pending bytes must go out before this token, or the text order would change.
      flush();
      out.push_back(std::move(t));
    }
    flush();
    tokens = std::move(out);
  }
};

class FuseDecoder final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    // Even an empty list comes out as one empty string. A later part then sees the whole text as
    // its first and only token.
    tokens.assign(1, std::move(all));
  }
};

// Strips up to `start` leading and `stop` trailing copies of one character from each token.
class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop) : c_(std::move(content)), start_(start), stop_(stop) {}
  void decode(std::vector<std::string>& tokens) const override {
    if (c_.empty()) return;
    for (auto& t : tokens) {
      // Stops at the first text that is not a copy, so with a limit of 1 two leading copies leave
      // one. The trailing loop works on what is left.
      for (std::size_t k = 0; k < start_ && t.starts_with(c_); ++k) t.erase(0, c_.size());
      for (std::size_t k = 0; k < stop_ && t.ends_with(c_); ++k) t.erase(t.size() - c_.size());
    }
  }

 private:
  std::string c_;
  std::size_t start_, stop_;
};

// The replacement character becomes a space; the space it put before the text is taken off again.
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool strip_first) : rep_(std::move(replacement)), strip_first_(strip_first) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      // An empty replacement must be skipped: it would match at every position, and each inserted
      // space would lengthen the token, so the loop would never end.
      for (std::size_t at = 0; !rep_.empty() && (at = t.find(rep_, at)) != std::string::npos; ++at) t.replace(at, rep_.size(), " ");
      // Only the first token loses its space, as later ones separate words: "▁Hi", "▁there"
      // becomes "Hi", " there".
      if (i == 0 && strip_first_ && t.starts_with(' ')) t.erase(0, 1);
    }
  }

 private:
  std::string rep_;
  bool strip_first_;
};

}  // namespace

// Success can still hold a null pointer, so callers check both the result and the pointer.
Made make_decoder(const JsonValue& j) {
  if (j.is_null()) return nullptr;
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    return std::unexpected(std::string("decoder without a type"));
  const std::string type = j["type"];
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Decoder>> parts;
    for (const auto& p : j.value("decoders", JsonValue::array())) {
      auto made = make_decoder(p);
      if (!made) return std::unexpected(made.error());
      // Null entries are dropped here because SequenceDecoder calls its parts without a check.
      if (*made) parts.push_back(std::move(*made));
    }
    return std::make_unique<SequenceDecoder>(std::move(parts));
  }
  if (type == "Replace") {
    auto pattern = tokenizer_pattern(j.value("pattern", JsonValue()));
    if (!pattern) return std::unexpected("Replace: " + pattern.error());
    return std::make_unique<ReplaceDecoder>(std::move(*pattern), j.value("content", std::string()));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip")
    return std::make_unique<StripDecoder>(j.value("content", std::string(" ")), j.value("start", std::size_t{0}),
                                          j.value("stop", std::size_t{0}));
  if (type == "Metaspace") {
    const std::string rep = j.value("replacement", std::string("\xE2\x96\x81"));
    // Either setting can turn the stripping off; when both are absent it is on.
    const bool first_space = j.value("add_prefix_space", true) && j.value("prepend_scheme", std::string("always")) != "never";
    return std::make_unique<MetaspaceDecoder>(rep, first_space);
  }
  return std::unexpected("unsupported decoder type " + type);
}

}  // namespace zq::ml
