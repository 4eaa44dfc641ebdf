// The event reader's check and member lookup (see event_json.h). On UTF-8 text the check accepts
// exactly what the full JSON reader accepts (RFC 8259: no comments, no trailing commas, no
// leading zeros, no raw control characters, paired surrogate escapes), short of a byte order mark
// and of depth.
#include "event_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "zq/base/text.h"

namespace zq::ai::event_json {

namespace {

// Only these four count as space in JSON. std::isspace would also take vertical tab and form feed,
// and it depends on the locale.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the text once with the cursor i, checking the grammar without building values. On success
// a method leaves i just past what it read; after a failure i may stand anywhere, so the Checker
// must not be used further.
struct Checker {
  std::string_view s;
  std::size_t i = 0;

  void skip_space() {
    while (i < s.size() && is_json_space(s[i])) ++i;
  }

  bool hex4(unsigned& v) {
    // Tests the length first, so the four reads stay inside the text; i moves only when all four
    // are hex digits.
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = zq::hex_value(s[i + k]);
      if (h < 0) return false;
      v = v * 16 + unsigned(h);
    }
    i += 4;
    return true;
  }

  // At the opening quote; the text is UTF-8 already.
  bool string() {
    ++i;
    while (i < s.size()) {
      // Eight bytes at a time while none is a quote, a backslash or a control character.
      while (i + 8 <= s.size()) {
        std::uint64_t x;
        std::memcpy(&x, s.data() + i, 8);
        constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
        const std::uint64_t quote = x ^ (ONES * '"'), slash = x ^ (ONES * '\\');
        // Finds special bytes without a branch for each. The XOR turns a matching byte into 0, and
        // subtracting 1 from 0 sets its high bit: a quote gives 0x22 ^ 0x22 = 0, then 0xFF, while
        // A gives 0x63, then 0x62. Subtracting 0x20 marks control characters likewise, and the
        // masks clear bytes from 0x80 up, so UTF-8 passes. A borrow can mark a neighbour of a real
        // hit too, which is harmless because the code below looks at single bytes.
        const std::uint64_t special = ((quote - ONES) & ~quote) | ((slash - ONES) & ~slash) | ((x - ONES * 0x20) & ~x);
        if (special & HIGH) break;
        i += 8;
      }
      if (i >= s.size()) break;
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i;
        continue;
      }
      // A backslash as the last byte has nothing to escape and leaves the string open.
      if (++i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          unsigned v;
          if (!hex4(v)) return false;
          if (v >= 0xDC00 && v <= 0xDFFF) return false;
          if (v >= 0xD800 && v <= 0xDBFF) {
            unsigned low;
            if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
            i += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool digits() {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  }

  bool number() {
    const std::size_t from = i;
    // The caller has already seen a minus or a digit at i, so this read is within the text.
    if (s[i] == '-') ++i;
    if (i >= s.size()) return false;
    // A leading 0 stands alone. In 01 the number ends after the 0, and the caller then fails on
    // the 1, where it expects a comma, a closing bracket or the end.
    if (s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    // A whole number of up to 19 digits always fits 64 bits; any other is read as a double.
    bool plain = i - from <= 19;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return false;
      plain = false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
      plain = false;
    }
    return plain || !overflows(s.substr(from, i - from));
  }

  // Whether a number (of the grammar) is too large for a double, which the full reader refuses
  // ("number overflow"); one too small for it reads as zero and is taken.
  static bool overflows(std::string_view n) {
    double v;
    // from_chars reports the same error for too large and too small, so only numbers with that
    // error need the closer look below.
    if (std::from_chars(n.data(), n.data() + n.size(), v).ec != std::errc::result_out_of_range) return false;
    // Out of range either way: the decimal place of the first digit that is not 0, with the
    // exponent, tells too large from too small.
    std::size_t k = n.starts_with('-') ? 1 : 0;
    const std::size_t mantissa_end = std::min(n.find_first_of("eE"), n.size());
    const std::size_t point = std::min(n.find('.'), mantissa_end);
    long place = 0;
    const std::size_t first = n.find_first_of("123456789", k);
    // Gives the power of ten of the first nonzero digit: 2 for 123, 0 for 1.5 and -3 for 0.001.
    if (first < point)
      place = long(point - first) - 1;
    else
      place = -long(first - point);
    long exponent = 0;
    if (mantissa_end < n.size()) {
      k = mantissa_end + 1;
      const bool negative = n[k] == '-';
      if (n[k] == '+' || n[k] == '-') ++k;
      // The cap keeps a long run of exponent digits from overflowing the long.
      for (; k < n.size(); ++k) exponent = std::min(exponent * 10 + (n[k] - '0'), 100000L);
      if (negative) exponent = -exponent;
    }
    // The sign is enough, since a number out of a double's range is hundreds of places away from
    // 1. 123e400 gives 2 + 400 = 402, too large; 0.001e-400 gives -3 - 400 = -403, too small and
    // therefore accepted.
    return place + exponent > 0;
  }

  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  // Skips space before the value but not after it; that is left to the caller. depth counts the
  // enclosing objects and arrays, and refusing at MAX_DEPTH bounds the recursion and so the stack.
  bool value(int depth) {
    skip_space();
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '"':
        return string();
      case '{': {
        if (depth >= MAX_DEPTH) return false;
        ++i;
        skip_space();
        // The empty object is settled before the loop. After a comma the loop insists on another
        // member, which is how {"a":1,} is refused; arrays work the same way.
        if (i < s.size() && s[i] == '}') {
          ++i;
          return true;
        }
        for (;;) {
          skip_space();
          if (i >= s.size() || s[i] != '"' || !string()) return false;
          skip_space();
          if (i >= s.size() || s[i] != ':') return false;
          ++i;
          if (!value(depth + 1)) return false;
          skip_space();
          if (i >= s.size()) return false;
          if (s[i] == '}') {
            ++i;
            return true;
          }
          if (s[i++] != ',') return false;
        }
      }
      case '[': {
        if (depth >= MAX_DEPTH) return false;
        ++i;
        skip_space();
        if (i < s.size() && s[i] == ']') {
          ++i;
          return true;
        }
        for (;;) {
          if (!value(depth + 1)) return false;
          skip_space();
          if (i >= s.size()) return false;
          if (s[i] == ']') {
            ++i;
            return true;
          }
          if (s[i++] != ',') return false;
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) return number();
        return false;
    }
  }
};

// Past the string whose opening quote is at `i` (the text is well formed): the next quote not
// escaped, that is with an even run of backslashes before it.
std::size_t past_string(std::string_view s, std::size_t i) {
  const std::size_t from = i + 1;
  for (i = from; i < s.size();) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (!q) break;
    const std::size_t at = std::size_t(static_cast<const char*>(q) - s.data());
    std::size_t k = at;
    while (k > from && s[k - 1] == '\\') --k;
    if ((at - k) % 2 == 0) return at + 1;
    i = at + 1;
  }
  return s.size();
}

// Past the value starting at `i` (the text is well formed).
std::size_t past_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return past_string(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both kinds of bracket, because the earlier check has shown that they pair
    // up. Strings are jumped over as a whole, so a brace inside a text does not count.
    std::size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = past_string(s, i);
        continue;
      }
      if (d == '{' || d == '[')
        ++depth;
      else if ((d == '}' || d == ']') && --depth == 0)
        return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_json_space(s[i])) ++i;
  return i;
}

std::size_t past_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_json_space(s[i])) ++i;
  return i;
}

