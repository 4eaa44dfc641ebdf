// The two message tables (English and Bengali) and the process-wide interface language.
// Code names keys and passes named parameters; every user-facing text comes from here.
// Invariants: the tables are parsed once and never change; a lookup never fails (missing in
// Bengali -> English -> the key itself); placeholders are filled in one pass, so text inserted
// for one placeholder is never read again as a placeholder.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zq::i18n {

using Args = std::vector<std::pair<std::string, std::string>>;

void set_language(bool english);
bool is_english();

// The key's text in the current language (fallback: English, then the key), placeholders filled.
std::string translate(std::string_view key, const Args& args = {});
std::string translate_in(bool english, std::string_view key, const Args& args = {});

// Fills "%{name}" placeholders in one pass; inserted values are never scanned again. A placeholder
// that no argument names stays as it is; the first argument of a name wins.
std::string fill_placeholders(std::string_view text, const Args& args);

// ASCII digits to Bengali digits when not English.
std::string localise_digits(bool english, std::string_view text);

// The raw text of a key in one language, or nullptr.
const std::string* lookup(bool english, std::string_view key);

// The packed table texts compiled into the program.
std::string_view packed_table(bool english);

// One parsed table. The packed form: the two-letter tag, the decimal entry count, ";", then per
// entry "<key bytes>,<text bytes>;" followed by the key and the text.
class Table {
 public:
  static Table parse(std::string_view packed);
  const std::string* find(std::string_view key) const;
  size_t size() const { return map_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map_;
};

// The lookup rule on given tables: `primary`, else `fallback` (may be null), else the key.
std::string translate_with(const Table& primary, const Table* fallback, std::string_view key, const Args& args);

}  // namespace zq::i18n
