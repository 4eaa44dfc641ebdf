// Session options of the local model and half-precision conversions (bit-exact, no FPU mode
// assumptions), see local_session.h.
#include "zq/ml/local_session.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "zq/ml/runtime.h"

namespace zq::ml {

// Opens a local ONNX model file as a session with fixed options, and converts between 32-bit
// floats and IEEE half precision by integer work on their bits. Errors about the file or its
// opening carry its path in front. The thread count is the reported one capped at 8, so 16 gives
// 8; hardware_concurrency may return 0 for "unknown", which becomes 4.
unsigned local_intra_op_threads(unsigned reported) { return reported == 0 ? 4u : std::min(reported, 8u); }

std::expected<std::unique_ptr<Ort::Session>, std::string> session_from_file(Ort::Env& env, const std::filesystem::path& path) {
  // Starts as an empty wrapper so that the real construction, which may throw, happens inside the
  // try while the object outlives it.
  Ort::SessionOptions options{nullptr};
  try {
    options = Ort::SessionOptions();
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    options.SetIntraOpNumThreads(static_cast<int>(local_intra_op_threads(std::thread::hardware_concurrency())));
    options.AddConfigEntry("session.disable_quant_qdq", "1");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const std::string shown = path.string();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected(shown + ": File at `" + shown + "` does not exist");
  auto session = open_session(env, path, options);
  if (!session) return std::unexpected(shown + ": " + session.error());
  return session;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0x1F) {
    // Infinity has mantissa 0; a NaN keeps its payload bits.
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts until the leading one reaches bit 10. For h = 0x0001 that takes ten shifts, e ends
      // at 9 and the exponent is 127 - 15 - 9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else {
    // 112 is the bias difference 127 - 15: 0x3C00 has exponent 15, giving 127 and so 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

std::uint16_t float_to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;
  // Setting 0x200 keeps a NaN whose upper payload bits are zero from turning into infinity.
  if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant ? 0x200u | (mant >> 13) : 0));
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 0x1F) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    if (e < -10) return sign;  // below half the smallest subnormal
    mant |= 0x800000u;
    // Puts the mantissa in units of 2^-24: for that value e is -9, the shift 23 and the result 1.
    const int shift = 14 - e;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1FFFu;
  // Ties go to the even neighbour. 65520 gives 0x7BFF with rest 0x1000, so it rounds up to 0x7C00,
  // infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent, up to infinity
  return static_cast<std::uint16_t>(sign | half);
}

std::vector<std::uint16_t> floats_to_halves(std::span<const float> values) {
  std::vector<std::uint16_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = float_to_half(values[i]);
  return out;
}

}  // namespace zq::ml
