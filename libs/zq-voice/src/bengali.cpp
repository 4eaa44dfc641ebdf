// Bengali text for the local voice. The abbreviations and the symbols are replaced and the
// numbers written out in one walk over the NFC text (an expansion holds no digit, symbol or
// abbreviation of its own, so one walk reads as the rules' passes do); an abbreviation is
// expanded only where it starts a word, so a word that merely ends like one is read as itself.
#include "zq/voice/bengali.h"

#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "token_table.h"
#include "utf8.h"

namespace zq::voice {
namespace {

// Generated from the rule tables: the abbreviations in their order, and the words 0 to 99.
constexpr std::pair<std::string_view, std::string_view> ABBREVIATIONS[] = {
    {"খ্রিঃপূঃ", "খ্রিস্টপূর্ব"},
    {"খ্রি.পূ.", "খ্রিস্টপূর্ব"},
    {"বিঃদ্রঃ", "বিশেষ দ্রষ্টব্য"},
    {"বি.দ্র.", "বিশেষ দ্রষ্টব্য"},
    {"কি.মি.", "কিলোমিটার"},
    {"সে.মি.", "সেন্টিমিটার"},
    {"মি.মি.", "মিলিমিটার"},
    {"কি.গ্রা.", "কিলোগ্রাম"},
    {"ডাঃ", "ডাক্তার"},
    {"ডা.", "ডাক্তার"},
    {"ডঃ", "ডক্টর"},
    {"ড.", "ডক্টর"},
    {"মোঃ", "মোহাম্মদ"},
    {"মো.", "মোহাম্মদ"},
    {"মুহাঃ", "মুহাম্মদ"},
    {"মোসাঃ", "মোসাম্মত"},
    {"মোছাঃ", "মোছাম্মত"},
    {"মিঃ", "মিস্টার"},
    {"অধ্যাঃ", "অধ্যাপক"},
    {"প্রফে.", "প্রফেসর"},
    {"অবঃ", "অবসরপ্রাপ্ত"},
    {"ইঞ্জিঃ", "ইঞ্জিনিয়ার"},
    {"অ্যাডঃ", "অ্যাডভোকেট"},
    {"লিঃ", "লিমিটেড"},
    {"কোং", "কোম্পানি"},
    {"পৃঃ", "পৃষ্ঠা"},
    {"পৃ.", "পৃষ্ঠা"},
    {"খ্রিঃ", "খ্রিস্টাব্দ"},
    {"খ্রি.", "খ্রিস্টাব্দ"},
    {"(সা.)", "সাল্লাল্লাহু আলাইহি ওয়াসাল্লাম"},
    {"(রা.)", "রাদিয়াল্লাহু আনহু"},
};
constexpr std::string_view NUMBER_WORDS[100] = {
    "শূন্য", "এক", "দুই", "তিন", "চার", "পাঁচ", "ছয়", "সাত", "আট", "নয়",
    "দশ", "এগারো", "বারো", "তেরো", "চৌদ্দ", "পনেরো", "ষোলো", "সতেরো", "আঠারো", "উনিশ",
    "বিশ", "একুশ", "বাইশ", "তেইশ", "চব্বিশ", "পঁচিশ", "ছাব্বিশ", "সাতাশ", "আটাশ", "উনত্রিশ",
    "ত্রিশ", "একত্রিশ", "বত্রিশ", "তেত্রিশ", "চৌত্রিশ", "পঁয়ত্রিশ", "ছত্রিশ", "সাঁইত্রিশ", "আটত্রিশ", "উনচল্লিশ",
    "চল্লিশ", "একচল্লিশ", "বিয়াল্লিশ", "তেতাল্লিশ", "চুয়াল্লিশ", "পঁয়তাল্লিশ", "ছেচল্লিশ", "সাতচল্লিশ", "আটচল্লিশ", "উনপঞ্চাশ",
    "পঞ্চাশ", "একান্ন", "বাহান্ন", "তিপ্পান্ন", "চুয়ান্ন", "পঞ্চান্ন", "ছাপ্পান্ন", "সাতান্ন", "আটান্ন", "উনষাট",
    "ষাট", "একষট্টি", "বাষট্টি", "তেষট্টি", "চৌষট্টি", "পঁয়ষট্টি", "ছেষট্টি", "সাতষট্টি", "আটষট্টি", "উনসত্তর",
    "সত্তর", "একাত্তর", "বাহাত্তর", "তিয়াত্তর", "চুয়াত্তর", "পঁচাত্তর", "ছিয়াত্তর", "সাতাত্তর", "আটাত্তর", "উনআশি",
    "আশি", "একাশি", "বিরাশি", "তিরাশি", "চুরাশি", "পঁচাশি", "ছিয়াশি", "সাতাশি", "অষ্টআশি", "উননব্বই",
    "নব্বই", "একানব্বই", "বিরানব্বই", "তিরানব্বই", "চুরানব্বই", "পঁচানব্বই", "ছিয়ানব্বই", "সাতানব্বই", "আটানব্বই", "নিরানব্বই",
};

constexpr std::string_view HUNDRED = "শো";
constexpr std::string_view DECIMAL = " দশমিক";
struct Scale {
  std::uint64_t value;
  std::string_view word;
};
constexpr Scale SCALES[] = {{10'000'000, "কোটি"}, {100'000, "লাখ"}, {1'000, "হাজার"}};
constexpr std::uint64_t DIGIT_BY_DIGIT_FROM = 1'000'000'000'000ULL;

int digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 0x09e6 && c <= 0x09ef) return int(c - 0x09e6);
  return -1;
}

