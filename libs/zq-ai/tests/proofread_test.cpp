// The proofreading driver through the production OpenAI client against a loopback service that
// "corrects" a piece by writing it in capitals: pieces sized by the provider's limit, blocks that
// take no part, a reply with the wrong number of paragraphs, summaries and failures.
#include <gtest/gtest.h>

#include <cctype>

#include "support/scripted_server.h"
#include "zq/ai/helpers.h"
#include "zq/ai/openai.h"

namespace zq::ai {
namespace {

using zq::testing::Connection;
using zq::testing::event_stream_head;
using zq::testing::http_reply;
using zq::testing::RecordedRequest;
using zq::testing::Script;
using zq::testing::ScriptedServer;

// An OpenAI back end with the local model's piece size, so that small texts make several pieces.
struct SmallPieces : OpenAiProvider {
  using OpenAiProvider::OpenAiProvider;
  ProviderLimits limits() const override { return LOCAL_LIMITS; }
};

std::string piece_of(const RecordedRequest& r) {
  std::string content = nlohmann::json::parse(r.body)["messages"][1]["content"];
  auto a = content.find("<text>\n") + 7;
  return content.substr(a, content.rfind("\n</text>") - a);
}

// Answers each piece in capitals with a summary; with `flatten`, a piece of several paragraphs
// comes back as one.
Script capitals(bool flatten) {
  return [flatten](const RecordedRequest& r, Connection& c) {
    std::string piece = piece_of(r);
    for (auto& ch : piece) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (flatten) {
      std::size_t at;
      while ((at = piece.find("\n\n")) != std::string::npos) piece.replace(at, 2, " ");
    }
    nlohmann::json chunk = {{"choices", {{{"delta", {{"content", piece + "\n===\nFixed " + std::to_string(piece.size())}}},
                                          {"finish_reason", "stop"}}}}};
    c.write(event_stream_head() + "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n");
  };
}


std::vector<std::string> pieces_sent(const ScriptedServer& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) out.push_back(piece_of(r));
  return out;
}

TEST(ProofreadBlocks, PiecesFollowTheLimitAndUntouchableBlocksStayAsTheyAre) {
  ScriptedServer server(capitals(false));
  SmallPieces p("k", "m");
  p.base = server.base();
  std::string s500 = std::string(499, 'a') + ".";
  // The last block's lines are parted by a line holding a space: it is sent, and its reply of two
  // paragraphs makes its piece go again unit by unit.
  std::vector<std::string> blocks = {s500, s500 + "\n", "", "   ", "p\n\nq", s500, "one.\n \ntwo"};
  CancelFlag cancel{false};
  auto r = proofread_blocks(p, blocks, "English", cancel);
  ASSERT_TRUE(r && *r) << (r ? "cancelled" : r.error().code());
  auto sent = pieces_sent(server);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], s500 + "\n\n" + s500) << "two 500-character units make one piece of 1002";
  EXPECT_EQ(sent[1], s500 + "\n\none.\n \ntwo");
  EXPECT_EQ(sent[2], s500);
  EXPECT_EQ(sent[3], "one.\n \ntwo");
  std::string upper500 = std::string(499, 'A') + ".";
  EXPECT_EQ((*r)->blocks, (std::vector<std::string>{upper500, upper500 + "\n", "", "   ", "p\n\nq", upper500,
                                                     "ONE. TWO"}));
  EXPECT_EQ((*r)->summary, "Fixed 1002") << "the one piece that kept its summary";
}

TEST(ProofreadBlocks, AReplyWithOtherParagraphsIsProofreadUnitByUnit) {
  ScriptedServer server(capitals(true));
  OpenAiProvider p("k", "m");
  p.base = server.base();
  CancelFlag cancel{false};
  auto r = proofread_blocks(p, {"first one.", "second one."}, "English", cancel);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(pieces_sent(server), (std::vector<std::string>{"first one.\n\nsecond one.", "first one.", "second one."}));
  EXPECT_EQ((*r)->blocks, (std::vector<std::string>{"FIRST ONE.", "SECOND ONE."}));
  EXPECT_EQ((*r)->summary, "");

  ScriptedServer single(capitals(false));
  p.base = single.base();
  auto one = proofread_blocks(p, {"only block."}, "English", cancel);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->summary, "Fixed 11");
  auto empty = proofread_blocks(p, {}, "English", cancel);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->blocks.empty());
  EXPECT_EQ(single.requests().size(), 1u) << "no blocks, no request";
}

TEST(ProofreadBlocks, AFailureOrACancelChangesNothing) {
  ScriptedServer failing([](const RecordedRequest&, Connection& c) { c.write(http_reply(503, "text/plain", "down")); });
  OpenAiProvider p("k", "m");
  p.base = failing.base();
  CancelFlag cancel{false};
  auto r = proofread_blocks(p, {"a."}, "English", cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.ai.overloaded");
  ScriptedServer ok(capitals(false));
  p.base = ok.base();
  cancel = true;
  auto stopped = proofread_blocks(p, {"a."}, "English", cancel);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
}

}  // namespace
}  // namespace zq::ai
