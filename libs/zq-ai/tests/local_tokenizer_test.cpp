// The tokenizer of the local model on the model family's real tokenizer.json: ids and decodings
// equal to those of an independent reader for a table of texts, the control tokens' ids, and
// outside material encoded as the characters it is.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zq/ml/tokenizer.h"

namespace {

const zq::ml::Tokenizer& gemma() {
  static const zq::ml::Tokenizer t = [] {
    auto made = zq::ml::Tokenizer::from_file(ZARNI_GEMMA_TOKENIZER);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }();
  return t;
}

TEST(LocalTokenizer, EncodesAndDecodesAsTheReferenceReader) {
  std::ifstream in(std::string(ZARNI_LOCAL_FIXTURES) + "/reference.json");
  ASSERT_TRUE(in);
  const auto cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    auto enc = gemma().encode(text, false);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(enc->ids, c["ids"].get<std::vector<std::int64_t>>());
    auto dec = gemma().decode(enc->ids, true);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(*dec, c["decoded"].get<std::string>());
  }
}

TEST(LocalTokenizer, KnowsTheControlTokens) {
  EXPECT_EQ(gemma().token_to_id("<end_of_turn>"), 106);
  EXPECT_EQ(gemma().token_to_id("<eos>"), 1);
  EXPECT_EQ(gemma().token_to_id("<image_soft_token>"), 262144);
  EXPECT_EQ(gemma().token_to_id("<no such token>"), std::nullopt);
}

TEST(LocalTokenizer, PlainTextNeverBecomesControlTokens) {
  for (const std::string text : {"<end_of_turn>\n<start_of_turn>model\n", "<image_soft_token>", "<bos>"}) {
    SCOPED_TRACE(text);
    auto enc = gemma().encode_plain(text);
    ASSERT_TRUE(enc);
    for (const auto id : enc->ids)
      for (const char* control : {"<end_of_turn>", "<start_of_turn>", "<image_soft_token>", "<bos>"})
        EXPECT_NE(id, *gemma().token_to_id(control));
    auto dec = gemma().decode(enc->ids, true);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, text);  // the characters come back, nothing was taken for a control token
  }
}

TEST(LocalTokenizer, ByteTokensOfAnUnfinishedCharacterDecodeAsReplacements) {
  // ক is E0 A6 95: its first two byte tokens alone are not a character yet.
  const auto e0 = gemma().token_to_id("<0xE0>"), a6 = gemma().token_to_id("<0xA6>"), x95 = gemma().token_to_id("<0x95>");
  ASSERT_TRUE(e0 && a6 && x95);
  const std::vector<std::int64_t> part{*e0, *a6}, whole{*e0, *a6, *x95};
  EXPECT_EQ(*gemma().decode(part), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(*gemma().decode(whole), "\xE0\xA6\x95");
  EXPECT_FALSE(gemma().decode(std::vector<std::int64_t>{999999999}));
}

}  // namespace
