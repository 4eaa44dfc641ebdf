// Reciprocal-rank fusion (see zq/index/fusion.h).
#include "zq/index/fusion.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace zq::index {

// Merges two ranked key lists into one, best first, by adding weight / (FUSION_K + rank) for each
// list a key stands in. A key found in both lists gathers both parts in one map entry.
std::vector<Fused> fuse(const std::vector<std::int64_t>& words, const std::vector<std::int64_t>& meaning) {
  std::map<std::int64_t, Fused> by_key;  // ascending key: the order of equal scores
  auto add = [&](const std::vector<std::int64_t>& list, double weight, std::optional<std::size_t> Fused::*where) {
    std::unordered_set<std::int64_t> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!seen.insert(list[i]).second) continue;
      Fused& f = by_key[list[i]];
      f.key = list[i];
      // Rank counts distinct keys from 1: in 7, 7, 7, 9 key 9 has rank 2. The place stored below
      // is its raw index 3, which search uses to find the passage.
      f.score += weight / (FUSION_K + double(seen.size()));
      f.*where = i;
    }
  };
  add(words, WORDS_WEIGHT, &Fused::word);
  add(meaning, MEANING_WEIGHT, &Fused::meaning);
  std::vector<Fused> out;
  out.reserve(by_key.size());
  for (auto& [k, f] : by_key) out.push_back(f);
  std::stable_sort(out.begin(), out.end(),
                   [](const Fused& a, const Fused& b) { return total_order_key(a.score) > total_order_key(b.score); });
  return out;
}

}  // namespace zq::index
