// The local provider: its readers of replies (corrections, JSON records, page strips, answer
// language) and its operations end to end on the tiny stand-in models.
#include <gtest/gtest.h>

#include "zq/ai/local_engine.h"
#include "zq/ai/local_provider.h"
#include "zq/ml/runtime.h"

namespace {

using namespace zq::ai;
namespace fs = std::filesystem;

const fs::path MODELS = fs::path(ZARNI_LOCAL_FIXTURES) / "models";

// Making a provider does not load the model, so a wrong folder shows up at the first operation, as
// the test of engine failures relies on.
LocalProvider provider(const std::string& folder) { return LocalProvider(MODELS / folder, *zq::ml::runtime_environment()); }

// Widening the width first makes the whole product a size_t, so it is not computed in 32 bits.
Picture white(std::uint32_t w, std::uint32_t h) { return Picture{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, 255)}; }

TEST(LocalReplies, AnswerLanguageCountsWords) {
  // Two English words outweigh one Bengali word, whatever the second argument says. With one of
  // each Bengali wins, and the second argument decides when the text has no words to count, as
  // with digits and signs.
  EXPECT_EQ(answer_language("hello there \xE0\xA6\x86\xE0\xA6\xAE\xE0\xA6\xBF", "Bengali"), "English");
  EXPECT_EQ(answer_language("\xE0\xA6\x86\xE0\xA6\xAE\xE0\xA6\xBF hello", "English"), "Bengali");  // a tie
  EXPECT_EQ(answer_language("123 ?! --", "English"), "English");
  EXPECT_EQ(answer_language("  ", "Bengali"), "Bengali");
}

TEST(LocalReplies, CorrectionsAreReadLineByLine) {
  // List marks and the quotes around either side are stripped. A line is dropped when both sides
  // are equal, when one side is empty or when the wrong side is as long as five words; "c d" shows
  // that a phrase of two words is kept.
  const std::vector<std::pair<std::string, std::vector<Correction>>> cases = {
      {"- \"teh\" => \"the\"", {{"teh", "the"}}},
      {"NONE", {}},
      {"* `recieve` => 'receive'\r\nfoo => foo\none two three four five => x\nকরলাম => করলাম", {{"recieve", "receive"}}},
      {"a => b\n\xE2\x80\xA2 c d => e\n=> x\ny =>", {{"a", "b"}, {"c d", "e"}}},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(read_corrections(reply), want) << reply;
}

TEST(LocalReplies, OnlyWholeWordsAreReplaced) {
  // A match counts when no letter or vowel sign touches it, so the "cat" inside "concat" stays
  // while the full stop after "cat." does not block it. In "aaa" both places where "aa" fits touch
  // another letter.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"cat concat cat", "cat", "dog", "dog concat cat"},
      {"concat", "cat", "dog", "concat"},
      {"concat, cat.", "cat", "dog", "concat, dog."},
      // ক followed by the vowel sign া is not the word ক alone
      {"\xE0\xA6\x95\xE0\xA6\xBE \xE0\xA6\x95", "\xE0\xA6\x95", "X", "\xE0\xA6\x95\xE0\xA6\xBE X"},
      {"aaa", "aa", "b", "aaa"},
  };
  for (const auto& [text, wrong, right, want] : cases) EXPECT_EQ(replace_whole_word(text, wrong, right), want) << text;
}

TEST(LocalReplies, PagesAreCutIntoStripsAtQuietRows) {
  // On a blank page the cuts fall 338 rows apart, and the last strip takes the 286 rows that
  // remain. The list includes the top and the bottom of the page, so five entries mean four
  // strips.
  EXPECT_EQ(page_cuts(white(1000, 1300)), (std::vector<std::uint32_t>{0, 338, 676, 1014, 1300}));
  EXPECT_EQ(page_strips(white(1000, 600)).size(), 1u);
  // A dark band moves the cut to the quiet row nearest the target.
  Picture inked = white(1000, 1300);
  // Clearing the green value alone is enough to make a row count as inked. The band covers rows
  // 338 to 439, which makes 440 the first quiet row below it.
  for (std::uint32_t y = 338; y < 440; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x) inked.rgb[(std::size_t{y} * 1000 + x) * 3 + 1] = 0;
  EXPECT_EQ(page_cuts(inked)[1], 440u);
  // A picture one pixel wide is cut in strips of about 64 rows (each cut moved by up to 16), not 1.
  const auto narrow = page_strips(white(1, 500));
  ASSERT_GT(narrow.size(), 1u);
  // A cut meant for row 64 can move up by 16, so a strip has at least 48 rows and 500 rows give at
  // most ten strips.
  EXPECT_LE(narrow.size(), 500u / 48);
  for (const auto& s : narrow) EXPECT_GE(s.height, 48u);
  const auto strips = page_strips(white(1000, 1300));
  ASSERT_EQ(strips.size(), 4u);
  EXPECT_EQ(strips[0].height, 338u);
  EXPECT_EQ(strips[3].rgb.size(), std::size_t{286} * 1000 * 3);
}

