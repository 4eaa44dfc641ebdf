// Opening an engine library on first need: a real system library is bound and called, and a
// missing library or function is an answered text naming it, never a crash.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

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

// An engine's table is filled once, from its libraries in order; the first library that cannot be
// opened, or the first missing function, is its failure, the same on every later call.
template <int Which>
const zq::EngineTable<MathTable>& math_engine(std::array<std::string, 2> names, int* binds) {
  return zq::engine_table<MathTable>(
      names, [binds](const std::vector<zq::SharedLibrary>& libs, MathTable& t, std::string& error) {
        ++*binds;
        ZQ_BIND(libs[1], t, cos, error);
        ZQ_BIND(libs[1], t, sqrt, error);
      });
}

TEST(SharedLibrary, AnEngineTableIsFilledOnceAndKeepsItsFailure) {
  int binds = 0;
  const auto* ok = &math_engine<0>({"libc.so.6", "libm.so.6"}, &binds);
  ASSERT_TRUE(ok->state) << ok->state.error();
  EXPECT_DOUBLE_EQ(ok->fns.cos(0.0), 1.0);
  EXPECT_EQ(&math_engine<0>({"libc.so.6", "libm.so.6"}, &binds), ok);
  EXPECT_EQ(binds, 1);

  const auto* missing = &math_engine<1>({"libzarni-no-such-engine.so.9", "libm.so.6"}, &binds);
  ASSERT_FALSE(missing->state);
  EXPECT_NE(missing->state.error().find("libzarni-no-such-engine.so.9"), std::string::npos) << missing->state.error();
  // Its own reason, so that it is never taken for a fault of what the engine was to read.
  EXPECT_TRUE(missing->state.error().starts_with(std::string(zq::ENGINE_MISSING) + ": ")) << missing->state.error();
  EXPECT_EQ(binds, 1) << "nothing is bound when a library is missing";
  EXPECT_FALSE(math_engine<1>({"libc.so.6", "libm.so.6"}, &binds).state) << "the failure is kept";
}

}  // namespace
