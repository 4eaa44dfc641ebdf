// The libFuzzer entry of one target (built only with clang; ZARNI_FUZZ_TARGET names the target):
//   zarni-libfuzz-html -max_total_time=300 -timeout=20 tests/fuzz/corpus/html
// A broken invariant aborts with its message, which libFuzzer reports with the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const zq::fuzz::Target* target = zq::fuzz::find_target(ZARNI_FUZZ_TARGET);
  if (!target) std::abort();
  if (size > target->max_size) return 0;
  if (auto fault = target->run(std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::fprintf(stderr, "invariant broken in %s: %s\n", ZARNI_FUZZ_TARGET, fault->c_str());
    std::abort();
  }
  return 0;
}