// Letters and marks continue a word; digits, signs of money and fractions do not.
bool continues_word(char32_t c) {
  if (utf8::is_bengali(c)) return !(c >= 0x09e6 && c <= 0x09ef) && !(c >= 0x09f2 && c <= 0x09fb);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == 0x200c || c == 0x200d) return true;
  return u_isUAlphabetic(UChar32(c)) || (U_GET_GC_MASK(UChar32(c)) & U_GC_M_MASK) != 0;
}

// The walk writes through one of two writers. Collapsing joins the pieces between white space
// by single blanks as it goes, so no second pass and no second string are needed; the walk's
// expansions hold no white space but ASCII blanks. Raw writes the pieces as they are.
struct Collapsing {
  std::string& out;
  bool pending = false;

  void space() { pending = true; }
  void word(std::string_view t) {
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out.append(t);
  }
  void words(std::string_view t) {
    std::size_t at = 0;
    while (at < t.size()) {
      std::size_t blank = t.find(' ', at);
      if (blank == std::string_view::npos) blank = t.size();
      if (blank > at) word(t.substr(at, blank - at));
      if (blank < t.size()) space();
      at = blank + 1;
    }
  }
  void copy(char32_t cp, std::string_view bytes) {
    if (zq::is_white_space(cp))
      space();
    else
      word(bytes);
  }
};

struct Raw {
  std::string& out;

  void space() { out += ' '; }
  void words(std::string_view t) { out.append(t); }
  void word(std::string_view t) { out.append(t); }
  void copy(char32_t, std::string_view bytes) { out.append(bytes); }
};

// The first code point of each abbreviation, to skip the others at once.
const std::array<char32_t, std::size(ABBREVIATIONS)>& abbreviation_starts() {
  static const auto starts = [] {
    std::array<char32_t, std::size(ABBREVIATIONS)> a{};
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = utf8::next(ABBREVIATIONS[k].first, 0).cp;
    return a;
  }();
  return starts;
}

// Which code points of the Bengali block and of ASCII begin an abbreviation, so that most words
// are passed over with one look.
struct StartSet {
  std::uint64_t bits[4] = {};
  bool has(char32_t c) const {
    const char32_t k = c < 0x80 ? c + 0x80 : c - 0x0980 < 0x80 ? c - 0x0980 : 0x100;
    return k < 0x100 && (bits[k >> 6] >> (k & 63) & 1);
  }
};

