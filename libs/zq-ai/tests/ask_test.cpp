// The question and help threads over a scripted back end: the order and form of their events,
// the end names, the passages and language a back end receives, cancelling through the request
// map, the activity counted, and the flag forgotten before the last event.
#include <gtest/gtest.h>

#include <mutex>

#include "support/scripted_provider.h"
#include "zq/ai/ask.h"
#include "zq/i18n.h"

namespace zq::ai {
namespace {

using testing::ScriptedProvider;

// Collects what the state emits, in order of arrival. The emit function holds a pointer to this
// object, so nothing may be emitted through the state once the recorder is gone.
struct Recorder {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> events;
  void attach(AiState& state) {
    state.emit = [this](std::string_view name, const std::string& payload) {
      std::lock_guard l(lock);
      events.emplace_back(std::string(name), payload);
    };
  }
  // Returns the payloads of one event name only, so a test sees the order within that name but not
  // how it interleaves with others.
  std::vector<std::string> of(std::string_view name) {
    std::lock_guard l(lock);
    std::vector<std::string> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
};

// The second source has no heading, to cover the passage name made from a title alone.
std::vector<Source> two_sources() {
  return {{"02-notes/Rain.md", "Rain", "July > Week 2", "It rains in July."}, {"02-notes/Sun.md", "Sun", "", "Sunny."}};
}

ProviderChoice choice_of(std::unique_ptr<ScriptedProvider> p, ActivityKind kind) { return {std::move(p), kind}; }

TEST(AskThread, SendsSourcesThenTheStreamThenDoneWithTheBackEndsEnd) {
  zq::i18n::set_language(true);
  struct Case {
    Result<AnswerEnd> end;
    std::string last;
  };
  // An empty last marks the failed case. Its event is compared only up to the start of the
  // message, so the wording of the error can change without breaking the test.
  const Case cases[] = {
      {AnswerEnd::Complete, R"({"kind":"done","id":7,"end":"complete"})"},
      {AnswerEnd::Truncated, R"({"kind":"done","id":7,"end":"truncated"})"},
      {std::unexpected(err("err.ai.rate")), ""},
  };
  for (const auto& c : cases) {
    AiState state;
    Recorder rec;
    rec.attach(state);
    auto provider = std::make_unique<ScriptedProvider>();
    std::vector<AskRequest> asked;  // the provider itself ends with the thread
    provider->on_ask = [&](const AskRequest& r, const CancelFlag&, const EventSink& sink) -> Result<AnswerEnd> {
      asked.push_back(r);
      sink(TextEvent{"It rains", 0});
      sink(CitationEvent{"It rains in July.", 0, 0});
      return c.end;
    };
    auto flag = state.register_request(7);
    // Called directly and not through a started thread, so the events can be checked as soon as it
    // returns.
    answer_question(state, 7, flag, "When does it rain?", two_sources(), choice_of(std::move(provider), ActivityKind::Sent));
    auto events = rec.of("ask-event");
    // One sources event, one text, one citation and one closing event, whichever way the back end
    // ended.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0],
              R"({"kind":"sources","id":7,"sources":[{"path":"02-notes/Rain.md","title":"Rain","heading":"July > Week 2",)"
              R"("text":"It rains in July."},{"path":"02-notes/Sun.md","title":"Sun","heading":"","text":"Sunny."}]})");
    EXPECT_EQ(events[1], R"({"kind":"text","id":7,"block":0,"text":"It rains"})");
    EXPECT_EQ(events[2], R"({"kind":"citation","id":7,"block":0,"source":0,"cited":"It rains in July."})");
    if (c.last.empty())
      EXPECT_TRUE(events[3].starts_with(R"({"kind":"failed","id":7,"error":{"code":"err.ai.rate","params":{},"message":")"))
          << events[3];
    else
      EXPECT_EQ(events[3], c.last);
    // The back end got the passages named by title and heading path, and the answer language.
    ASSERT_EQ(asked.size(), 1u);
    // The title and the heading path are joined with " > ": Rain and "July > Week 2" give "Rain >
    // July > Week 2". Without a heading there is no separator.
    EXPECT_EQ(asked[0].passages[0].name, "Rain > July > Week 2");
    EXPECT_EQ(asked[0].passages[1].name, "Sun");
    EXPECT_EQ(asked[0].question, "When does it rain?");
    EXPECT_EQ(asked[0].language, "English");
    // The counter goes up once and down once, also when the back end reports an error.
    EXPECT_EQ(rec.of("ai-activity"), (std::vector<std::string>{R"({"sent":1,"local":0})", R"({"sent":0,"local":0})"}));
    EXPECT_TRUE(state.requests.empty());
  }
}

// With no sources, a single done event with the end "nothing" is expected: not even an empty
// sources event, and no change to the counters.
TEST(AskThread, NoPassageEndsNothingWithoutBackEndOrActivity) {
  AiState state;
  Recorder rec;
  rec.attach(state);
  auto provider = std::make_unique<ScriptedProvider>();
  bool called = false;
  provider->on_ask = [&](const AskRequest&, const CancelFlag&, const EventSink&) -> Result<AnswerEnd> {
    called = true;
    return AnswerEnd::Complete;
  };
  auto flag = state.register_request(1);
  answer_question(state, 1, flag, "q", {}, choice_of(std::move(provider), ActivityKind::Local));
  EXPECT_EQ(rec.of("ask-event"), (std::vector<std::string>{R"({"kind":"done","id":1,"end":"nothing"})"}));
  EXPECT_TRUE(rec.of("ai-activity").empty());
  EXPECT_FALSE(called);
  EXPECT_TRUE(state.requests.empty()) << "the flag is forgotten even when nothing was asked";
}

// Cancels from inside the back end, between two pieces of text. The state finds the flag by the id
// and must set the very one the back end was handed.
TEST(AskThread, CancellingTheIdMidAnswerEndsCancelledAfterTheTextSent) {
  zq::i18n::set_language(false);
  AiState state;
  Recorder rec;
  rec.attach(state);
  auto provider = std::make_unique<ScriptedProvider>();
  std::string language;
  provider->on_ask = [&](const AskRequest& r, const CancelFlag& cancel, const EventSink& sink) -> Result<AnswerEnd> {
    language = r.language;
    sink(TextEvent{"Half", 0});
    state.cancel(3);  // what `cancel_ask` does
    // If the flag were not set, the second text would go out and the count of three events below
    // would fail.
    if (cancel.load()) return AnswerEnd::Cancelled;
    sink(TextEvent{" and the rest", 0});
    return AnswerEnd::Complete;
  };
  auto flag = state.register_request(3);
  answer_question(state, 3, flag, "q", two_sources(), choice_of(std::move(provider), ActivityKind::Local));
  auto events = rec.of("ask-event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], R"({"kind":"text","id":3,"block":0,"text":"Half"})");
  EXPECT_EQ(events[2], R"({"kind":"done","id":3,"end":"cancelled"})");
  // The answer language follows the interface language, which was switched away from English at
  // the top of this test.
  EXPECT_EQ(language, "Bengali");
  // The language is shared by the whole program, so it is put back for the tests that follow.
  zq::i18n::set_language(true);
}

// An exception must not escape the call: it has to become a failed event, and the counter and the
// request entry must be cleared just as after a normal end.
TEST(AskThread, ABackEndThatThrowsEndsFailedAndLowersItsCounter) {
  AiState state;
  Recorder rec;
  rec.attach(state);
  auto provider = std::make_unique<ScriptedProvider>();
  provider->on_ask = [](const AskRequest&, const CancelFlag&, const EventSink&) -> Result<AnswerEnd> {
    throw std::runtime_error("bad_alloc somewhere");
  };
  auto flag = state.register_request(4);
  answer_question(state, 4, flag, "q", two_sources(), choice_of(std::move(provider), ActivityKind::Local));
  auto events = rec.of("ask-event");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find(R"("kind":"failed")"), std::string::npos);
  EXPECT_EQ(state.local.load(), 0u);
  EXPECT_TRUE(state.requests.empty());
}

// Help differs from a question in three ways checked here: no sources event comes first, a
// citation carries its block and source number but not the cited words, and the work counts as
// local although no kind is passed.
TEST(HelpThread, CitationsCarryTheirPlaceWithoutTheCitedWordsAndTheWorkIsLocal) {
  AiState state;
  Recorder rec;
  rec.attach(state);
  auto provider = std::make_unique<ScriptedProvider>();
  std::vector<std::string> names;
  HelpAnswer help = [&](AiProvider&, const AskRequest& r, const CancelFlag&, const EventSink& sink) -> Result<AnswerEnd> {
    for (const auto& p : r.passages) names.push_back(p.name);
    sink(TextEvent{"Open Settings.", 0});
    // The cited words are given on purpose, to show that they do not reach the event. The last two
    // numbers are the block, 0, and the source, 1.
    sink(CitationEvent{"the words", 0, 1});
    return AnswerEnd::Complete;
  };
  auto flag = state.register_request(9);
  answer_help(state, 9, flag, "How?", {{"Start", "a"}, {"Settings", "b"}}, std::move(provider), help);
  EXPECT_EQ(rec.of("help-event"), (std::vector<std::string>{R"({"kind":"text","id":9,"block":0,"text":"Open Settings."})",
                                                            R"({"kind":"citation","id":9,"block":0,"source":1})",
                                                            R"({"kind":"done","id":9,"end":"complete"})"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Start", "Settings"}));
  EXPECT_EQ(rec.of("ai-activity"), (std::vector<std::string>{R"({"sent":0,"local":1})", R"({"sent":0,"local":0})"}));
  // Help uses its own event name, so nothing may appear among the question events.
  EXPECT_TRUE(rec.of("ask-event").empty());
}

// The help counterpart of the empty question case: the closing event alone, with neither the help
// function nor the counters touched.
TEST(HelpThread, NoPassageEndsNothingWithoutCallingTheModel) {
  AiState state;
  Recorder rec;
  rec.attach(state);
  bool called = false;
  HelpAnswer help = [&](AiProvider&, const AskRequest&, const CancelFlag&, const EventSink&) -> Result<AnswerEnd> {
    called = true;
    return AnswerEnd::Complete;
  };
  auto flag = state.register_request(2);
  answer_help(state, 2, flag, "q", {}, std::make_unique<ScriptedProvider>(), help);
  EXPECT_EQ(rec.of("help-event"), (std::vector<std::string>{R"({"kind":"done","id":2,"end":"nothing"})"}));
  EXPECT_FALSE(called);
  EXPECT_TRUE(rec.of("ai-activity").empty());
}

TEST(AskQuestion, IsTrimmedAndCutToItsFirst2000Characters) {
  // White space alone counts as no question and gives an error, not an empty text.
  EXPECT_EQ(cut_question(" \t\n ").error().code(), "err.ai.question_empty");
  EXPECT_EQ(*cut_question("  why?\n"), "why?");
  std::string bengali;
  for (int i = 0; i < 2500; ++i) bengali += "ক";  // three bytes each
  // The two leading spaces show that trimming comes before the cut: if they counted, only 1998
  // letters, 5994 bytes, would remain. The limit is in characters, so 2000 letters of three bytes
  // give 6000 bytes.
  auto cut = cut_question("  " + bengali);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2000u * 3);
}

}  // namespace
}  // namespace zq::ai