TEST(LocalReplies, JsonIsCutFromTheFirstOpenToTheLastClose) {
  EXPECT_EQ(json_in_reply("Sure: {\"a\": 1} ok").value(), SortedJson::parse("{\"a\":1}"));
  // In the first reply the cut runs to the last brace and takes in " y", which is not JSON. The
  // second closes before it opens, the third has no brace, and the fourth holds braces with no
  // keys. All four end in the same error, so a caller has one case to handle.
  for (const std::string& reply : std::vector<std::string>{"x {\"a\":1} y }", "} then {", "no json", std::string(200, '{') + std::string(200, '}')}) {
    auto v = json_in_reply(reply);
    ASSERT_FALSE(v) << reply;
    EXPECT_EQ(v.error().code(), "err.ai.reply");
    EXPECT_EQ(*v.error().param("reason"), "the reply is not in the shape asked for");
  }
}

TEST(LocalProviderRuns, AnswersStreamThroughTheCitationFilter) {
  auto p = provider("hello");
  std::string text;
  // Citation events are ignored here, since the model's fixed reply has no brackets and the test
  // looks at the text alone.
  const EventSink sink = [&](StreamEvent e) {
    if (auto* t = std::get_if<TextEvent>(&e)) text += t->text;
  };
  CancelFlag cancel{false};
  const AskRequest request{"what?", {{"a", "x"}, {"b", "y"}}, "English"};
  auto end = p.ask(request, cancel, sink);
  ASSERT_TRUE(end) << end.error().code();
  EXPECT_EQ(*end, AnswerEnd::Complete);
  EXPECT_EQ(text, "Hello");
  // The sink appends to the same string, so it is emptied before the second operation.
  text.clear();
  ASSERT_TRUE(p.help_answer(request, cancel, sink));
  EXPECT_EQ(text, "Hello");
  CancelFlag stopped{true};
  // A cancelled question is a normal end with its own value, not an error.
  EXPECT_EQ(p.ask(request, stopped, sink).value(), AnswerEnd::Cancelled);
}

TEST(LocalProviderRuns, RecordsAndCorrectionsReadTheReply) {
  CancelFlag cancel{false};
  auto hello = provider("hello");
  auto shape = hello.run_json_task("give json", 100, cancel);  // "Hello" holds no record
  ASSERT_FALSE(shape);
  EXPECT_EQ(*shape.error().param("reason"), "the reply is not in the shape asked for");
  auto loop = provider("loop25");
  // The reply stops at 10 tokens and holds no JSON either. The reason given is the cut, so the end
  // of the run is checked before the text is parsed.
  auto cut = loop.run_json_task("give json", 10, cancel);
  ASSERT_FALSE(cut);
  EXPECT_EQ(*cut.error().param("reason"), "the reply was cut short");

  auto proof = hello.proofread("teh cat", "English", cancel);  // no correction line: unchanged
  // The result has two layers: the outer one holds an error, the inner one is empty when the
  // operation was cancelled. Both are checked before the text is read.
  ASSERT_TRUE(proof && *proof);
  EXPECT_EQ((*proof)->text, "teh cat");
  EXPECT_EQ((*proof)->summary, "");

  auto page = hello.read_page(white(1000, 1300), false, cancel);
  ASSERT_TRUE(page) << page.error().code();
  // A page of this size is cut into four strips. Each is read in a run of its own and the replies
  // are joined by line breaks, which gives "Hello" four times.
  EXPECT_EQ(**page, "Hello\nHello\nHello\nHello");
  CancelFlag stopped{true};
  auto none = hello.read_page(white(1000, 1300), false, stopped);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(LocalProviderRuns, EngineFailuresAreLocalErrors) {
  auto p = LocalProvider(fs::path(::testing::TempDir()) / "no-model-here", *zq::ml::runtime_environment());
  CancelFlag cancel{false};
  auto r = p.proofread("x", "English", cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.ai.local");
  // The reason keeps the engine's own message, so the caller can see which file was not found.
  EXPECT_NE(r.error().param("reason")->find("tokenizer.json"), std::string::npos);
}

}  // namespace

namespace {

TEST(LocalProviderRuns, TaskOperationsReadTheirReplies) {
  auto hello = zq::ai::LocalProvider(MODELS / "hello", *zq::ml::runtime_environment());
  // The second flag is set from the start, so the review and the joined minutes below end as
  // cancelled: a success with an empty inner value, and no complaint that "Hello" has the wrong
  // shape.
  zq::ai::CancelFlag cancel{false}, stopped{true};
  // A one-line wiki reply has no title line: the topic becomes the title, the line the body.
  auto page = hello.draft_wiki(zq::ai::WikiRequest{"Greetings", {{"Note A", "hello"}}, "English", std::nullopt}, cancel);
  ASSERT_TRUE(page) << page.error().code();
  ASSERT_TRUE(*page);
  EXPECT_EQ((*page)->title, "Greetings");
  EXPECT_EQ((*page)->body, "Hello");
  // A filing reply that holds no record is refused; the filing runs even with no flag to stop it.
  auto filing = hello.suggest_filing(zq::ai::FilingRequest{"t", "body", {{"Inbox", ""}}, {}, "English"});
  ASSERT_FALSE(filing);
  EXPECT_EQ(*filing.error().param("reason"), "the reply is not in the shape asked for");
  auto review = hello.weekly_review(zq::ai::ReviewRequest{{{"n", "t"}}, "2026-12-26", "English"}, stopped);
  ASSERT_TRUE(review);
  EXPECT_FALSE(*review);
  auto joined = hello.joined_minutes(zq::ai::JoinedMinutesRequest{{"one", "two"}, "English", {}}, stopped);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(*joined);
}

}  // namespace
