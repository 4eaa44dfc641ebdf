// The minutes driver over a scripted back end (parts, transcript lines, progress, joining, the
// empty result, cancelling) and the minutes record's JSON form and readers.
#include <gtest/gtest.h>

#include "support/scripted_provider.h"
#include "zq/ai/minutes.h"

namespace zq::minutes {
namespace {

using zq::ai::testing::ScriptedProvider;
namespace ai = zq::ai;

// Wraps a JSON text as a successful back-end answer: the inner optional is filled, whereas the
// cancelled case below returns std::nullopt there and the error case an unexpected value.
ai::Maybe<ai::Minutes> reply(const char* json) {
  ai::Minutes m;
  m.reply = Json::parse(json);
  return std::optional<ai::Minutes>(std::move(m));
}

// Makes n unmarked pieces of equal length, so that a test decides by size alone where the driver
// cuts its parts.
std::vector<MinutesPiece> pieces(std::size_t n, std::size_t chars) {
  std::vector<MinutesPiece> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({std::string(chars, 'a'), {}});
  return out;
}

// The outcome of one driver call together with each progress report as a (done, total) pair, in
// the order the reports came.
struct DriverRun {
  ai::Maybe<Minutes> result;
  std::vector<std::pair<std::size_t, std::size_t>> progress;
};

DriverRun run(ScriptedProvider& p, const std::vector<MinutesPiece>& list, std::optional<std::string> agenda = std::nullopt) {
  DriverRun r;
  ai::CancelFlag cancel{false};
  r.result = write_minutes(p, list, agenda, "English", cancel,
                           [&](std::size_t d, std::size_t t) { r.progress.emplace_back(d, t); });
  return r;
}

// Each piece counts 8 characters more than its text, so 300 becomes 308. Five pieces make 1540 and
// fit 1800, a sixth would make 1848; hence the parts 0 to 4 and 5 to 9.
TEST(MinutesDriver, TenPiecesAtTheLocalLimitMakeTwoPartsAndOneJoin) {
  ScriptedProvider p;  // minutes_part_chars 1800
  // Part numbers start at 1. Both replies name piece 3, which lies inside the first part only, and
  // the first summary has blanks around it that must be gone when it reaches the joining step.
  p.on_part = [](const ai::PartMinutesRequest& r, const ai::CancelFlag&) {
    return r.part == 1 ? reply(R"({"summary":" first ","points":[{"text":"a point","piece":3}],
                                   "agenda":[{"item":"Budget","text":"talked"}]})")
                       : reply(R"({"summary":"second","decisions":[{"text":"agreed","piece":3},{"text":"  "}]})");
  };
  p.on_joined = [](const ai::JoinedMinutesRequest&, const ai::CancelFlag&) {
    return reply(R"({"summary":"whole","agenda":[]})");
  };
  DriverRun r = run(p, pieces(10, 300), "Budget\nStaff");
  ASSERT_TRUE(r.result && *r.result) << (r.result ? "" : r.result.error().code());
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0].first_piece, 0u);
  EXPECT_EQ(p.parts[0].end_piece, 5u);
  EXPECT_EQ(p.parts[1].first_piece, 5u);
  EXPECT_EQ(p.parts[1].end_piece, 10u);
  EXPECT_EQ(p.parts[1].part, 2u);
  EXPECT_EQ(p.parts[1].parts, 2u);
  // The total of 3 is two parts plus one joining step. The first report says 0 done, so a caller
  // learns the total before a step is finished.
  EXPECT_EQ(r.progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  ASSERT_EQ(p.joins.size(), 1u);
  EXPECT_EQ(p.joins[0].summaries, (std::vector<std::string>{"first", "second"}));
  const Minutes& m = **r.result;
  EXPECT_EQ(m.summary, "whole");
  EXPECT_TRUE(m.agenda.empty()) << "the joining step's agenda replaces the parts' agendas";
  EXPECT_EQ(m.points, (std::vector<Point>{{"a point", 3}}));
  // Piece 3 lies outside the second part (5 to 9): its decision keeps no piece; a blank one is dropped.
  EXPECT_EQ(m.decisions, (std::vector<Point>{{"agreed", std::nullopt}}));
}

