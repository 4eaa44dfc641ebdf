// Reciprocal-rank fusion on its own: the worked scores, ranks that count distinct keys, and the
// places each key keeps for its representative entry.
#include <gtest/gtest.h>

#include "zq/index/fusion.h"

using namespace zq::index;

namespace {

struct Case {
  const char* what;
  std::vector<std::int64_t> words, meaning;
  std::vector<std::pair<std::int64_t, double>> want;  // key and score, in answer order
};

TEST(Fusion, ScoresAndOrder) {
  const Case cases[] = {
      {"first in both", {7}, {7}, {{7, 3.0 / 61}}},
      {"words only, then meaning only", {1, 2}, {}, {{1, 1.0 / 61}, {2, 1.0 / 62}}},
      {"meaning weighs twice", {1}, {2}, {{2, 2.0 / 61}, {1, 1.0 / 61}}},
      {"second by words, first by meaning", {9, 5}, {5}, {{5, 1.0 / 62 + 2.0 / 61}, {9, 1.0 / 61}}},
      // A key repeated in a list (several passages of one note) counts at its first place only,
      // and the next key takes rank 2, not 4.
      {"repeats count once", {4, 4, 4, 8}, {}, {{4, 1.0 / 61}, {8, 1.0 / 62}}},
      {"crossed places", {3, 6}, {6, 3}, {{6, 1.0 / 62 + 2.0 / 61}, {3, 1.0 / 61 + 2.0 / 62}}},
      {"nothing", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = fuse(c.words, c.meaning);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].key, c.want[k].first) << c.what;
      EXPECT_EQ(got[k].score, c.want[k].second) << c.what;
    }
  }
}

TEST(Fusion, FirstPlacesAreKept) {
  auto f = fuse({5, 2, 5}, {2, 9, 2});
  ASSERT_EQ(f.size(), 3u);
  for (const auto& e : f) {
    if (e.key == 2) {
      EXPECT_EQ(e.word, 1u);
      EXPECT_EQ(e.meaning, 0u);
    } else if (e.key == 5) {
      EXPECT_EQ(e.word, 0u);
      EXPECT_FALSE(e.meaning);
    } else {
      EXPECT_EQ(e.key, 9);
      EXPECT_FALSE(e.word);
      EXPECT_EQ(e.meaning, 1u);
    }
  }
}

}  // namespace
