// A compiled Oniguruma pattern (UTF-8, the library's default syntax) for the tokenizer's
// splitting and replacing rules. Searching does not change the pattern, so one may be shared.
#pragma once
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct re_pattern_buffer;

namespace zq::ml {

class OnigPattern {
 public:
  static std::expected<OnigPattern, std::string> compile(std::string_view pattern);
  // A pattern that matches `literal` exactly.
  static std::expected<OnigPattern, std::string> literal(std::string_view literal);

  // The first match starting at or after `from`: its [begin, end) in bytes.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from) const;
  // Every non-overlapping non-empty match from the start, in order: f(begin, end).
  template <class F>
  void each_match(std::string_view text, F&& f) const {
    Searcher s(*this);
    std::size_t at = 0;
    while (at <= text.size()) {
      auto m = s.find(text, at);
      if (!m) return;
      if (m->first == m->second) {  // an empty match splits nothing; step past one byte sequence
        at = m->first + 1;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        continue;
      }
      f(m->first, m->second);
      at = m->second;
    }
  }

 private:
  // One match region reused over the searches of one text.
  class Searcher {
   public:
    explicit Searcher(const OnigPattern& p);
    ~Searcher();
    std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text, std::size_t from);

   private:
    const OnigPattern& p_;
    void* region_;
  };
  struct Free {
    void operator()(re_pattern_buffer* r) const;
  };
  std::unique_ptr<re_pattern_buffer, Free> re_;
};

// The pattern object of tokenizer.json: {"String": literal} or {"Regex": pattern}.
std::expected<OnigPattern, std::string> tokenizer_pattern(const nlohmann::json& p);

// Escapes every ASCII punctuation character so the text reads as itself inside a pattern.
std::string onig_escape(std::string_view text);

}  // namespace zq::ml
