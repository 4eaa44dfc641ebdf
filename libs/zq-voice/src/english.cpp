// English text for the local voice: lexicon, phonemes of words, numbers in words and token ids.
// Numbers past the rules' reach (2,000,000,000,000 and more, or more digits than 64 bits hold)
// are read digit by digit, as the Bengali rules do, instead of failing.
#include "zq/voice/english.h"

#include <cstring>

#include <unicode/uchar.h>

#include "token_table.h"
#include "utf8.h"
#include "zq/base/json.h"

namespace zq::voice {
namespace {

constexpr std::string_view ONES[20] = {"zero",    "one",     "two",       "three",    "four",
                                       "five",    "six",     "seven",     "eight",    "nine",
                                       "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                       "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::string_view TENS[10] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
struct Scale {
  std::uint64_t value;
  std::string_view word;
};
constexpr Scale SCALES[] = {{1'000'000'000, "billion"}, {1'000'000, "million"}, {1'000, "thousand"}};
constexpr std::uint64_t WORDS_BELOW = 2'000'000'000'000ULL;
constexpr std::size_t NUMBER_MEMO_LIMIT = 4096;

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(UChar32(c));
}

std::string digit_words(std::string_view digits) {
  std::string out;
  for (char d : digits) {
    if (!out.empty()) out += ' ';
    out += ONES[d - '0'];
  }
  return out;
}

const std::string* find(const Lexicon& lex, const std::string& word) {
  auto it = lex.find(word);
  return it == lex.end() ? nullptr : &it->second;
}

// The lexicon's answers for the words of one text, by their spelling as written: prose repeats
// its words, and one look here costs less than lower-casing and the lexicon's own hashing. It
// stops taking new words at a bound, so a text of endless distinct words costs no more memory.
class WordMemo {
 public:
  // The phonemes of a word the lexicon holds, or null when not known yet.
  const std::string* find(std::string_view word, std::uint64_t h) const {
    for (std::size_t k = h & mask_;; k = (k + 1) & mask_) {
      const Slot& slot = slots_[k];
      if (!slot.phonemes) return nullptr;
      if (slot.hash == h && slot.word == word) return slot.phonemes;
    }
  }
  void add(std::string_view word, std::uint64_t h, const std::string* phonemes) {
    if (count_ >= LIMIT) return;
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(Slot{std::string(word), h, phonemes});
    ++count_;
  }
  // Eight bytes at a time: words are short.
  static std::uint64_t hash(std::string_view word) {
    std::uint64_t h = word.size() * 0x9E3779B97F4A7C15ULL;
    std::size_t at = 0;
    for (; at + 8 <= word.size(); at += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, word.data() + at, 8);
      h = (h ^ chunk) * 0xFF51AFD7ED558CCDULL;
      h ^= h >> 32;
    }
    std::uint64_t rest = 0;
    std::memcpy(&rest, word.data() + at, word.size() - at);
    h = (h ^ rest) * 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 29);
  }

 private:
  static constexpr std::size_t LIMIT = 1 << 16;
  struct Slot {
    std::string word;
    std::uint64_t hash = 0;
    const std::string* phonemes = nullptr;
  };
  void place(Slot slot) {
    std::size_t k = slot.hash & mask_;
    while (slots_[k].phonemes) k = (k + 1) & mask_;
    slots_[k] = std::move(slot);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.size() * 2);
    mask_ = slots_.size() - 1;
    for (auto& slot : old)
      if (slot.phonemes) place(std::move(slot));
  }
  std::vector<Slot> slots_ = std::vector<Slot>(256);
  std::size_t mask_ = 255;
  std::size_t count_ = 0;
};

}  // namespace

std::optional<Lexicon> parse_lexicon(std::string_view text) {
  Lexicon lex;
  for (const std::string_view line : zq::split_lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t bars = line.find(" || ");
    if (bars != std::string_view::npos) {
      std::string word = zq::lower_case(zq::trim_ws(line.substr(0, bars)));
      std::string phonemes = zq::collapse_ws(line.substr(bars + 4));
      std::erase(phonemes, ' ');
      if (!word.empty() && !phonemes.empty()) lex.insert_or_assign(std::move(word), std::move(phonemes));
    }
  }
  if (lex.empty()) return std::nullopt;
  return lex;
}

