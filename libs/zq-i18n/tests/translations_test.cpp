// The message tables as compiled in, the lookup with its fallbacks, the one-pass placeholder
// filling and the Bengali digits.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "zq/i18n.h"

namespace zq::i18n {
namespace {

// Restores the process-wide language after a test changes it.
struct LanguageGuard {
  // Read when the guard is constructed, so a test must declare the guard before its first
  // set_language.
  bool saved = is_english();
  // Runs also when a failed ASSERT leaves the test early, so later tests still start in the saved
  // language.
  ~LanguageGuard() { set_language(saved); }
};

// Sizes are in bytes, as Table::parse reads them: key "a.b.c" with text "text" gives
// "5,4;a.b.ctext". The caller puts the language tag and the entry count in front.
std::string packed_entry(std::string_view key, std::string_view text) {
  return std::to_string(key.size()) + "," + std::to_string(text.size()) + ";" + std::string(key) + std::string(text);
}

TEST(PackedTables, EnglishStartsWithTheFirstKeyAndBothHoldTheSameCount) {
  std::string_view en = packed_table(true), bn = packed_table(false);
  size_t count = Table::parse(en).size();
  ASSERT_GE(count, 751u);  // every key the program names, "err.search.model" included
  // "err.ai.download" is 15 bytes and its text 71; key and text follow the lengths with nothing
  // between them.
  std::string head = "en" + std::to_string(count) +
                     ";15,71;err.ai.downloadThe model download stopped: %{reason}. Starting again fetches the rest.";
  EXPECT_TRUE(en.starts_with(head)) << en.substr(0, 120);
  // Only the first key's length is fixed here, as the Bengali text has a byte length of its own.
  EXPECT_TRUE(bn.starts_with("bn" + std::to_string(count) + ";15,")) << bn.substr(0, 40);
  EXPECT_EQ(Table::parse(bn).size(), count);
}

TEST(PackedTables, GeneratedPageCopyMatchesTheNativeTables) {
  // The page imports this file; any difference from the compiled tables is a drift.
  std::ifstream in(ZARNI_MESSAGES_JSON);
  ASSERT_TRUE(in) << ZARNI_MESSAGES_JSON;
  auto pair = nlohmann::json::parse(in);
  for (bool english : {true, false}) {
    const auto& table = pair.at(english ? "en" : "bn");
    // Equal sizes, together with every key of the page's copy being found below, mean that neither
    // side holds a key the other lacks.
    EXPECT_EQ(table.size(), Table::parse(packed_table(english)).size());
    for (const auto& [key, text] : table.items()) {
      const std::string* native = lookup(english, key);
      // ASSERT, because the next line dereferences the pointer.
      ASSERT_NE(native, nullptr) << key;
      EXPECT_EQ(*native, text.get<std::string>()) << key;
    }
  }
}

TEST(Translate, SettingsSaveInBothLanguages) {
  LanguageGuard guard;
  set_language(true);
  EXPECT_TRUE(is_english());
  EXPECT_EQ(translate("err.settings.save", {{"reason", "disk full"}}), "Settings could not be saved: disk full");
  set_language(false);
  EXPECT_FALSE(is_english());
  EXPECT_EQ(translate("err.settings.save", {{"reason", "disk full"}}), "সেটিংস সংরক্ষণ করা গেল না: disk full");
  // The language is still Bengali here: translate_in goes by its argument and ignores the
  // process-wide flag.
  EXPECT_EQ(translate_in(true, "err.settings.save", {{"reason", "x"}}), "Settings could not be saved: x");
}

TEST(Translate, UnknownKeyAnswersTheKeyAndMissingArgumentsStay) {
  for (bool english : {true, false}) {
    EXPECT_EQ(translate_in(english, "err.no_such.key"), "err.no_such.key");
    // A key that is not found is returned before any filling, so the arguments play no part.
    EXPECT_EQ(translate_in(english, "err.no_such.key", {{"reason", "r"}}), "err.no_such.key");
  }
  EXPECT_EQ(translate_in(true, "err.settings.save"), "Settings could not be saved: %{reason}");
}

TEST(Translate, ErrorParametersFillWhateverTheirOrder) {
  // The text names path before reason; arguments are matched by name, not by position.
  Args reversed = {{"reason", "denied"}, {"path", "02-notes/a.md"}};
  EXPECT_EQ(translate_in(true, "err.note.write", reversed), "«02-notes/a.md» could not be saved: denied");
}

TEST(Table, KeyMissingInBengaliFallsBackToEnglishThenToTheKey) {
  // The count after the tag must equal the number of entries appended, since parse reads no more
  // than that many.
  std::string en = "en2;" + packed_entry("ui.demo.both", "Both %{n}") + packed_entry("ui.demo.only_en", "Only English");
  std::string bn = "bn1;" + packed_entry("ui.demo.both", "দুটোই %{n}");
  Table ten = Table::parse(en), tbn = Table::parse(bn);
  EXPECT_EQ(translate_with(tbn, &ten, "ui.demo.both", {{"n", "৩"}}), "দুটোই ৩");
  EXPECT_EQ(translate_with(tbn, &ten, "ui.demo.only_en", {}), "Only English");
  EXPECT_EQ(translate_with(tbn, &ten, "ui.demo.neither", {}), "ui.demo.neither");
  // English is looked up without a fallback table, as translate_in does it.
  EXPECT_EQ(translate_with(ten, nullptr, "ui.demo.both", {{"n", "3"}}), "Both 3");
}

TEST(Table, LengthsCountBytesOfUtf8Texts) {
  // "নোট" is three code points of three bytes each, so its length is written as 9. The empty text
  // must still be found: a null pointer means a missing key, not an empty text.
  std::string packed = "bn2;" + packed_entry("a.b.c", "নোট") + packed_entry("a.b.d", "");
  Table t = Table::parse(packed);
  ASSERT_EQ(t.size(), 2u);
  ASSERT_NE(t.find("a.b.c"), nullptr);
  EXPECT_EQ(*t.find("a.b.c"), "নোট");
  ASSERT_NE(t.find("a.b.d"), nullptr);
  EXPECT_EQ(*t.find("a.b.d"), "");
}

TEST(Table, TruncatedInputStopsWithoutReadingPastTheEnd) {
  std::string packed = "en2;" + packed_entry("a.b.c", "text");
  // The header claims 5 + 40 bytes but only the 10 of "a.b.dshort" follow, so parse stops there
  // and keeps the entry it already has.
  packed += "5,40;a.b.dshort";
  Table t = Table::parse(packed);
  EXPECT_EQ(t.size(), 1u);
}

TEST(FillPlaceholders, OnePassNeverFillsInsertedText) {
  // Argument-by-argument replacement would turn the inserted "%{reason}" into "disk full".
  Args args = {{"path", "%{reason}"}, {"reason", "disk full"}};
  EXPECT_EQ(translate_in(true, "err.note.write", args), "«%{reason}» could not be saved: disk full");
  // Each value looks like the other placeholder; a second pass over the result would swap them
  // again.
  EXPECT_EQ(fill_placeholders("%{a}%{b}", {{"a", "%{b}"}, {"b", "%{a}"}}), "%{b}%{a}");
}

TEST(FillPlaceholders, Cases) {
  struct Case {
    std::string text;
    Args args;
    std::string want;
  };
  // In "%{%{n}" the first "%{" is followed by no name, so it is copied and the search resumes
  // right after it, which gives "%{1". An empty name stays unfilled even when an argument has an
  // empty name.
  std::vector<Case> cases = {
      {"no placeholders", {{"x", "1"}}, "no placeholders"},
      {"%{n} of %{total}", {{"total", "9"}, {"n", "3"}}, "3 of 9"},
      {"%{n}%{n}", {{"n", "ab"}}, "abab"},
      {"left %{missing} alone", {}, "left %{missing} alone"},
      {"unused %{a}", {{"a", "A"}, {"b", "B"}}, "unused A"},
      {"empty %{} name", {{"", "X"}}, "empty %{} name"},
      {"%{%{n}", {{"n", "1"}}, "%{1"},
      {"unclosed %{n", {{"n", "1"}}, "unclosed %{n"},
      {"bad %{a-b} name", {{"a-b", "X"}}, "bad %{a-b} name"},
      {"at the end %{n}", {{"n", "১২"}}, "at the end ১২"},
      {"%{under_score9}", {{"under_score9", "ok"}}, "ok"},
      {"নোট %{name} আছে", {{"name", "«ক»"}}, "নোট «ক» আছে"},
      {"%{a}", {{"a", "first"}, {"a", "second"}}, "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.text, c.args), c.want) << c.text;
}

TEST(LocaliseDigits, BengaliDigitsOnlyWhenNotEnglish) {
  // Written as code points to pin the arithmetic: '1' becomes E0 A7 A7, which is U+09E7.
  EXPECT_EQ(localise_digits(false, "12"), "\u09E7\u09E8");
  EXPECT_EQ(localise_digits(false, "0123456789"), "০১২৩৪৫৬৭৮৯");
  EXPECT_EQ(localise_digits(false, "Page 3 of 10: নোট"), "Page ৩ of ১০: নোট");
  // Bengali digits are multi-byte, and none of their bytes falls in the range '0' to '9', so they
  // pass through unchanged.
  EXPECT_EQ(localise_digits(false, "১২ stays"), "১২ stays");
  EXPECT_EQ(localise_digits(true, "Page 3 of 10"), "Page 3 of 10");
  EXPECT_EQ(localise_digits(false, ""), "");
}

TEST(Translate, LookupsFromManyThreadsAgree) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot and the vector never moves; the
  // slots are read only after every join.
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = translate_in(true, "err.vault.none"); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "No vault has been chosen yet.");
}

}  // namespace
}  // namespace zq::i18n