TEST(MinutesDriver, PartsAndTranscriptLines) {
  // A limit below 200 counts as 200; a piece longer than the limit is a part of its own.
  EXPECT_EQ(part_starts(pieces(3, 1000), 50), (std::vector<std::size_t>{0, 1, 2}));
  // An empty recording still has one part, starting at 0; the driver therefore asks the back end
  // once even when there are no pieces.
  EXPECT_EQ(part_starts({}, 1800), (std::vector<std::size_t>{0}));
  EXPECT_EQ(part_starts(pieces(3, 90), 50), (std::vector<std::size_t>{0, 2})) << "98 + 98 fits 200, a third does not";
  // The blank piece keeps its line in the transcript. Dropping it would shift nothing in the list
  // but would leave a gap in the numbers that replies use to point at pieces.
  std::vector<MinutesPiece> marked = {{" first ", {}}, {"", {}}, {"third", {"decision", "action"}}};
  EXPECT_EQ(part_transcript(marked, 0, 3), "[0] first\n[1] \n[2] (marked: decision, action) third\n");
}

// With a single part its summary is taken as it is, so the total is 1 and no joining script is
// needed. The empty list gives an empty transcript, not an error.
TEST(MinutesDriver, OnePartSendsTheAgendaAndMakesNoJoin) {
  ScriptedProvider p;
  p.on_part = [](const ai::PartMinutesRequest&, const ai::CancelFlag&) { return reply(R"({"summary":"only"})"); };
  DriverRun r = run(p, {}, "Plan");
  ASSERT_TRUE(r.result && *r.result);
  EXPECT_EQ((**r.result).summary, "only");
  EXPECT_TRUE(p.joins.empty());
  EXPECT_EQ(r.progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}}));
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].transcript, "");
}

TEST(MinutesDriver, EmptyResultsCancellingAndErrors) {
  struct Case {
    const char* name;
    // Becomes the provider's on_part, and so answers both parts of the run with the same reply.
    std::function<ai::Maybe<ai::Minutes>(const ai::PartMinutesRequest&, const ai::CancelFlag&)> part;
    std::string expect;  // an error key with its reason, "nothing", or "minutes"
  };
  // An agenda alone does not count as minutes, and fields of the wrong type are read as if empty,
  // which leads to the same error. A single point is enough to make a result.
  const Case cases[] = {
      {"agenda only", [](auto&, auto&) { return reply(R"({"summary":"","agenda":[{"item":"A","text":"t"}]})"); },
       "err.ai.reply:the minutes came back empty"},
      {"wrong shape", [](auto&, auto&) { return reply(R"({"summary":5,"points":"x"})"); },
       "err.ai.reply:the minutes came back empty"},
      {"cancelled", [](auto&, auto&) { return ai::Maybe<ai::Minutes>(std::nullopt); }, "nothing"},
      {"back-end error", [](auto&, auto&) { return ai::Maybe<ai::Minutes>(std::unexpected(err("err.ai.rate"))); },
       "err.ai.rate:"},
      {"points without summaries", [](auto&, auto&) { return reply(R"({"points":[{"text":"p"}]})"); }, "minutes"},
  };
  for (const auto& c : cases) {
    ScriptedProvider p;
    p.on_part = c.part;
    DriverRun r = run(p, pieces(10, 300));
    // Unlike a null result, an error is written as its code, a colon and its reason; the colon
    // stays when there is no reason, hence "err.ai.rate:".
    std::string got = !r.result ? r.result.error().code() + ":" +
                                      (r.result.error().param("reason") ? *r.result.error().param("reason") : "")
                      : *r.result ? "minutes" : "nothing";
    EXPECT_EQ(got, c.expect) << c.name;
    if (c.expect == "minutes") {
      EXPECT_TRUE(p.joins.empty()) << "no summary, no joining step";
    }
  }
}

TEST(MinutesPrompts, PartAndJoinedMessages) {
  // The fields run: transcript, language, first piece, end piece (exclusive), part, number of
  // parts, agenda.
  ai::PartMinutesRequest one{"[0] hi\n", "English", 0, 1, 1, 1, {"  Budget  "}};
  EXPECT_EQ(part_prompt(one), "Language: English\n\n<agenda>\nBudget\n</agenda>\n\n<transcript>\n[0] hi\n</transcript>");
  // With several parts the agenda stays out of the part's prompt, although the request carries
  // one, and a line with the part's place in the recording is added.
  ai::PartMinutesRequest two{"[5] x\n", "Bengali", 5, 6, 2, 3, {"Budget"}};
  EXPECT_EQ(part_prompt(two), "Language: Bengali\nThis is part 2 of 3 of the recording.\n\n<transcript>\n[5] x\n</transcript>");
  ai::JoinedMinutesRequest j{{" a ", "b"}, "English", {}};
  EXPECT_EQ(joined_prompt(j), "Language: English\n\n<part number=\"1\">\na\n</part>\n<part number=\"2\">\nb\n</part>\n");
  // JSON arrays compare element by element, so the order of the required names is checked too.
  EXPECT_EQ(minutes_schema()["required"], (nlohmann::json{"actions", "agenda", "decisions", "points", "questions", "summary"}));
  EXPECT_EQ(joined_minutes_schema()["properties"]["agenda"]["items"]["required"], (nlohmann::json{"item", "text"}));
}

