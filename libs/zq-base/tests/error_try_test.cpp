// The failure-forwarding helpers: a value passes through, the first error is returned unchanged
// and nothing after it runs.
#include <gtest/gtest.h>

#include "zq/base/error.h"

namespace {

zq::Result<int> half(int n) {
  if (n % 2) return std::unexpected(zq::err("err.test.odd", "n", std::to_string(n)));
  return n / 2;
}

zq::Result<int> quarter(int n, int& steps) {
  ZQ_TRY(int h, half(n));
  ++steps;
  ZQ_TRY(int q, half(h));
  ++steps;
  return q;
}

zq::Status check_even(int n) {
  ZQ_TRY_VOID(half(n));
  return {};
}

}  // namespace

TEST(ErrorTry, ForwardsTheFirstFailureAndStops) {
  int steps = 0;
  EXPECT_EQ(quarter(8, steps), 2);
  EXPECT_EQ(steps, 2);
  steps = 0;
  EXPECT_EQ(quarter(6, steps).error(), zq::err("err.test.odd", "n", "3"));
  EXPECT_EQ(steps, 1);
  steps = 0;
  EXPECT_EQ(quarter(5, steps).error(), zq::err("err.test.odd", "n", "5"));
  EXPECT_EQ(steps, 0);
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(7).error().code(), "err.test.odd");
}
