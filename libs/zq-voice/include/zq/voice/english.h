// English text for the local voice: the pronouncing lexicon, a run of text to phonemes (numbers,
// "%" and "&" first written out in words) and the phonemes to the voice's token ids. Apart from
// reading the lexicon file these keep no state and do no input or output.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zq/voice/voice.h"

namespace zq::voice {

// Lower-case word to its phoneme text (no separators).
using Lexicon = std::unordered_map<std::string, std::string>;

// None when the file cannot be read as UTF-8 text or holds no entry.
std::optional<Lexicon> read_lexicon(const std::filesystem::path& path);
std::optional<Lexicon> parse_lexicon(std::string_view text);
std::vector<std::string> english_phonemes(const Lexicon& lexicon, std::string_view word);
std::string normalise_english(const Lexicon& lexicon, std::string_view text);
// Numbers of 2,000,000,000,000 and more are read digit by digit ("two zero zero ...").
std::string english_number_words(std::uint64_t n);
std::string english_below_two_thousand(std::uint64_t n);
// "^", "_", then each known character's id followed by "_", then "$" (1, 0, 2 when missing).
std::vector<std::int64_t> english_token_ids(std::string_view phonemes, const TokenMap& tokens);

}  // namespace zq::voice