// Has no bounds or digit checks: it may only be used on strings that the Checker has accepted.
unsigned hex4_at(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v * 16 + unsigned(zq::hex_value(s[i + k]));
  return v;
}

}  // namespace

// Requires that nothing but space follows the value, so two values in a row or trailing text are
// refused. The lookups below depend on this having been checked first.
bool well_formed(std::string_view text) {
  Checker c{text};
  if (!c.value(0)) return false;
  c.skip_space();
  return c.i == text.size();
}

// Checks a run of members without the surrounding braces, each followed by a comma: "a":1,"b":[2],
// passes, and so does empty text, but without the last comma it fails. Values start at depth 1, as
// though the enclosing object were there.
bool well_formed_members(std::string_view text) {
  Checker c{text};
  for (;;) {
    c.skip_space();
    if (c.i == text.size()) return true;
    if (text[c.i] != '"' || !c.string()) return false;
    c.skip_space();
    if (c.i >= text.size() || text[c.i] != ':') return false;
    ++c.i;
    if (!c.value(1)) return false;
    c.skip_space();
    if (c.i >= text.size() || text[c.i] != ',') return false;
    ++c.i;
  }
}

// Gives a view of the first element, or an empty view when raw is not an array or has no elements.
std::string_view first_element(std::string_view raw) {
  if (raw.empty() || raw.front() != '[') return {};
  std::size_t at = past_space(raw, 1);
  if (at >= raw.size() || raw[at] == ']') return {};
  return raw.substr(at, past_value(raw, at) - at);
}

