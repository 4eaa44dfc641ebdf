// The passage block of a prompt and the citation filter over a model's streamed text.
#include "zq/ai/citations.h"

#include <unicode/uchar.h>

#include <limits>

#include "zq/ai/text.h"

namespace zq::ai {

namespace {

std::string without_quotes(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '"') c = '\'';
  return out;
}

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

std::vector<std::u32string> words_of(std::string_view text) {
  std::vector<std::u32string> words;
  std::u32string cur;
  auto flush = [&] {
    if (cur.size() >= 2) words.push_back(cur);
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (word_char(c)) {
      cur += char32_t(u_tolower(UChar32(c)));
    } else {
      flush();
    }
  }
  flush();
  return words;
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
  auto block_words = words_of(block_text);
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  for (std::size_t i = 0; i < passage_text.size();) {
    char32_t c = next_char(passage_text, i);
    if (c == '\n' || c == '!' || c == '.' || c == '?' || c == 0x0964) {
      sentences.push_back(passage_text.substr(start, i - start));
      start = i;
    }
  }
  sentences.push_back(passage_text.substr(start));
  std::string_view best;
  bool have_first = false;
  std::string_view first;
  std::size_t best_score = 0;
  for (auto raw : sentences) {
    std::string_view s = trim(raw);
    if (char_count(s) < 3) continue;
    if (!have_first) {
      first = s;
      have_first = true;
    }
    auto sw = words_of(s);
    std::size_t score = 0;
    for (const auto& w : block_words)
      for (const auto& x : sw)
        if (w == x) {
          ++score;
          break;
        }
    if (score > best_score) {
      best_score = score;
      best = s;
    }
  }
  std::string_view quote = best_score > 0 ? best : first;
  return std::string(first_chars(quote, 300));
}

void CitationFilter::push(std::string_view text, const EventSink& sink) {
  pending_ += text;
  std::vector<Item> items;
  for (;;) {
    auto open = pending_.find('[');
    if (open == std::string::npos) {
      if (!pending_.empty()) items.push_back({false, std::move(pending_), {}});
      pending_.clear();
      break;
    }
    if (open > 0) {
      items.push_back({false, pending_.substr(0, open), {}});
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
        items.push_back({true, {}, std::move(numbers)});
        pending_.erase(0, close + 1);
      } else {
        items.push_back({false, "[", {}});
        pending_.erase(0, 1);
      }
      continue;
    }
    if (char_count(pending_) < 15) break;
    items.push_back({false, "[", {}});
    pending_.erase(0, 1);
  }
  for (auto& item : items) {
    if (item.citation) emit_citation(item.numbers, sink);
    else emit_text(std::move(item.text), sink);
  }
}

void CitationFilter::finish(const EventSink& sink) {
  if (pending_.empty()) return;
  std::string rest = std::move(pending_);
  pending_.clear();
  emit_text(std::move(rest), sink);
}

void CitationFilter::emit_text(std::string text, const EventSink& sink) {
  if (after_citation_ && !trim(text).empty()) {
    ++block_;
    block_text_.clear();
    after_citation_ = false;
  }
  block_text_ += text;
  sink(TextEvent{std::move(text), block_});
}

void CitationFilter::emit_citation(const std::vector<std::size_t>& numbers, const EventSink& sink) {
  for (std::size_t n : numbers) {
    if (n < 1 || n > passages_.size()) continue;
    sink(CitationEvent{citation_quote(block_text_, passages_[n - 1].text), block_, n - 1});
    after_citation_ = true;
  }
}

}  // namespace zq::ai