const StartSet& abbreviation_start_set() {
  static const StartSet set = [] {
    StartSet s;
    for (char32_t c : abbreviation_starts()) {
      const char32_t k = c < 0x80 ? c + 0x80 : c - 0x0980;
      s.bits[k >> 6] |= std::uint64_t(1) << (k & 63);
    }
    return s;
  }();
  return set;
}

// The abbreviation (by table order) that begins at `at` with the code point `first`, if any.
const std::pair<std::string_view, std::string_view>* abbreviation_at(std::string_view s, std::size_t at, char32_t first) {
  const auto& starts = abbreviation_starts();
  for (std::size_t k = 0; k < starts.size(); ++k)
    if (starts[k] == first && s.compare(at, ABBREVIATIONS[k].first.size(), ABBREVIATIONS[k].first) == 0)
      return &ABBREVIATIONS[k];
  return nullptr;
}

template <class Out>
void digit_words(Out& w, const std::vector<int>& digits, std::size_t from) {
  for (std::size_t k = from; k < digits.size(); ++k) {
    w.space();
    w.words(NUMBER_WORDS[digits[k]]);
  }
}

}  // namespace

std::string bengali_number_words(std::uint64_t n) {
  if (n < 100) return std::string(NUMBER_WORDS[n]);
  if (n >= 1100 && n <= 1999) {
    std::string out = std::string(NUMBER_WORDS[n / 100]) + std::string(HUNDRED);
    if (n % 100 != 0) {
      out += ' ';
      out += NUMBER_WORDS[n % 100];
    }
    return out;
  }
  std::string out;
  auto add = [&out](std::string_view piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  for (const auto& scale : SCALES) {
    if (n >= scale.value) {
      add(bengali_number_words(n / scale.value) + " " + std::string(scale.word));
      n %= scale.value;
    }
  }
  if (n > 99) {
    add(std::string(NUMBER_WORDS[n / 100]) + std::string(HUNDRED));
    n %= 100;
  }
  if (n != 0) add(NUMBER_WORDS[n]);
  return out;
}

namespace {

// Whether the text read was all well formed.
template <class Out>
bool walk(std::string_view s, Out& w) {
  bool well_formed = true;
  const StartSet& starts = abbreviation_start_set();
  char32_t prev = 0;  // the last code point of the input read so far (0: none)
  std::vector<int> digits;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Cp c = utf8::next(s, i);
    if (c.cp >= 0x80) well_formed = well_formed && zq::well_formed(c);
    // Abbreviations: a letter-initial one only at the start of a word; the bracketed ones anywhere.
    if ((c.cp == '(' || (utf8::is_bengali(c.cp) && !continues_word(prev))) && starts.has(c.cp)) {
      if (const auto* pair = abbreviation_at(s, i, c.cp)) {
        w.words(pair->second);
        w.space();
        i += pair->first.size();
        prev = U' ';  // the expansion ends in a blank
        continue;
      }
    }
    switch (c.cp) {
      case '\t':
      case '\n':
        w.space();
        break;
      case '%':
        w.words(" শতাংশ");
        break;
      case '&':
        w.words(" এবং ");
        break;
      case '+':
        w.words(" যোগ ");
        break;
      case '=':
        w.words(" সমান ");
        break;
      case 0x09f3:
        w.words(" টাকা ");
        break;
      case ':':
      case ';':
        w.words(",");
        break;
      default: {
        if (digit_value(c.cp) < 0) {
          w.copy(c.cp, s.substr(i, c.len));
          if (utf8::is_bengali(c.cp) && continues_word(c.cp)) {
            // The letters and marks that follow in the block are copied at once: after one of
            // them no abbreviation starts, and none of them is a digit or a sign of the rules.
            std::size_t j = i + c.len;
            char32_t last = c.cp;
            while (j + 2 < s.size() && s[j] == '\xe0' && (s[j + 1] == '\xa6' || s[j + 1] == '\xa7') &&
                   (static_cast<unsigned char>(s[j + 2]) & 0xc0) == 0x80) {
              const char32_t d = utf8::next(s, j).cp;
              if (!continues_word(d)) break;
              last = d;
              j += 3;
            }
            if (j > i + c.len) w.word(s.substr(i + c.len, j - i - c.len));
            prev = last;
            i = j;
            continue;
          }
          break;
        }
        // A number: digits, with a comma skipped where a digit follows it.
        digits.clear();
        std::size_t j = i;
        while (j < s.size()) {
          const utf8::Cp d = utf8::next(s, j);
          const int v = digit_value(d.cp);
          if (v >= 0) {
            digits.push_back(v);
            j += d.len;
            continue;
          }
          if (d.cp == ',' && j + 1 < s.size() && digit_value(utf8::next(s, j + 1).cp) >= 0) {
            j += 1;
            continue;
          }
          break;
        }
        std::size_t lead = 0;
        while (lead < digits.size() && digits[lead] == 0) ++lead;
        std::uint64_t value = 0;
        if (digits.size() - lead <= 12)
          for (std::size_t k = lead; k < digits.size(); ++k) value = value * 10 + std::uint64_t(digits[k]);
        if (digits.size() - lead > 12 || value >= DIGIT_BY_DIGIT_FROM) {
          digit_words(w, digits, lead);
        } else {
          w.space();
          if (value < 100)
            w.words(NUMBER_WORDS[value]);
          else
            w.words(bengali_number_words(value));
        }
        if (j + 1 < s.size() && s[j] == '.' && digit_value(utf8::next(s, j + 1).cp) >= 0) {
          w.words(DECIMAL);
          ++j;
          while (j < s.size()) {
            const utf8::Cp d = utf8::next(s, j);
            const int v = digit_value(d.cp);
            if (v < 0) break;
            w.space();
            w.words(NUMBER_WORDS[v]);
            j += d.len;
          }
        }
        w.space();
        prev = U'0';
        i = j;
        continue;
      }
    }
    prev = c.cp;
    i += c.len;
  }
  return well_formed;
}

}  // namespace

