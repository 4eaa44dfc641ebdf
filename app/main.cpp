// The process entry of the windowed program: everything happens inside `run`. ZARNI_SMOKE is its
// documented test hook (testing/smoke.h).
#include "lib.h"
#include "testing/smoke.h"

int main(int argc, char** argv) {
  auto smoke = zarni::testing::Smoke::from_environment();
  return zarni::run(argc, argv, smoke.get());
}