std::optional<Lexicon> read_lexicon(const std::filesystem::path& path) {
  auto text = zq::read_file(path);
  if (!text || !zq::valid_utf8(*text)) return std::nullopt;
  return parse_lexicon(*text);
}

std::vector<std::string> english_phonemes(const Lexicon& lex, std::string_view word) {
  const std::string w = zq::lower_case(word);
  if (const auto* p = find(lex, w)) return {*p};
  std::string stem = w;
  while (stem.size() >= 2 && stem.ends_with("'s")) stem.resize(stem.size() - 2);
  if (stem != w)
    if (const auto* p = find(lex, stem)) return {*p + "z"};
  // The character boundaries of the word, for the compound split and the letters.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < w.size(); i += utf8::next(w, i).len) starts.push_back(i);
  const std::size_t n = starts.size();
  if (n >= 4) {
    for (std::size_t k = n - 2; k >= 2; --k) {
      const std::string head = w.substr(0, starts[k]);
      const std::string tail = w.substr(starts[k]);
      const auto* a = find(lex, head);
      if (!a) continue;
      if (const auto* b = find(lex, tail)) return {*a, *b};
    }
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t end = k + 1 < n ? starts[k + 1] : w.size();
    if (const auto* p = find(lex, w.substr(starts[k], end - starts[k]))) out.push_back(*p);
  }
  return out;
}

std::string english_below_two_thousand(std::uint64_t n) {
  if (n >= 2000) return digit_words(std::to_string(n));
  std::string out;
  auto add = [&out](std::string_view w) {
    if (!out.empty()) out += ' ';
    out += w;
  };
  if (n >= 100) {
    add(ONES[n / 100]);
    add("hundred");
  }
  const std::uint64_t r = n % 100;
  if (r >= 20) {
    add(TENS[r / 10]);
    if (r % 10 != 0) add(ONES[r % 10]);
  } else if (r != 0 || n == 0) {
    add(ONES[r]);
  }
  return out;
}

std::string english_number_words(std::uint64_t n) {
  if (n >= WORDS_BELOW) return digit_words(std::to_string(n));
  if (n >= 1100 && n <= 1999 && n % 100 != 0) {
    std::string out(ONES[n / 100]);
    out += ' ';
    const std::uint64_t r = n % 100;
    if (r >= 10) {
      out += english_below_two_thousand(r);
    } else {
      out += "oh ";
      out += ONES[r];
    }
    return out;
  }
  std::string out;
  bool any = false;
  for (const auto& s : SCALES) {
    if (n >= s.value) {
      if (!out.empty()) out += ' ';
      out += english_below_two_thousand(n / s.value);
      out += ' ';
      out += s.word;
      n %= s.value;
      any = true;
    }
  }
  if (n != 0 || !any) {
    if (!out.empty()) out += ' ';
    out += english_below_two_thousand(n);
  }
  return out;
}

