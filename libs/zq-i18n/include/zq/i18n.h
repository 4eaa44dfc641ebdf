// The two message tables (English and Bengali) and the process-wide interface language.
// Code names keys and passes named parameters; every user-facing text comes from here.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq::i18n {

using Args = std::vector<std::pair<std::string, std::string>>;

void set_language(bool english);
bool is_english();

// The key's text in the current language (fallback: English, then the key), placeholders filled.
std::string translate(std::string_view key, const Args& args = {});
std::string translate_in(bool english, std::string_view key, const Args& args = {});

// Fills "%{name}" placeholders in one pass; inserted values are never scanned again.
std::string fill_placeholders(std::string_view text, const Args& args);

// ASCII digits to Bengali digits when not English.
std::string localise_digits(bool english, std::string_view text);

// The raw text of a key in one language, or nullptr.
const std::string* lookup(bool english, std::string_view key);

// The packed table texts compiled into the program.
std::string_view packed_table(bool english);

}  // namespace zq::i18n
