// The readers of the records the page sends back: the review with its themes, tasks and link
// ideas, the note references beside it, and the manual passages of a help question.
#include <gtest/gtest.h>

#include "zq/ai/records.h"

namespace zq::ai {
namespace {

// Two keys are there to be ignored: "left_out", and "Summary", which differs from "summary" by
// case alone. Its value 1 is no string, so a reader that matched keys without regard to case would
// refuse this text.
const char* REVIEW = R"({"summary":"","themes":[{"title":"T","text":"x","notes":[0,5]}],"tasks":[{"text":"do","note":0}],
                        "links":[{"from":0,"to":1,"reason":"r"}],"left_out":3,"Summary":1})";

TEST(ReviewRecord, ObjectsAndArraysReadAlikeAndExtraKeysAreIgnored) {
  // The object form: fields are found by key, and the result is kept for the write-back check at
  // the end of the test.
  auto r = read_review(Json::parse(REVIEW));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->themes.size(), 1u);
  EXPECT_EQ(r->themes[0].notes, (std::vector<std::optional<std::uint64_t>>{0, 5})) << "a position past the list is read";
  EXPECT_EQ(r->tasks[0].note, 0u);
  EXPECT_EQ(r->links[0].to, 1u);
  // The array form goes by position, at the top and inside each record: summary, themes, tasks,
  // links; a theme is title, text, notes; a link is from, to, reason.
  auto a = read_review(Json::parse(R"(["s", [["T","x",[1]]], [["do",0]], [[0,1,"r"]]])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->summary, "s");
  EXPECT_EQ(a->themes[0].notes, (std::vector<std::optional<std::uint64_t>>{1}));
  // The text is compared whole, so the order of the written keys counts too. The two ignored keys
  // are gone, and the position 5 comes back as it was read.
  EXPECT_EQ(compact(review_json(*r)),
            R"({"summary":"","themes":[{"title":"T","text":"x","notes":[0,5]}],"tasks":[{"text":"do","note":0}],)"
            R"("links":[{"from":0,"to":1,"reason":"r"}]})");
}

// Each reason is compared as a whole text, so a changed word in the reader's messages fails here.
TEST(ReviewRecord, RejectionsNameTheFieldTheLengthOrTheRecord) {
  struct Case {
    const char* json;
    std::string reason;
  };
  // Where several fields are missing, the first in the record's order is told: the second case
  // lacks both `themes` and `links` and names `themes`. For a note, -1 is an integer of the wrong
  // value, while 1.0 is of the wrong type although it is whole.
  const Case cases[] = {
      {R"({"themes":[],"tasks":[],"links":[]})", "missing field `summary`"},
      {R"({"summary":"","tasks":[]})", "missing field `themes`"},
      {R"({"summary":null,"themes":[],"tasks":[],"links":[]})", "invalid type: null, expected a string"},
      {R"(["s",[],[]])", "invalid length 3, expected 4 elements"},
      {R"(["s",[],[],[],[]])", "invalid length 5, expected 4 elements"},
      {R"("a review")", "invalid type: string \"a review\", expected struct Review"},
      {R"({"summary":"","themes":[],"tasks":[{"text":"t","note":-1}],"links":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"summary":"","themes":[],"tasks":[{"text":"t","note":1.0}],"links":[]})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"summary":"","themes":[],"tasks":[{"text":"t","note":"1"}],"links":[]})",
       "invalid type: string \"1\", expected u64"},
      {R"({"summary":"","themes":null,"tasks":[],"links":[]})", "invalid type: null, expected a sequence"},
      // Keys are visited in byte order: of two bad values the one under the smaller key is told.
      {R"({"tasks":5,"summary":1,"themes":[],"links":[]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // Json::parse has to succeed for every case, since the refusals tested are those of
    // read_review and not of the parser.
    auto r = read_review(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.reason) << c.json;
  }
}

TEST(NoteRefs, ObjectsOrPairsAndAStringNamesTheRecord) {
  auto refs = read_note_refs(Json::parse(R"([{"path":"a.md","title":"a"},["b.md","b"]])"));
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ((*refs)[1].path, "b.md");
  EXPECT_EQ((*refs)[1].title, "b");
  // The outer array is the list itself, so its one element is a bare string, neither an object nor
  // a pair.
  EXPECT_EQ(read_note_refs(Json::parse(R"(["a.md"])")).error(), "invalid type: string \"a.md\", expected struct NoteRef");
  EXPECT_TRUE(read_note_refs(Json::array())->empty());
}

// The two forms differ on extras: an object may carry an unknown key such as "page", but a third
// array element is refused because position is all that gives it a meaning.
TEST(ManualPassages, ExactlyTwoFields) {
  auto p = read_manual_passages(Json::parse(R"([{"title":"Start","text":"a","page":3},["Settings","b"]])"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)[1].title, "Settings");
  EXPECT_EQ(read_manual_passages(Json::parse(R"([["a","b","c"]])")).error(), "invalid length 3, expected 2 elements");
  EXPECT_EQ(read_manual_passages(Json::parse(R"([{"title":"a"}])")).error(), "missing field `text`");
}

}  // namespace
}  // namespace zq::ai