std::string normalise_english(const Lexicon& lex, std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  bool any = false;
  auto add = [&](std::string_view piece) {
    if (any) out += ' ';
    out += piece;
    any = true;
  };
  std::string scratch;
  WordMemo memo;
  auto add_word = [&](std::string_view word) {
    const std::uint64_t h = WordMemo::hash(word);
    if (const std::string* known = memo.find(word, h)) {
      add(*known);
      return;
    }
    // Most words are plain ASCII and in the lexicon: look them up without further copies.
    bool ascii = true;
    scratch.assign(word);
    for (char& ch : scratch) {
      if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    }
    if (ascii) {
      if (auto it = lex.find(scratch); it != lex.end()) {
        memo.add(word, h, &it->second);
        add(it->second);
        return;
      }
    }
    for (const auto& p : english_phonemes(lex, word)) add(p);
  };
  std::string digits;
  std::unordered_map<std::string_view, std::string> numbers;  // by the text as written
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Cp c = utf8::next(s, i);
    if (c.cp >= '0' && c.cp <= '9') {
      digits.clear();
      std::size_t j = i;
      while (j < s.size()) {
        if (s[j] >= '0' && s[j] <= '9') {
          digits += s[j++];
        } else if (s[j] == ',' && j + 1 < s.size() && s[j + 1] >= '0' && s[j + 1] <= '9') {
          ++j;
        } else {
          break;
        }
      }
      const std::size_t whole_end = j;
      const bool decimal = j + 1 < s.size() && s[j] == '.' && s[j + 1] >= '0' && s[j + 1] <= '9';
      if (decimal)
        for (++j; j < s.size() && s[j] >= '0' && s[j] <= '9';) ++j;
      // A number written as before reads as before: its phonemes joined are kept.
      const std::string_view number = s.substr(i, j - i);
      if (auto seen = numbers.find(number); seen != numbers.end()) {
        if (!seen->second.empty()) add(seen->second);
        i = j;
        continue;
      }
      const std::size_t mark = out.size();
      const bool was_any = any;
      std::size_t lead = 0;
      while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
      const std::string_view significant = std::string_view(digits).substr(lead);
      std::string words;
      if (significant.size() > 13) {
        words = digit_words(significant);
      } else {
        std::uint64_t value = 0;
        for (char d : significant) value = value * 10 + std::uint64_t(d - '0');
        words = english_number_words(value);
      }
      if (decimal) {
        words += " point";
        for (std::size_t k = whole_end + 1; k < j; ++k) {
          words += ' ';
          words += ONES[s[k] - '0'];
        }
      }
      std::size_t a = 0;
      while (a < words.size()) {
        std::size_t b = words.find(' ', a);
        if (b == std::string::npos) b = words.size();
        add_word(std::string_view(words).substr(a, b - a));
        a = b + 1;
      }
      if (numbers.size() < NUMBER_MEMO_LIMIT)
        numbers.emplace(number, out.substr(mark + (was_any && out.size() > mark ? 1 : 0)));
      i = j;
      continue;
    }
    if (is_letter(c.cp)) {
      std::size_t j = i;
      while (j < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[j]);
        if ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') {  // an ASCII letter, the usual case
          ++j;
          continue;
        }
        const utf8::Cp d = utf8::next(s, j);
        if (is_letter(d.cp)) {
          j += d.len;
        } else if (d.cp == '\'' && j + 1 < s.size() && is_letter(utf8::next(s, j + 1).cp)) {
          j += 1;
        } else {
          break;
        }
      }
      add_word(s.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c.cp) {
      case '!':
      case '.':
      case '?':
        if (any) {
          out += char(c.cp);  // no blank before a mark
        }
        break;
      case ',':
      case ':':
      case ';':
      case 0x2013:
      case 0x2014:
        if (any) out += ',';
        break;
      case '%':
        add_word("percent");
        break;
      case '&':
        add_word("and");
        break;
      default:
        break;
    }
    i += c.len;
  }
  return out;
}

std::vector<std::int64_t> english_token_ids(std::string_view phonemes, const TokenMap& tokens) {
  return english_token_ids(phonemes, TokenTable(tokens, 0x0400));
}

std::vector<std::int64_t> english_token_ids(std::string_view phonemes, const TokenTable& table) {
  std::int64_t start = 1, pad = 0, end = 2;
  if (!table.find('^', "^", start)) start = 1;
  if (!table.find('_', "_", pad)) pad = 0;
  if (!table.find('$', "$", end)) end = 2;
  // Sized by the known ASCII characters and every other byte, which bounds the characters the
  // rest can make; so the ids are written without a check, and a repeated call gets its memory
  // back from the allocator instead of fresh pages.
  std::size_t most = 0;
  for (char ch : phonemes) {
    const unsigned char b = static_cast<unsigned char>(ch);
    most += b < 0x80 ? table.known[b] : 1;
  }
  // Two more than needed, for the pair written for an unknown character and then taken back.
  std::vector<std::int64_t> ids(2 * most + 5);
  std::int64_t* w = ids.data();
  *w++ = start;
  *w++ = pad;
  const std::uint8_t* known = table.known.data();
  const std::int64_t* ascii_ids = table.ids.data();
  for (std::size_t i = 0; i < phonemes.size();) {
    const unsigned char b = static_cast<unsigned char>(phonemes[i]);
    if (b < 0x80) {
      w[0] = ascii_ids[b];
      w[1] = pad;
      w += 2 * known[b];
      ++i;
      continue;
    }
    const utf8::Cp c = utf8::next(phonemes, i);
    std::int64_t id = 0;
    if (table.find(c.cp, phonemes.substr(i, c.len), id)) {
      *w++ = id;
      *w++ = pad;
    }
    i += c.len;
  }
  *w++ = end;
  ids.resize(std::size_t(w - ids.data()));
  return ids;
}

}  // namespace zq::voice
