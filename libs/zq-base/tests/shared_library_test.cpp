// Opening an engine library on first need: a real system library is bound and called, and a
// missing library or function is an answered text naming it, never a crash.
#include <gtest/gtest.h>

#include <cmath>

#include "zq/base/shared_library.h"

namespace {

struct MathTable {
  decltype(&::cos) cos;
  decltype(&::sqrt) sqrt;
};

TEST(SharedLibrary, BindsAndCallsTheFunctionsOfARealLibrary) {
  auto lib = zq::SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(lib) << lib.error();
  MathTable t{};
  std::string error;
  ZQ_BIND(*lib, t, cos, error);
  ZQ_BIND(*lib, t, sqrt, error);
  ASSERT_EQ(error, "");
  EXPECT_DOUBLE_EQ(t.cos(0.0), 1.0);
  EXPECT_DOUBLE_EQ(t.sqrt(9.0), 3.0);
}

TEST(SharedLibrary, MissingLibraryAndMissingFunctionAreNamedInTheAnswer) {
  auto none = zq::SharedLibrary::open("libzarni-no-such-engine.so.9");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("libzarni-no-such-engine.so.9"), std::string::npos) << none.error();

  auto lib = zq::SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(lib) << lib.error();
  struct {
    double (*first)(double);
    double (*second)(double);
  } t{};
  std::string error;
  lib->bind(t.first, "zarni_no_such_function", error);
  lib->bind(t.second, "zarni_nor_this_one", error);
  EXPECT_EQ(t.first, nullptr);
  EXPECT_EQ(t.second, nullptr);
  // The first failure is the one kept.
  EXPECT_EQ(error, "libm.so.6: no symbol zarni_no_such_function");
}

}  // namespace
