// Lookup in the packed message tables. Both tables are parsed once, on first use, into one
// hash map per language; the current language is a single atomic flag.
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "zq/i18n.h"

namespace zq::i18n {
namespace {

using Map = std::unordered_map<std::string_view, std::string>;

struct Tables {
  Map en, bn;
};

// Packed form: tag, count, ";", then per entry "klen,tlen;" key text.
Map parse_packed(std::string_view packed) {
  Map map;
  size_t i = 2;  // language tag
  auto number = [&](char end) {
    size_t n = 0;
    while (i < packed.size() && packed[i] != end) n = n * 10 + size_t(packed[i++] - '0');
    ++i;
    return n;
  };
  size_t count = number(';');
  map.reserve(count);
  for (size_t e = 0; e < count; ++e) {
    size_t klen = number(',');
    size_t tlen = number(';');
    std::string_view key = packed.substr(i, klen);
    i += klen;
    map.emplace(key, std::string(packed.substr(i, tlen)));
    i += tlen;
  }
  return map;
}

const Tables& tables() {
  static std::once_flag once;
  static Tables t;
  std::call_once(once, [] {
    t.en = parse_packed(packed_table(true));
    t.bn = parse_packed(packed_table(false));
  });
  return t;
}

std::atomic<bool> english_flag{false};

}  // namespace

void set_language(bool english) { english_flag.store(english, std::memory_order_relaxed); }
bool is_english() { return english_flag.load(std::memory_order_relaxed); }

const std::string* lookup(bool english, std::string_view key) {
  const Map& m = english ? tables().en : tables().bn;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string fill_placeholders(std::string_view text, const Args& args) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("%{", i);
    if (open == std::string_view::npos) break;
    size_t close = open + 2;
    while (close < text.size() && (std::isalnum(static_cast<unsigned char>(text[close])) || text[close] == '_'))
      ++close;
    if (close >= text.size() || text[close] != '}' || close == open + 2) {
      out.append(text.substr(i, open + 2 - i));
      i = open + 2;
      continue;
    }
    std::string_view name = text.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& [k, v] : args)
      if (k == name) {
        value = &v;
        break;
      }
    out.append(text.substr(i, open - i));
    if (value)
      out.append(*value);
    else
      out.append(text.substr(open, close + 1 - open));
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string translate_in(bool english, std::string_view key, const Args& args) {
  const std::string* text = lookup(english, key);
  if (!text && !english) text = lookup(true, key);
  if (!text) return fill_placeholders(key, args);
  return fill_placeholders(*text, args);
}

std::string translate(std::string_view key, const Args& args) { return translate_in(is_english(), key, args); }

std::string localise_digits(bool english, std::string_view text) {
  if (english) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // U+09E6 + d, as UTF-8: E0 A7 A6+d
      out += '\xE0';
      out += '\xA7';
      out += static_cast<char>(0xA6 + (c - '0'));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zq::i18n
