// The shared task helpers: reading clean-up, page-check and proofreading replies, the tidying of
// reviews, wiki pages and filing suggestions, the readers of structured replies, the prompt
// builders and schemas, and pictures for the services.
#include "zq/ai/helpers.h"

#include <gtest/gtest.h>

#include "zq/ai/prompts.h"

namespace zq::ai {
namespace {

// Gathers six bits for each character and writes a byte once eight are waiting. For "TWFu", T is
// 19 and W is 22, which gives 12 bits worth 1238; shifting out the 4 spare bits leaves 77, the
// letter M.
std::string unbase64_for_test(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    // Padding and line breaks have the value -1 and are passed over, so they add no bits.
    if (v < 0) continue;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask removes bits of bytes already written, which stay in the accumulator until later
      // shifts push them out of its 32 bits.
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

TEST(TaskTexts, TidyReadingDropsAnIntroductionLineAndFences) {
  struct Case {
    std::string in, out;
  };
  // The first line goes when it is an ASCII introduction ending in a colon and more text follows
  // it. Fence lines go even when indented or followed by a language name, and outer line breaks
  // are trimmed.
  const Case cases[] = {
      {"Here is the text:\nline one\nline two", "line one\nline two"},
      {"Here is the text:", "Here is the text:"},                        // the only line stays
      {"পাতা:\nline", "পাতা:\nline"},                                    // not ASCII: stays
      {"  ```\nকথা\n  ```text\n", "কথা"},
      {"\r\nline\r\n", "line"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_reading(c.in), c.out) << c.in;
}

TEST(TaskTexts, PageCheckAndProofreadRepliesSplitAtTheLastMark) {
  // The reading has its own "===" line, so splitting at the first mark would lose "B". The last
  // mark is the one that starts the summary, and the summary may stand on the same line.
  auto two = read_page_check_reply("<reading>\nA\n===\nB</reading>\n=== One fix.");
  EXPECT_EQ(two.text, "A\n===\nB");
  EXPECT_EQ(two.summary, "One fix.");
  // Without a mark the whole reply counts as text and the summary is empty, so a model that
  // forgets the summary loses no text.
  auto none = read_page_check_reply("just text");
  EXPECT_EQ(none.text, "just text");
  EXPECT_EQ(none.summary, "");
  // A mark of four signs is accepted too, and the text tags are removed inside the sentence as
  // well as around it.
  auto proof = read_proofread_reply("<text>\nFixed <text>words</text>.\n</text>\n====\nTwo fixes.");
  EXPECT_EQ(proof.text, "Fixed words.");
  EXPECT_EQ(proof.summary, "Two fixes.");
  EXPECT_EQ(page_check_message(PageCheckRequest{"r", {}, "Bengali"}),
            "Summary language: Bengali\n\nWords the machine was unsure of: (none)\n\n<reading>\nr\n</reading>");
  EXPECT_EQ(page_check_message(PageCheckRequest{"r", {"a", "b"}, "English"}),
            "Summary language: English\n\nWords the machine was unsure of: a, b\n\n<reading>\nr\n</reading>");
}

TEST(StructuredReplies, ReviewNumbersAreReadStrictlyAndTidied) {
  // The numbers refer to three notes, so 0 to 2 are valid. Of the theme's notes -1, 1.5 and the
  // string "3" are dropped, as is the second 2, which leaves 2 and 0 in the order given.
  auto reply = SortedJson::parse(R"({"summary":" Week ","themes":[{"title":" A  b ","text":"t","notes":[2,-1,1.5,"3",2,0]},
      {"title":"","text":"dropped"}],"tasks":[{"text":"do","note":1},{"text":"x","note":9},{"text":" ","note":0}],
      "links":[{"from":1,"to":1,"reason":"self"},{"from":0,"to":7,"reason":"out"},{"from":0,"to":1,"reason":" r "},
               {"from":1,"to":0,"reason":"again"}]})");
  auto r = read_review_reply(reply, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "Week");
  ASSERT_EQ(r->themes.size(), 1u);
  EXPECT_EQ(r->themes[0].title, "A b");
  EXPECT_EQ(r->themes[0].notes, (std::vector<std::optional<std::uint64_t>>{2, 0}));
  // The task pointing at note 9 is dropped whole, not kept without its note, and so is the task
  // with blank text.
  ASSERT_EQ(r->tasks.size(), 1u);
  EXPECT_EQ(r->tasks[0].text, "do");
  // A link has no direction here: 1 to 0 repeats 0 to 1, and the first one keeps its reason. Links
  // from a note to itself or to a note out of range are dropped.
  ASSERT_EQ(r->links.size(), 1u);
  EXPECT_EQ(r->links[0].reason, "r");
  // A list of the wrong JSON type adds nothing, and a review left with no content is an error
  // instead of an empty success.
  EXPECT_TRUE(read_review_reply(SortedJson::parse(R"({"links":{}})"), 3).error() ==
              err_reason("err.ai.reply", "empty review"));
}

TEST(StructuredReplies, WikiLinksAreMatchedToPassageNamesAndConflictsChecked) {
  // The spaces around the topic matter below: a blank title in the reply falls back to the topic,
  // trimmed to "Rain".
  WikiRequest request{" Rain ", {{"Monsoon Notes", "a"}, {"Other", "b"}}, "English", std::nullopt};
  auto reply = SortedJson::parse(R"({"title":"  ","body":" See [[ monsoon notes ]], [[Missing]] and [[open",
      "conflicts":[{"about":" when  ","first":{"passage":0,"sentence":" x "},"second":{"passage":1,"sentence":"y"}},
                   {"about":"one side","first":{"passage":0,"sentence":"x"}},
                   {"about":"out","first":{"passage":0,"sentence":"x"},"second":{"passage":2,"sentence":"y"}}]})");
  auto w = read_wiki_reply(reply, request);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "Rain");
  // A link is compared without regard to case or outer spaces and then takes the passage's own
  // spelling. A link to an unknown name becomes plain text, and one without its closing brackets
  // is left as written.
  EXPECT_EQ(w->body, "See [[Monsoon Notes]], Missing and [[open");
  // A conflict needs two sides that both point at passages 0 or 1, so the one-sided entry and the
  // one naming passage 2 are dropped.
  ASSERT_EQ(w->conflicts.size(), 1u);
  EXPECT_EQ(w->conflicts[0].about, "when");
  EXPECT_EQ(w->conflicts[0].first.sentence, "x");
  EXPECT_EQ(read_wiki_reply(SortedJson::parse(R"({"body":"  "})"), request).error().code(), "err.ai.nothing_on_topic");
}

TEST(StructuredReplies, FilingSuggestionsAreCheckedAgainstTheOfferedFolders) {
  FilingRequest request{"t", "b", {{"Work", ""}, {"Home", ""}}, {}, "English"};
  auto ok = read_filing_reply(SortedJson::parse(R"({"folder":"Work","title":" New  title ",
      "tags":["#Project Ideas", 3, "project ideas", "b", "c", "d", "e", "f"],"reason":" because "})"), request);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->title, "New title");
  // Tags are compared after tidying, so "project ideas" repeats "#Project Ideas". The number 3 is
  // no string and is skipped, and the limit of five then leaves out "f".
  EXPECT_EQ(ok->tags, (std::vector<std::string>{"project-ideas", "b", "c", "d", "e"}));
  EXPECT_EQ(ok->reason, "because");
  // Folder names must match exactly, including case. A near match is refused, not mapped to
  // "Work".
  EXPECT_EQ(read_filing_reply(SortedJson::parse(R"({"folder":"work","title":"x"})"), request).error(),
            err_reason("err.ai.reply", "unknown folder"));
  EXPECT_EQ(read_filing_reply(SortedJson::parse(R"({"folder":"Home","title":" "})"), request).error(),
            err_reason("err.ai.reply", "empty title"));
}

TEST(TaskPrompts, BuildersAndSchemasWriteTheExactTexts) {
  // Items count from 0 here, unlike format_passages, in line with the note and passage numbers
  // read from structured replies. The blank text still gets its element, so the numbers keep
  // matching the list.
  std::vector<NamedPassage> items = {{"A \"q\"", "  abcdefg"}, {"B", "   "}};
  EXPECT_EQ(numbered_items(items, "note", 5),
            "<note number=\"0\" name=\"A 'q'\">\nabc\n</note>\n\n<note number=\"1\" name=\"B\">\n\n</note>\n\n");
  EXPECT_EQ(review_message(ReviewRequest{{}, "2026-12-26", "Bengali"}), "Interface language: Bengali\nToday: 2026-12-26\n\n");
  // A current page that is present but blank still writes its element; the next check shows that
  // an absent one leaves the element out.
  EXPECT_EQ(wiki_message(WikiRequest{" Rain ", {}, "English", std::string("  ")}),
            "Topic: Rain\nInterface language: English\n\n<current_page>\n\n</current_page>\n\n");
  EXPECT_EQ(wiki_message(WikiRequest{"Rain", {}, "English", std::nullopt}), "Topic: Rain\nInterface language: English\n\n");
  // A Bengali letter with a vowel sign counts as two characters.
  FilingRequest f{"T", "কা-x", {{"Work", "job"}, {"Home", ""}}, {"a", "b"}, "English"};
  EXPECT_EQ(filing_message(f, 2),
            "Folders:\n- Work \u2014 job\n- Home\n\nKnown tags: a, b\n\nInterface language: English\n\nCurrent title: T\n\n"
            "<note>\nকা\n</note>");
  // The required list follows the sorted order of the property names, not the order of the call.
  // The filing schema below instead lists its required fields as folder, title, tags, reason.
  EXPECT_EQ(object_schema({{"title", string_schema()}, {"text", string_schema()}, {"notes", integer_schema()}})["required"].dump(),
            R"(["notes","text","title"])");
  EXPECT_EQ(filing_schema(FilingRequest{}).dump(),
            R"({"additionalProperties":false,"properties":{"folder":{"enum":[],"type":"string"},"reason":{"type":"string"},)"
            R"("tags":{"description":"At most 5 tags","items":{"type":"string"},"type":"array"},"title":{"type":"string"}},)"
            R"("required":["folder","title","tags","reason"],"type":"object"})");
  EXPECT_TRUE(PROOFREAD_SYSTEM_PROMPT.starts_with("You proofread a piece of a person's note"));
  EXPECT_TRUE(PROOFREAD_SYSTEM_PROMPT.ends_with("Nothing before the text."));
  EXPECT_NE(PROOFREAD_SYSTEM_PROMPT.find("or both. It may have been written down by a machine from speech or from a page, "
                                         "so look for words it misheard or misread: a word that is not a word, or one that "
                                         "does not fit the sentence, where a word that sounds or looks alike does.\n\nCorrect only"),
            std::string_view::npos);
  // Counts line breaks to pin the prompt's layout, so a line added or joined by mistake shows up
  // here.
  EXPECT_EQ(std::count(REVIEW_SYSTEM_PROMPT.begin(), REVIEW_SYSTEM_PROMPT.end(), '\n'), 10);
  EXPECT_TRUE(WIKI_SYSTEM_PROMPT.find("`##` headings") != std::string_view::npos);
}

TEST(Pictures, ServicePicturesAreScaledToTheLargestSideAndEncodedAsJpegInBase64) {
  struct Case {
    std::uint32_t w, h, side, out_w, out_h;
  };
  // 400 x 300 at side 200 is halved to 200 x 150. 120 x 80 already fits and is not enlarged. 1000
  // x 1 at side 10 would scale its height to 0.01, so the short side is held at one pixel.
  const Case cases[] = {{400, 300, 200, 200, 150}, {120, 80, 200, 120, 80}, {1000, 1, 10, 10, 1}};
  for (const auto& c : cases) {
    Picture p{c.w, c.h, std::vector<std::uint8_t>(std::size_t(c.w) * c.h * 3)};
    // The changing values give the encoder a picture that is not flat. JPEG loses detail, so the
    // test compares the decoded size and not the pixels.
    for (std::size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = std::uint8_t((i * 7) % 251);
    auto encoded = picture_for_service(p, c.side);
    ASSERT_TRUE(encoded) << encoded.error().code();
    auto decoded = open_picture(unbase64_for_test(*encoded));
    ASSERT_TRUE(decoded) << decoded.error().code();
    EXPECT_EQ(decoded->width, c.out_w);
    EXPECT_EQ(decoded->height, c.out_h);
  }
  auto bad = open_picture("not a picture");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "err.ai.request");
}

}  // namespace
}  // namespace zq::ai