std::string normalise_bengali(std::string_view input) {
  std::string store;
  const std::string_view s = zq::nfc(input, store);
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  Collapsing collapsing{out};
  if (walk(s, collapsing)) return out;
  out.clear();
  Raw raw{out};
  walk(s, raw);
  return zq::collapse_ws(out);
}

std::vector<std::int64_t> bengali_token_ids(std::string_view text, const TokenMap& tokens, std::int64_t blank) {
  return bengali_token_ids(text, TokenTable(tokens, 0x0a00), blank);
}

std::vector<std::int64_t> bengali_token_ids(std::string_view text, const TokenTable& table, std::int64_t blank) {
  std::int64_t danda = 0;
  const bool has_danda = table.find(0x0964, "।", danda);
  // Two ids a character at most: sized by the characters (bytes that continue none), a repeated
  // call gets its memory back from the allocator instead of fresh pages.
  std::size_t chars = 0;
  for (char b : text) chars += (static_cast<unsigned char>(b) & 0xC0) != 0x80;
  std::vector<std::int64_t> ids;
  ids.reserve(2 * chars + 1);
  ids.push_back(blank);
  for (std::size_t i = 0; i < text.size();) {
    utf8::Cp c = utf8::next(text, i);
    const std::size_t at = i;
    i += c.len;
    if ((c.cp == 0x09a1 || c.cp == 0x09a2 || c.cp == 0x09af) && i + 3 <= text.size() &&
        utf8::next(text, i).cp == 0x09bc) {
      c.cp = c.cp == 0x09a1 ? 0x09dc : c.cp == 0x09a2 ? 0x09dd : 0x09df;
      i += 3;
    }
    std::int64_t id = 0;
    bool known;
    if (c.cp == '.' || c.cp == 0x0964) {
      known = has_danda;
      id = danda;
    } else if (c.cp < table.limit) {
      known = table.known[c.cp] != 0;
      id = table.ids[c.cp];
    } else {
      known = table.find(c.cp, text.substr(at, c.len), id);
    }
    if (!known) continue;
    ids.push_back(id);
    ids.push_back(blank);
  }
  return ids;
}

}  // namespace zq::voice
