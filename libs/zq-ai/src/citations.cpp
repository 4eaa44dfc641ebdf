// The passage block of a prompt and the citation filter over a model's streamed text.
#include "zq/ai/citations.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "zq/ai/text.h"

namespace zq::ai {

namespace {

// Unsigned decimal with an optional leading "+", digits only, no overflow.
bool read_number(std::string_view piece, std::size_t& out) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  std::size_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
    std::size_t d = std::size_t(c - '0');
    if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool word_char(char32_t c) {
  if (c >= 0x0980 && c <= 0x09FF) return true;
  return u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) || u_isdigit(UChar32(c)) ||
         u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Lower case ASCII letters and digits: the bytes that stand for themselves in a word.
constexpr auto LOWER_WORD_BYTE = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[std::size_t(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[std::size_t(c)] = true;
  return t;
}();

// Calls `f` with each word of two or more characters in lower case as UTF-8 (whose byte order
// is the order of the code points): a view of `text` itself while the word is lower case ASCII
// as written (most words of most answers), else the word built in `cur`.
template <class F>
void for_each_word(std::string_view text, std::string& cur, F&& f) {
  std::size_t start = 0;  // of the word being read
  std::size_t chars = 0;
  bool built = false;  // the word is in `cur`
  auto flush = [&](std::size_t end) {
    if (chars >= 2) f(built ? std::string_view(cur) : text.substr(start, end - start));
    chars = 0;
    built = false;
  };
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (LOWER_WORD_BYTE[static_cast<unsigned char>(text[i])]) {
      std::size_t run = i + 1;
      while (run < n && LOWER_WORD_BYTE[static_cast<unsigned char>(text[run])]) ++run;
      if (chars == 0) start = i;
      chars += run - i;
      if (built) cur.append(text, i, run - i);
      i = run;
      continue;
    }
    const std::size_t at = i;
    const char32_t c = next_char(text, i);
    char32_t lower;
    if (c < 0x80) {  // ASCII without the property tables: letters and digits are the word characters
      if (c >= 'A' && c <= 'Z')
        lower = c - 'A' + 'a';
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        lower = c;  // written in more bytes than it takes
      else {
        flush(at);
        continue;
      }
    } else if (word_char(c)) {
      lower = char32_t(u_tolower(UChar32(c)));
    } else {
      flush(at);
      continue;
    }
    if (chars++ == 0) start = at;
    if (!built) {
      cur.assign(text, start, at - start);
      built = true;
    }
    zq::append_utf8(cur, lower);
  }
  flush(n);
}

std::uint64_t load_bytes(const char* p, std::size_t n) {
  std::uint64_t x = 0;
  std::memcpy(&x, p, n);
  return x;
}

// A word's hash from at most a few loads: eight bytes at a time, the last one to eight bytes
// read as two overlapping halves (or first, middle and last byte), the length mixed in first.
inline std::uint64_t word_hash(std::string_view word) {
  const char* p = word.data();
  const std::size_t n = word.size();
  std::uint64_t h = n * 0x9E3779B97F4A7C15ULL;
  auto mix = [&h](std::uint64_t x) {
    h = (h ^ x) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  };
  std::size_t i = 0;
  for (; i + 8 < n; i += 8) mix(load_bytes(p + i, 8));
  const std::size_t left = n - i;
  if (left >= 4)
    mix(load_bytes(p + i, 4) | load_bytes(p + n - 4, 4) << 32);
  else if (left > 0)
    mix(load_bytes(p + i, 1) | load_bytes(p + i + left / 2, 1) << 8 | load_bytes(p + n - 1, 1) << 16);
  return h;
}

// The event built where the sink's argument lives, its text copied once.
StreamEvent text_event(std::string_view text, std::size_t block) {
  StreamEvent event(std::in_place_type<TextEvent>);
  TextEvent& t = *std::get_if<TextEvent>(&event);
  t.text.assign(text);
  t.block = block;
  return event;
}

}  // namespace

std::string format_passages(const std::vector<NamedPassage>& passages, std::size_t cap) {
  std::string out;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    out += "<passage number=\"" + std::to_string(i + 1) + "\" name=\"" + without_quotes(passages[i].name) + "\">\n";
    out += trim(first_chars(passages[i].text, cap));
    out += "\n</passage>\n\n";
  }
  return out;
}

std::string citation_quote(std::string_view block_text, std::string_view passage_text) {
  return QuoteIndex(passage_text).quote(block_text);
}

QuoteIndex::QuoteIndex(std::string_view passage_text) {
  std::vector<std::string> words;
  std::string cur;
  auto add = [&](std::string_view raw) {
    std::string_view s = trim(raw);
    if (char_count(s) < 3) return;
    words.clear();
    for_each_word(s, cur, [&](std::string_view w) { words.emplace_back(w); });
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (const auto& w : words) entry(w).sentences.push_back(std::uint32_t(quotes_.size()));
    quotes_.push_back(first_chars(s, 300));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < passage_text.size();) {
    char32_t c = next_char(passage_text, i);
    if (c == '\n' || c == '!' || c == '.' || c == '?' || c == 0x0964) {
      add(passage_text.substr(start, i - start));
      start = i;
    }
  }
  add(passage_text.substr(start));
}

