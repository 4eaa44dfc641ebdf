// The keyword query: terms, stop words and the FTS5 expression.
#include <gtest/gtest.h>

#include "zq/index/query.h"
#include "zq/index/text.h"

namespace {

using zq::index::fts_query;
using zq::index::query_terms;
using Terms = std::vector<std::string>;

TEST(KeywordQuery, Terms) {
  struct Case {
    std::string query;
    Terms want;
  };
  const std::vector<Case> cases = {
      {"The cat and the dog", {"cat", "dog"}},
      {"the", {"the"}},
      {"এবং ও", {"এবং", "ও"}},
      {"Don't", {"don", "t"}},
      {"Big NOTES", {"big", "notes"}},
      {"cat cat", {"cat"}},                               // each term once, in first-seen order
      {"Cat dog CAT cat dog", {"cat", "dog"}},
      {"the the", {"the"}},
      {"!!!", {}},
      {"।", {}},
      {"  \t ", {}},
      {"কুল কোল", {"কুল", "কোল"}},                       // vowel signs stay in the word
      {"বাক্য", {"বাক্য"}},                               // hasanta stays too
      {"র\u200Cম", {"র", "ম"}},                          // ZWNJ separates, as the tokenizer does
      {"\u09DF", {"\u09AF\u09BC"}},                       // precomposed ya with nukta → NFC
      {"হ\u09DF", {"হয়"}},                                // … which is the stop word, kept as all were stop words
      {"হ\u09DF গান", {"গান"}},
      {"২০২৪ সালে", {"২০২৪", "সালে"}},
      {"ΟΔΟΣ", {"οδος"}},                                 // full lower-casing: final sigma
  };
  for (const auto& c : cases) EXPECT_EQ(query_terms(c.query), c.want) << c.query;
}

TEST(KeywordQuery, TermsAreBounded) {
  // A word repeated 500 times is one term; so is a long run of the same two words.
  std::string repeated;
  for (int k = 0; k < 500; ++k) repeated += "b ";
  EXPECT_EQ(query_terms(repeated), Terms{"b"});
  std::string two;
  for (int k = 0; k < 300; ++k) two += k % 2 ? "নদী " : "river ";
  EXPECT_EQ(query_terms(two), (Terms{"river", "নদী"}));

  // Many distinct words: the first MAX_QUERY_TERMS of them, stop words left out before the count.
  std::string many = "the ";
  Terms want;
  for (int k = 0; k < 100; ++k) {
    many += "w" + std::to_string(k) + " and ";
    if (want.size() < zq::index::MAX_QUERY_TERMS) want.push_back("w" + std::to_string(k));
  }
  EXPECT_EQ(query_terms(many), want);

  // A long word is searched by its first MAX_TERM_CHARS characters (scalar values, not bytes), and
  // two long words that share them are one term.
  std::string bn;
  for (int k = 0; k < 100; ++k) bn += "কা";  // two scalar values each
  const std::string cut = std::string(bn, 0, bn.size() * zq::index::MAX_TERM_CHARS / 200);
  EXPECT_EQ(query_terms(bn + " " + bn + "x"), Terms{cut});
  EXPECT_EQ(zq::index::char_count(cut), zq::index::MAX_TERM_CHARS);
  EXPECT_EQ(query_terms(std::string(1'000'000, 'q')), Terms{std::string(zq::index::MAX_TERM_CHARS, 'q')});
}

TEST(KeywordQuery, Expression) {
  EXPECT_EQ(fts_query(query_terms("The cat and the dog")), "\"cat\"* OR \"dog\"*");
  EXPECT_EQ(fts_query({"বাংলা"}), "\"বাংলা\"*");
  // Quotes and operators never survive into a term.
  EXPECT_EQ(fts_query(query_terms("\"a\" NEAR(b) OR c*")), "\"near\"* OR \"b\"* OR \"c\"*");
}

TEST(IndexText, Helpers) {
  EXPECT_EQ(zq::index::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(zq::index::sha256_hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
  EXPECT_EQ(zq::index::trim("\u00A0 a b\u2003\n"), "a b");
}

}  // namespace
