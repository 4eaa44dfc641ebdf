// Numbered passages for a prompt, and the citation filter that turns the bracketed passage
// numbers a model writes ("[2]", "[1, 3]") into citation events between its text events.
// Invariants: text without "[" is passed on at once in the piece it came in; only an opening
// bracket and what follows it are held back, at most 14 characters while no "]" has come.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zq/ai/provider.h"

namespace zq::ai {

// "<passage number=\"n\" name=\"...\">\n...\n</passage>\n\n" for each passage, numbered from 1;
// each text cut to `cap` characters, then trimmed.
std::string format_passages(const std::vector<NamedPassage>& passages, std::size_t cap = NO_LIMIT);
// The sentence of `passage_text` that best backs `block_text` (at most 300 characters).
std::string citation_quote(std::string_view block_text, std::string_view passage_text);

// A passage cut into its sentences, each with its words, so a stream of citations to one passage
// reads the passage once.
class QuoteIndex {
 public:
  explicit QuoteIndex(std::string_view passage_text);
  // The sentence sharing the most of the block's words (the first on a tie), else the first.
  std::string quote(std::string_view block_text) const;

 private:
  // A word (in lower case) with the sentences holding it, in their order.
  struct Word {
    std::string text;
    std::uint64_t hash;
    std::vector<std::uint32_t> sentences;
  };
  const Word* find(std::string_view word, std::uint64_t hash) const;
  Word& entry(std::string_view word);
  void place(std::uint64_t hash, std::uint32_t slot);

  std::vector<std::string_view> quotes_;  // each sentence cut to 300 characters
  std::vector<Word> words_;
  // Open addressing over `words_`: 0 for a free slot, else 1 + the word's place; a power of two.
  std::vector<std::uint32_t> slots_;
};

class CitationFilter {
 public:
  explicit CitationFilter(const std::vector<NamedPassage>& passages) : passages_(passages) {}
  void push(std::string_view text, const EventSink& sink);
  void finish(const EventSink& sink);

 private:
  void emit_text(std::string_view text, const EventSink& sink);
  void emit_citation(const std::vector<std::size_t>& numbers, const EventSink& sink);

  const std::vector<NamedPassage>& passages_;
  std::vector<std::unique_ptr<QuoteIndex>> quotes_;  // made on the first citation of each passage
  std::string pending_;
  std::string block_text_;
  std::size_t block_ = 0;
  bool after_citation_ = false;
};

}  // namespace zq::ai
