// The keyword query (see zq/index/query.h).
#include "zq/index/query.h"

#include <algorithm>
#include <unordered_set>

#include "zq/index/text.h"

namespace zq::index {

const std::array<std::string_view, 65> STOP_WORDS = {
    "এবং", "ও", "আর", "কি", "কী", "এই", "সেই", "যে", "তা", "না", "হয়", "হলো",
    "করে", "করা", "থেকে", "জন্য", "সাথে", "সঙ্গে", "একটি", "একটা", "এর", "তার", "কে", "কোন",
    "কীভাবে", "কিভাবে", "কেন", "নিয়ে", "দিয়ে", "আছে", "ছিল", "হবে", "বা", "কিন্তু",
    "the", "a", "an", "of", "to", "in", "on", "at", "is", "are", "was", "were", "be", "and", "or", "for",
    "with", "by", "it", "this", "that", "as", "from", "how", "what", "why", "which", "do", "does", "i", "my"};

std::vector<std::string> query_terms(std::string_view query) {
  std::string text = lower_case(nfc(query));
  // Each distinct term once, cut to MAX_TERM_CHARS: FTS5's work (and its snippet's) grows with
  // the product of the phrases and the matched tokens, so a query of one word typed 500 times
  // must cost what the word costs once.
  std::vector<std::string> all;
  std::unordered_set<std::string> seen;
  std::string cur;
  std::size_t cur_chars = 0;
  auto end_term = [&] {
    if (!cur.empty() && seen.insert(cur).second) all.push_back(cur);
    cur.clear();
    cur_chars = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_char(text, i);
    if (is_term_char(c)) {
      if (cur_chars < MAX_TERM_CHARS) {  // a longer word is searched by its prefix
        cur.append(text, start, i - start);
        ++cur_chars;
      }
    } else {
      end_term();
    }
  }
  end_term();
  std::vector<std::string> kept;
  for (const auto& t : all)
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), t) == STOP_WORDS.end()) kept.push_back(t);
  std::vector<std::string>& out = kept.empty() ? all : kept;
  if (out.size() > MAX_QUERY_TERMS) out.resize(MAX_QUERY_TERMS);
  return std::move(out);
}

std::string fts_query(const std::vector<std::string>& terms) {
  std::string q;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    if (k) q += " OR ";
    q += '"';
    q += terms[k];
    q += "\"*";
  }
  return q;
}

}  // namespace zq::index