inline const QuoteIndex::Word* QuoteIndex::find(std::string_view word, std::uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t k = hash & mask;; k = (k + 1) & mask) {
    const std::uint32_t slot = slots_[k];
    if (slot == 0) return nullptr;
    const Word& w = words_[slot - 1];
    if (w.hash == hash && w.text == word) return &w;
  }
}

QuoteIndex::Word& QuoteIndex::entry(std::string_view word) {
  const std::uint64_t hash = word_hash(word);
  if (const Word* w = find(word, hash)) return words_[std::size_t(w - words_.data())];
  // At most half the slots taken, so that a probe for a word not there ends soon.
  if (2 * (words_.size() + 1) > slots_.size()) {
    slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), 0);
    for (std::size_t n = 0; n < words_.size(); ++n) place(words_[n].hash, std::uint32_t(n + 1));
  }
  words_.push_back({std::string(word), hash, {}});
  place(hash, std::uint32_t(words_.size()));
  return words_.back();
}

void QuoteIndex::place(std::uint64_t hash, std::uint32_t slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t k = hash & mask;
  while (slots_[k] != 0) k = (k + 1) & mask;
  slots_[k] = slot;
}

std::string QuoteIndex::quote(std::string_view block_text) const {
  if (quotes_.empty()) return {};
  // The scores of a passage of few sentences stay on the stack.
  constexpr std::size_t FEW = 64;
  std::size_t few[FEW];
  std::vector<std::size_t> many;
  std::size_t* scores = few;
  if (quotes_.size() <= FEW) {
    std::fill_n(few, quotes_.size(), 0);
  } else {
    many.assign(quotes_.size(), 0);
    scores = many.data();
  }
  std::string cur;
  for_each_word(block_text, cur, [&](std::string_view w) {
    if (const Word* found = find(w, word_hash(w)))
      for (std::uint32_t k : found->sentences) ++scores[k];
  });
  std::size_t best = 0;
  for (std::size_t k = 1; k < quotes_.size(); ++k)
    if (scores[k] > scores[best]) best = k;
  return std::string(quotes_[best]);
}

void CitationFilter::push(std::string_view text, const EventSink& sink) {
  // Text without a bracket, with nothing held back, goes on as it came.
  if (pending_.empty() && text.find('[') == std::string_view::npos) {
    if (!text.empty()) emit_text(text, sink);
    return;
  }
  pending_ += text;
  for (;;) {
    auto open = pending_.find('[');
    if (open == std::string::npos) {
      if (!pending_.empty()) emit_text(std::exchange(pending_, {}), sink);
      break;
    }
    if (open > 0) {
      emit_text(std::string_view(pending_).substr(0, open), sink);
      pending_.erase(0, open);
    }
    auto close = pending_.find(']');
    if (close != std::string::npos) {
      std::string_view inner(pending_.data() + 1, close - 1);
      bool only_allowed = true;
      for (char c : inner)
        if (!((c >= '0' && c <= '9') || c == ' ' || c == ',' || c == ';')) only_allowed = false;
      std::vector<std::size_t> numbers;
      std::size_t from = 0;
      for (std::size_t i = 0; i <= inner.size(); ++i) {
        if (i == inner.size() || inner[i] == ',' || inner[i] == ' ' || inner[i] == ';') {
          std::size_t n;
          if (i > from && read_number(inner.substr(from, i - from), n)) numbers.push_back(n);
          from = i + 1;
        }
      }
      if (!numbers.empty() && only_allowed) {
        emit_citation(numbers, sink);
        pending_.erase(0, close + 1);
      } else {
        emit_text("[", sink);
        pending_.erase(0, 1);
      }
      continue;
    }
    if (char_count(pending_) < 15) break;
    emit_text("[", sink);
    pending_.erase(0, 1);
  }
}

void CitationFilter::finish(const EventSink& sink) {
  if (pending_.empty()) return;
  std::string rest = std::move(pending_);
  pending_.clear();
  emit_text(rest, sink);
}

void CitationFilter::emit_text(std::string_view text, const EventSink& sink) {
  if (after_citation_ && !trim(text).empty()) {
    ++block_;
    block_text_.clear();
    after_citation_ = false;
  }
  block_text_ += text;
  sink(text_event(text, block_));
}

void CitationFilter::emit_citation(const std::vector<std::size_t>& numbers, const EventSink& sink) {
  for (std::size_t n : numbers) {
    if (n < 1 || n > passages_.size()) continue;
    if (quotes_.size() < passages_.size()) quotes_.resize(passages_.size());
    auto& index = quotes_[n - 1];
    if (!index) index = std::make_unique<QuoteIndex>(passages_[n - 1].text);
    sink(StreamEvent(std::in_place_type<CitationEvent>, index->quote(block_text_), block_, n - 1));
    after_citation_ = true;
  }
}

}  // namespace zq::ai
