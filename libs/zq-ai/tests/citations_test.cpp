// The numbered passage block and the citation filter over streamed model text.
#include "zq/ai/citations.h"

#include <gtest/gtest.h>

namespace zq::ai {
namespace {

// Names and texts count from 0 while the brackets in model text count from 1, so "[1]" cites "Note
// 0" and comes out as source 0.
std::vector<NamedPassage> passages(std::size_t n) {
  std::vector<NamedPassage> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"Note " + std::to_string(i), "Sentence of note " + std::to_string(i) + "."});
  return out;
}

// Events written compactly: T(block)"text" and C(block)source.
std::string run(const std::vector<NamedPassage>& ps, const std::vector<std::string>& pieces) {
  CitationFilter f(ps);
  std::string out;
  // Each event ends with a space and is appended as it arrives, so one string comparison checks
  // the order of events, their block numbers and how the text was split.
  EventSink sink = [&](StreamEvent e) {
    if (auto* t = std::get_if<TextEvent>(&e)) out += "T" + std::to_string(t->block) + "\"" + t->text + "\" ";
    else {
      auto& c = std::get<CitationEvent>(e);
      out += "C" + std::to_string(c.block) + ":" + std::to_string(c.source) + " ";
    }
  };
  for (const auto& p : pieces) f.push(p, sink);
  // Text still held behind an open bracket comes out here: for "end [3" the "[3" follows "end " as
  // a second text event.
  f.finish(sink);
  return out;
}

