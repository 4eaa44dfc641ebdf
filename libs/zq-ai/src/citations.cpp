// The passage block of a prompt and the citation filter over a model's streamed text.
#include "zq/ai/citations.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <utility>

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

// Calls `f` with each word of two or more characters, in lower case as UTF-8 (whose byte order
// is the order of the code points), built in `cur`.
template <class F>
void for_each_word(std::string_view text, std::string& cur, F&& f) {
  cur.clear();
  std::size_t chars = 0;  // of the word being read
  auto flush = [&] {
    if (chars >= 2) f(std::as_const(cur));
    cur.clear();
    chars = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c < 0x80) {  // ASCII without the property tables: letters and digits are the word characters
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        cur += char(c), ++chars;
      else if (c >= 'A' && c <= 'Z')
        cur += char(c - 'A' + 'a'), ++chars;
      else flush();
      continue;
    }
    if (word_char(c)) {
      zq::append_utf8(cur, char32_t(u_tolower(UChar32(c))));
      ++chars;
    } else {
      flush();
    }
  }
  flush();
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
  auto add = [this](std::string_view raw) {
    std::string_view s = trim(raw);
    if (char_count(s) < 3) return;
    std::vector<std::string> words;
    std::string cur;
    for_each_word(s, cur, [&](const std::string& w) { words.push_back(w); });
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    for (auto& w : words) sentences_of_[std::move(w)].push_back(std::uint32_t(quotes_.size()));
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

std::string QuoteIndex::quote(std::string_view block_text) const {
  if (quotes_.empty()) return {};
  std::vector<std::size_t> scores(quotes_.size(), 0);
  std::string cur;
  for_each_word(block_text, cur, [&](const std::string& w) {
    if (auto it = sentences_of_.find(w); it != sentences_of_.end())
      for (std::uint32_t k : it->second) ++scores[k];
  });
  std::size_t best = 0;
  for (std::size_t k = 1; k < scores.size(); ++k)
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
  sink(TextEvent{std::string(text), block_});
}

void CitationFilter::emit_citation(const std::vector<std::size_t>& numbers, const EventSink& sink) {
  for (std::size_t n : numbers) {
    if (n < 1 || n > passages_.size()) continue;
    if (quotes_.size() < passages_.size()) quotes_.resize(passages_.size());
    auto& index = quotes_[n - 1];
    if (!index) index = std::make_unique<QuoteIndex>(passages_[n - 1].text);
    sink(CitationEvent{index->quote(block_text_), block_, n - 1});
    after_citation_ = true;
  }
}

}  // namespace zq::ai
