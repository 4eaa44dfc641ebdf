// The keyword query: the user's text becomes a list of terms of our own definition (runs of term
// characters after NFC and full lower-casing, common words dropped) and an FTS5 expression of
// quoted prefix phrases. The user's text never reaches FTS5 unchanged: a term holds only term
// characters, so no quote or operator can be smuggled into the expression.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zq::index {

// Bounds on what one query asks of FTS5: the first MAX_QUERY_TERMS distinct terms, each cut to its
// first MAX_TERM_CHARS characters (Unicode scalar values), which still match as a prefix.
inline constexpr std::size_t MAX_QUERY_TERMS = 32;
inline constexpr std::size_t MAX_TERM_CHARS = 64;
// A search reads at most this many characters of the query: far more than the embedder's 512
// tokens take in, so only a pasted book is cut, and its cost stays bounded before the model.
inline constexpr std::size_t MAX_QUERY_CHARS = 16384;

// 34 Bengali words, then 31 English ones; lower case, NFC.
extern const std::array<std::string_view, 65> STOP_WORDS;

// The distinct terms to search for, in the order of their first occurrence, within the bounds
// above; empty when the text holds no term character. When every term is a stop word the stop
// words themselves are kept.
std::vector<std::string> query_terms(std::string_view query);
// `"t1"* OR "t2"* …` for a non-empty term list.
std::string fts_query(const std::vector<std::string>& terms);

}  // namespace zq::index
