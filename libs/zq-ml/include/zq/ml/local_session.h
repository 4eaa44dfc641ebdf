// Sessions of the local language model and the 16-bit float conversions its tensors need.
// Every session of the local model is made the same way: layout-level graph optimisation, at most
// 8 intra-op threads, the quantised-graph QDQ rewriting switched off, default CPU execution.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Ort {
struct Env;
struct Session;
}  // namespace Ort

namespace zq::ml {

// The runtime's intra-op threads for a machine reporting `reported` hardware threads (0 = unknown).
unsigned local_intra_op_threads(unsigned reported);

// A session of one model file of the local model; a failure answers "{path}: {runtime's text}".
std::expected<std::unique_ptr<Ort::Session>, std::string> session_from_file(Ort::Env& env, const std::filesystem::path& path);

// IEEE 754 half precision: widening is exact; narrowing rounds to nearest, ties to even, with
// overflow to infinity and NaN kept NaN.
float half_to_float(std::uint16_t h);
std::uint16_t float_to_half(float f);
std::vector<std::uint16_t> floats_to_halves(std::span<const float> values);

}  // namespace zq::ml