std::string_view value_of(std::string_view text) {
  std::size_t at = past_space(text, 0);
  return text.substr(at, past_value(text, at) - at);
}

// Fills out[k] with the raw value of keys[k] in one pass over the object. The results are views
// into raw with quotes and escapes kept, valid as long as raw's text, and an absent key stays
// empty. When a name occurs twice the later value replaces the earlier, so the loop cannot stop at
// the first match.
void members_into(std::string_view raw, const std::string_view* keys, std::string_view* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] = {};
  if (!is_object(raw)) return;
  std::string decoded;
  std::size_t i = past_space(raw, 1);
  while (i < raw.size() && raw[i] == '"') {
    const std::size_t key_end = past_string(raw, i);
    std::string_view name = raw.substr(i + 1, key_end - i - 2);
    if (name.find('\\') != std::string_view::npos) {
      decoded.clear();
      append_string(decoded, raw.substr(i, key_end - i));
      name = decoded;
    }
    i = past_space(raw, past_space(raw, key_end) + 1);  // past the colon
    const std::size_t value_end = past_value(raw, i);
    for (std::size_t k = 0; k < n; ++k)
      if (name == keys[k]) out[k] = raw.substr(i, value_end - i);
    i = past_space(raw, value_end);
    if (i >= raw.size() || raw[i] != ',') break;
    i = past_space(raw, i + 1);
  }
}

std::string_view member(std::string_view raw, std::string_view key) {
  std::string_view found;
  members_into(raw, &key, &found, 1);
  return found;
}

// Appends the decoded text, or returns false and leaves out alone when raw is not a string. It
// reads past each backslash unchecked, so raw must come from well-formed text.
bool append_string(std::string& out, std::string_view raw) {
  if (!is_string(raw) || raw.size() < 2) return false;
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t slash = body.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    // The stretch up to the next backslash is copied in one go; only the escapes are handled
    // singly.
    out.append(body.substr(i, slash - i));
    char e = body[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t c = hex4_at(body, i);
        i += 4;
        if (c >= 0xD800 && c <= 0xDBFF) {
          char32_t low = hex4_at(body, i + 2);
          i += 6;
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        zq::append_utf8(out, c);
        break;
      }
      default:
        out += e;
        break;  // the quote, the backslash and the slash stand for themselves
    }
  }
  return true;
}

// Gives an empty string for anything that is not a string, so use is_string where absent and empty
// must differ.
std::string string_of(std::string_view raw) {
  std::string out;
  append_string(out, raw);
  return out;
}

// Takes plain digits only: 1.0, 1e2 and negative numbers give no value, except -0, which is a
// whole zero.
std::optional<std::size_t> unsigned_of(std::string_view raw) {
  if (raw == "-0") return 0;
  if (raw.empty()) return std::nullopt;
  std::size_t v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t d = std::size_t(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With 64 bits,
    // 18446744073709551615 is still accepted, and the same number ending in 6 is refused.
    if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace zq::ai::event_json
