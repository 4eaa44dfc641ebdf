// Bengali text for the local voice: one fixed form (NFC, abbreviations, symbols and numbers in
// words) and the voice's token ids. Pure functions; they keep no state and cannot fail.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zq/voice/voice.h"

namespace zq::voice {

// The text to be spoken: NFC; an abbreviation expanded where it starts a word; symbols and
// numbers written out; single blanks, none at either end.
std::string normalise_bengali(std::string_view text);
std::string bengali_number_words(std::uint64_t n);
// The blank id, then each known character's id followed by the blank id ("." reads as "।").
std::vector<std::int64_t> bengali_token_ids(std::string_view text, const TokenMap& tokens, std::int64_t blank);

}  // namespace zq::voice