// Splits by byte, which is fine for the ASCII text used here but would cut a longer UTF-8
// character apart.
std::vector<std::string> one_char_at_a_time(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST(CitationFilter, TurnsBracketedNumbersIntoCitations) {
  struct Case {
    std::vector<std::string> pieces;
    std::string events;
  };
  // The block number goes up at the first text after a citation that is more than white space, so
  // "  \n" stays in block 0 and "b" opens block 1. A number with no passage, such as 0 or 9, loses
  // its bracket without a citation and the block stays the same. A bracket with other contents is
  // kept as text.
  const Case cases[] = {
      {{"See [1]."}, "T0\"See \" C0:0 T1\".\" "},
      {{"A [2, 3]"}, "T0\"A \" C0:1 C0:2 "},
      {{"A [2;3]"}, "T0\"A \" C0:1 C0:2 "},
      {{"A [2 3]"}, "T0\"A \" C0:1 C0:2 "},
      {{"A [", "1] b"}, "T0\"A \" C0:0 T1\" b\" "},
      {{"x [0] y"}, "T0\"x \" T0\" y\" "},
      {{"x [9] y"}, "T0\"x \" T0\" y\" "},
      {{"[]"}, "T0\"[\" T0\"]\" "},
      {{"[a]"}, "T0\"[\" T0\"a]\" "},
      {{"[1a]"}, "T0\"[\" T0\"1a]\" "},
      {{"[1,a]"}, "T0\"[\" T0\"1,a]\" "},
      {{"[+1]"}, "T0\"[\" T0\"+1]\" "},  // a "+" is not among the allowed characters
      {{"end [3"}, "T0\"end \" T0\"[3\" "},
      {{"a [1]", "  \n", "b"}, "T0\"a \" C0:0 T0\"  \n\" T1\"b\" "},
      {{"[1, 2, 3, 4, 5, 6, 7]"}, "C0:0 C0:1 C0:2 C0:3 C0:4 C0:5 C0:6 "},
  };
  // Eight passages make 1 to 8 valid, so 9 is the first number past the end.
  auto eight = passages(8);
  for (const auto& c : cases) EXPECT_EQ(run(eight, c.pieces), c.events) << c.pieces[0];
}

// The bracket of seven numbers is 21 characters long. Whole in one piece it gives seven citations,
// as in the test above, but trickled in it passes the limit before its "]" arrives and stays text.
TEST(CitationFilter, HoldsAnOpenBracketForAtMostFourteenCharacters) {
  auto eight = passages(8);
  std::string trickled = run(eight, one_char_at_a_time("[1, 2, 3, 4, 5, 6, 7]"));
  EXPECT_EQ(trickled.find('C'), std::string::npos) << trickled;
  std::string text;
  CitationFilter f(eight);
  // std::get throws if the event is a citation, so a citation sent too early fails the test as
  // well.
  f.push(std::string("[1, 2, 3, 4, 5"), [&](StreamEvent e) { text += std::get<TextEvent>(e).text; });
  EXPECT_EQ(text, "") << "14 characters wait";
  f.push(std::string(","), [&](StreamEvent e) { text += std::get<TextEvent>(e).text; });
  EXPECT_EQ(text, "[1, 2, 3, 4, 5,") << "at 15 the bracket goes out as text";
}

TEST(CitationFilter, QuoteIsTheBestMatchingSentenceOfTheCitedPassage) {
  std::vector<NamedPassage> ps = {{"Weather", "Rainfall peaks in July. The monsoon rainfall is heavy."},
                                  {"Other", "a. Nothing shared here! x"}};
  std::vector<CitationEvent> cites;
  CitationFilter f(ps);
  auto sink = [&](StreamEvent e) {
    if (auto* c = std::get_if<CitationEvent>(&e)) cites.push_back(*c);
  };
  // The words before the brackets pick the quote: the first sentence shares "rainfall", the second
  // shares both words and wins. Both brackets are closed in this piece, so the citations arrive
  // without a call to finish.
  f.push("Monsoon rainfall [1][2]", sink);
  ASSERT_EQ(cites.size(), 2u);
  EXPECT_EQ(cites[0].cited, "The monsoon rainfall is heavy.");
  EXPECT_EQ(cites[1].cited, "Nothing shared here!") << "no shared word: the first sentence of 3 or more characters";
  // A sentence longer than 300 characters is cut to that length, and a passage with no sentence of
  // 3 characters gives an empty quote.
  EXPECT_EQ(citation_quote("x", std::string(400, 'a')).size(), 300u);
  EXPECT_EQ(citation_quote("x", "ab"), "");
}

// Words are matched in lower case whatever their case or script, words of one character count
// for nothing, a tie goes to the first sentence, and a passage of many sentences and words is
// read as one of few.
TEST(CitationQuote, MatchesWordsInAnyCaseAndScriptInPassagesOfAnySize) {
  // The sentence about the harbour comes after a hundred others, so it is found when the passage
  // is read to its end.
  std::string long_passage;
  for (int i = 0; i < 100; ++i)
    long_passage += "Filler number " + std::to_string(i) + " word" + std::to_string(i) + ". ";
  long_passage += "The harbour LIGHTS were lit at dusk.";
  struct Case {
    std::string block, passage, quote;
  };
  const Case cases[] = {
      {"RAINFALL peaks", "Dry season. Rainfall peaks in July.", "Rainfall peaks in July."},
      {"rainFALL PeAkS", "Dry season. Rainfall peaks in July.", "Rainfall peaks in July."},
      {"Monsoon", "MONSOON winds. Dry air.", "MONSOON winds."},
      {"ÉTÉ chaud", "Hiver froid. Un été chaud.", "Un été chaud."},
      {"ÉTÉ", "Un ÉTÉ. Un été.", "Un ÉTÉ."},
      {"বৃষ্টি হয়", "রোদ ওঠে। আজ বৃষ্টি হয়।", "আজ বৃষ্টি হয়।"},
      {"in 2024 then", "It was 1999. It was 2024.", "It was 2024."},
      {"a b c", "Cats sleep. a b c d.", "Cats sleep."},
      {"same words", "Same here. Words here.", "Same here."},
      {"harbour lights at dusk", long_passage, "The harbour LIGHTS were lit at dusk."},
      {"word42 filler", long_passage, "Filler number 42 word42."},
      {"nothing shared", long_passage, "Filler number 0 word0."},
  };
  for (const auto& c : cases) EXPECT_EQ(citation_quote(c.block, c.passage), c.quote) << c.block;
}

TEST(FormatPassages, NumbersFromOneWithApostrophesInNamesAndCutThenTrimmedTexts) {
  // The cut comes before the trim: five characters of "  abcdefg" are "  abc", which trims to
  // "abc". Trimming first would give "abcde".
  std::vector<NamedPassage> ps = {{"A \"quoted\" name", "  abcdefg"}, {"B", "text"}};
  EXPECT_EQ(format_passages(ps, 5),
            "<passage number=\"1\" name=\"A 'quoted' name\">\nabc\n</passage>\n\n"
            "<passage number=\"2\" name=\"B\">\ntext\n</passage>\n\n");
  EXPECT_EQ(format_passages({}), "");
}

}  // namespace
}  // namespace zq::ai
