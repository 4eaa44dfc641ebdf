// The ids of a token map's one-character symbols below a limit in a flat table, so that turning a
// text into ids needs no hashing for the characters a voice speaks; a loaded voice builds it once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "utf8.h"
#include "zq/voice/voice.h"

namespace zq::voice {

struct TokenTable {
  const TokenMap* map = nullptr;
  char32_t limit = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::uint8_t> known;

  TokenTable() = default;
  TokenTable(const TokenMap& m, char32_t lim) : map(&m), limit(lim), ids(lim, 0), known(lim, 0) {
    for (const auto& [symbol, id] : m) {
      if (symbol.empty()) continue;
      const utf8::Cp c = utf8::next(symbol, 0);
      if (c.len == symbol.size() && c.cp < lim) {
        ids[c.cp] = id;
        known[c.cp] = 1;
      }
    }
  }
  // The id of one character (its UTF-8 bytes in `text`), if the map holds it.
  bool find(char32_t cp, std::string_view bytes, std::int64_t& id) const {
    if (cp < limit) {
      id = ids[cp];
      return known[cp] != 0;
    }
    auto it = map->find(std::string(bytes));
    if (it == map->end()) return false;
    id = it->second;
    return true;
  }
};

std::vector<std::int64_t> bengali_token_ids(std::string_view text, const TokenTable& table, std::int64_t blank);
std::vector<std::int64_t> english_token_ids(std::string_view phonemes, const TokenTable& table);

}  // namespace zq::voice