TEST(MinutesReply, PieceNumbersOutsideThePartOrNotIntegersAreDropped) {
  // The part covers pieces 10 to 19. Of the numbers below, 7 is too small, -1 is negative, 12.0 is
  // not stored as an integer and "12" is a string; those points lose their piece but stay. 19 is
  // the last number accepted.
  ai::PartMinutesRequest r{"", "English", 10, 20, 1, 1, {}};
  Minutes m = read_part_minutes(
      Json::parse(R"({"points":[{"text":"a","piece":7},{"text":"b","piece":-1},{"text":"c","piece":12.0},
                    {"text":"d","piece":"12"},{"text":" e ","piece":12}],
                    "actions":[{"text":"do","who":" Ann ","piece":19}],"agenda":[{"item":"","text":"dropped"}]})"),
      r);
  ASSERT_EQ(m.points.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(m.points[i].piece) << i;
  EXPECT_EQ(m.points[4], (Point{"e", 12}));
  EXPECT_EQ(m.actions, (std::vector<Action>{{"do", "Ann", "", 19}}));
  EXPECT_TRUE(m.agenda.empty());
}

TEST(MinutesRecord, WritesEveryKeyAndReadsAllOrNothing) {
  // This reader passes over unknown keys at both levels and fills absent lists with empty ones;
  // writing then gives each key in a fixed order, with null for an absent piece.
  auto read = read_minutes_text(R"({"summary":"s","x":1,"actions":[{"text":"t","extra":[1]}],"points":[{"text":"p","piece":3}]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(compact(to_json_value(*read)),
            R"({"summary":"s","agenda":[],"points":[{"text":"p","piece":3}],"decisions":[],)"
            R"("actions":[{"text":"t","who":"","when":"","piece":null}],"questions":[]})");
  // One bad field refuses the whole record, including a repeated key at either level. That is
  // stricter than the reader of model replies, which would keep a point and drop only its bad
  // piece number.
  const char* refused[] = {
      R"({"points":[]})",
      R"({"summary":"s","points":null})",
      R"({"summary":"s","summary":"t"})",
      R"({"summary":"s","points":[{"text":"a","text":"b"}]})",
      R"({"summary":"s","points":[{"text":"a","piece":-1}]})",
      R"({"summary":"s","points":[{"text":"a","piece":2.5}]})",
      R"({"summary":"s","points":[{"text":"a","piece":"3"}]})",
      R"({"summary":"s","agenda":[{"item":"a"}]})",
      R"({"summary":"s","actions":[{"who":"a"}]})",
      R"({"summary":"s","actions":[{"text":"a","who":null}]})",
  };
  for (const char* text : refused) EXPECT_FALSE(read_minutes_text(text)) << text;
  auto missing = read_minutes_text(R"({"points":[]})");
  EXPECT_EQ(missing.error(), "missing field `summary`");
  // The argument form: arrays of the field values, defaults for what they leave out.
  auto arrays = read_minutes(Json::parse(R"(["s", [["Budget","said"]], [], [], [["task"]]])"));
  // The positions are summary, agenda, points, decisions, actions, questions. The sixth is left
  // out here and takes its default.
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->agenda, (std::vector<AgendaItem>{{"Budget", "said", std::nullopt}}));
  EXPECT_EQ(arrays->actions, (std::vector<Action>{{"task", "", "", std::nullopt}}));
  // An empty array fails because the summary has no default, though the message names the full
  // length of 6.
  EXPECT_EQ(read_minutes(Json::array()).error(), "invalid length 0, expected 6 elements");
  // An agenda item needs both item and text in the array form as well.
  EXPECT_FALSE(read_minutes(Json::parse(R"({"summary":"s","agenda":[["one"]]})")));
}

}  // namespace
}  // namespace zq::minutes
