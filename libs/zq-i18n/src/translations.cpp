// Lookup in the packed message tables. Both tables are parsed once, on first use (under a
// once-only initialisation, so a lookup racing the parse waits for it), into one hash map per
// language; the current language is a single atomic flag, so a lookup during set_language uses
// either the old or the new language, never a mix.
#include <atomic>
#include <mutex>
#include <string>

#include "zq/i18n.h"

namespace zq::i18n {
namespace {

struct Tables {
  Table en, bn;
};

const Tables& tables() {
  static std::once_flag once;
  static Tables t;
  std::call_once(once, [] {
    t.en = Table::parse(packed_table(true));
    t.bn = Table::parse(packed_table(false));
  });
  return t;
}

std::atomic<bool> english_flag{false};

bool name_char(char c) {
  // Placeholder names are ASCII only; bytes of UTF-8 text must never count as letters.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Table Table::parse(std::string_view packed) {
  // The tables come from our own build and are well-formed; the bounds checks only keep a
  // damaged table from reading past its end.
  Table table;
  size_t i = 2;  // language tag
  auto number = [&](char end) {
    size_t n = 0;
    while (i < packed.size() && packed[i] != end) n = n * 10 + size_t(packed[i++] - '0');
    ++i;
    return n;
  };
  size_t count = number(';');
  table.map_.reserve(count);
  for (size_t e = 0; e < count && i < packed.size(); ++e) {
    size_t klen = number(',');
    size_t tlen = number(';');
    if (i + klen + tlen > packed.size()) break;
    std::string key(packed.substr(i, klen));
    i += klen;
    table.map_.emplace(std::move(key), std::string(packed.substr(i, tlen)));
    i += tlen;
  }
  return table;
}

const std::string* Table::find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

void set_language(bool english) { english_flag.store(english, std::memory_order_relaxed); }
bool is_english() { return english_flag.load(std::memory_order_relaxed); }

const std::string* lookup(bool english, std::string_view key) {
  return (english ? tables().en : tables().bn).find(key);
}

std::string fill_placeholders(std::string_view text, const Args& args) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("%{", i);
    if (open == std::string_view::npos) break;
    size_t close = open + 2;
    while (close < text.size() && name_char(text[close])) ++close;
    if (close >= text.size() || text[close] != '}' || close == open + 2) {
      // Not a placeholder: keep "%{" and look again just after it ("%{%{name}" still fills).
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

std::string translate_with(const Table& primary, const Table* fallback, std::string_view key, const Args& args) {
  const std::string* text = primary.find(key);
  if (!text && fallback) text = fallback->find(key);
  if (!text) return std::string(key);
  return fill_placeholders(*text, args);
}

std::string translate_in(bool english, std::string_view key, const Args& args) {
  const Tables& t = tables();
  return english ? translate_with(t.en, nullptr, key, args) : translate_with(t.bn, &t.en, key, args);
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
