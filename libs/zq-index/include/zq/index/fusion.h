// Reciprocal-rank fusion of a search's two ranked lists: by words and by meaning, each a list of
// keys best first (a key is a note for the note search, a passage for the passages of an AI task).
// A key scores 1/(60 + its rank by words) + 2/(60 + its rank by meaning), a list it is missing
// from adding nothing. A rank counts distinct keys from 1, so only a key's first place in each
// list counts. The answer is ordered by score, highest first, equal scores by ascending key, so
// it is fully determined. This is the one place where the two lists are weighed.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zq::index {

inline constexpr double FUSION_K = 60.0;
inline constexpr double WORDS_WEIGHT = 1.0;
inline constexpr double MEANING_WEIGHT = 2.0;

struct Fused {
  std::int64_t key = 0;
  double score = 0;
  std::optional<std::size_t> word;     // where the key first stands in the word list
  std::optional<std::size_t> meaning;  // where it first stands in the meaning list
};

std::vector<Fused> fuse(const std::vector<std::int64_t>& words, const std::vector<std::int64_t>& meaning);

// IEEE total order keys, so that sorting never breaks on a NaN.
inline std::int32_t total_order_key(float f) {
  auto b = std::bit_cast<std::int32_t>(f);
  return b < 0 ? std::int32_t(b ^ 0x7fffffff) : b;
}
inline std::int64_t total_order_key(double d) {
  auto b = std::bit_cast<std::int64_t>(d);
  return b < 0 ? std::int64_t(b ^ 0x7fffffffffffffffLL) : b;
}

}  // namespace zq::index
