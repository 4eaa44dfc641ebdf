// The keyword query (see zq/index/query.h).
#include "zq/index/query.h"

#include <algorithm>

#include "zq/index/text.h"

namespace zq::index {

const std::array<std::string_view, 65> STOP_WORDS = {
    "এবং", "ও", "আর", "কি", "কী", "এই", "সেই", "যে", "তা", "না", "হয়", "হলো",
    "করে", "করা", "থেকে", "জন্য", "সাথে", "সঙ্গে", "একটি", "একটা", "এর", "তার", "কে", "কোন",
    "কীভাবে", "কিভাবে", "কেন", "নিয়ে", "দিয়ে", "আছে", "ছিল", "হবে", "বা", "কিন্তু",
    "the", "a", "an", "of", "to", "in", "on", "at", "is", "are", "was", "were", "be", "and", "or", "for",
    "with", "by", "it", "this", "that", "as", "from", "how", "what", "why", "which", "do", "does", "i", "my"};

std::vector<std::string> query_terms(std::string_view query) {
  std::string text = lower_full(nfc(query));
  std::vector<std::string> all;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_char(text, i);
    if (is_term_char(c)) {
      cur.append(text, start, i - start);
    } else if (!cur.empty()) {
      all.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) all.push_back(std::move(cur));
  std::vector<std::string> kept;
  for (const auto& t : all)
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), t) == STOP_WORDS.end()) kept.push_back(t);
  return kept.empty() ? all : kept;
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
