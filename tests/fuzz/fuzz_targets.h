// Fuzz targets of our own readers and rules: each target takes one input of bytes, runs the code
// under test on it and checks what must hold for every input (no crash, and the target's own
// invariants: a normalised path is plain names, a title becomes a stem that reads back as itself,
// a record read and written reads back the same, ...). A target also knows how to make inputs of
// its own shape, so a seeded driver reaches deep paths without a coverage-guided engine.
// The same targets serve the GoogleTest driver (seeded, bounded, under the normal build) and, when
// the compiler is clang, one libFuzzer program per target.
#pragma once
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq::fuzz {

using Rng = std::mt19937_64;

struct Target {
  std::string_view name;  // also the corpus folder under tests/fuzz/corpus
  // Runs one input: the broken invariant in words, or none when everything held.
  std::optional<std::string> (*run)(std::string_view input);
  // A new input of the target's shape.
  std::string (*generate)(Rng& rng);
  // Fragments the mutator splices in (tokens of the input's language).
  std::span<const std::string_view> dictionary;
  std::size_t max_size;  // inputs are cut to this many bytes
};

std::span<const Target> targets();
const Target* find_target(std::string_view name);

// A changed copy of `input`: byte flips, inserted fragments, deletions, repeats, splices of `other`.
std::string mutate(std::string input, const Target& target, std::string_view other, Rng& rng);

// The input as a C string literal (for messages and reproduction).
std::string escaped(std::string_view input, std::size_t limit = 400);

}  // namespace zq::fuzz
