// The tokenizer.json reader against SentencePiece's own encoder on the tiny model the build
// trains, and the pipeline rules that the encoder does not show (truncation, padding, added
// tokens, the splitting behaviours, damaged files).
#include <gtest/gtest.h>
#include <regex.h>

#include <fstream>
#include <random>
#include <sstream>

#include "zq/ml/tokenizer.h"
#include "zq/base/json.h"

namespace {

using zq::ml::Tokenizer;

const std::filesystem::path FIXTURES = ZARNI_EMBED_FIXTURES;

// Reads the file anew on each call, so truncation or padding set in one test does not carry over
// to another.
Tokenizer tiny() {
  auto t = Tokenizer::from_file(FIXTURES / "model" / "tokenizer.json");
  EXPECT_TRUE(t.has_value()) << t.error();
  return std::move(*t);
}

// A file that cannot be opened gives an empty string and no error, so callers need a check of
// their own on the content.
std::string first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Stops at the first thing that is not a number, and an empty line gives an empty list.
std::vector<std::int64_t> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::int64_t> out;
  for (std::int64_t v; in >> v;) out.push_back(v);
  return out;
}

TEST(EmbedTokenizer, IdsEqualSentencePieceOnBengaliAndEnglish) {
  const auto expected = numbers(first_line(FIXTURES / "sample.ids"));
  // Without this, a missing or empty list of ids would only show up as a confusing mismatch
  // further down.
  ASSERT_GT(expected.size(), 40u);
  const auto got = tiny().encode(first_line(ZARNI_EMBED_SAMPLE));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->ids, expected);
  // One text without padding has a mask of ones throughout, and a single sequence has type 0
  // throughout.
  EXPECT_EQ(got->attention_mask, std::vector<std::int64_t>(expected.size(), 1));
  EXPECT_EQ(got->type_ids, std::vector<std::int64_t>(expected.size(), 0));
}

// Id 0 opens and id 2 closes the sequence in this model. Passing false leaves out both, and the
// ids between them must stay the same.
TEST(EmbedTokenizer, SpecialTokensWrapTheTextAndCanBeLeftOut) {
  auto t = tiny();
  const auto with = t.encode("river").value().ids;
  const auto without = t.encode("river", false).value().ids;
  ASSERT_EQ(with.size(), without.size() + 2);
  EXPECT_EQ(with.front(), 0);
  EXPECT_EQ(with.back(), 2);
  EXPECT_EQ(std::vector(with.begin() + 1, with.end() - 1), without);
  // U+2581 is SentencePiece's mark for the start of a word, so the entry for "river" at the start
  // of a text carries it.
  EXPECT_EQ(t.token_to_id("\u2581river"), without.at(0));
  // The empty text is the special tokens alone.
  EXPECT_EQ(t.encode("").value().ids, (std::vector<std::int64_t>{0, 2}));
}

// The limit of 512 covers the closing token as well: the first 511 ids match those of the uncut
// text, and the last is again id 2. Cutting the finished sequence would have lost that token.
TEST(EmbedTokenizer, TruncationCountsTheSpecialTokens) {
  auto t = tiny();
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "river mountain ";
  const auto full = t.encode(long_text).value().ids;
  ASSERT_GT(full.size(), 512u);
  t.set_truncation(zq::ml::Truncation{512});
  const auto cut = t.encode(long_text).value().ids;
  ASSERT_EQ(cut.size(), 512u);
  EXPECT_EQ(cut.back(), 2);
  EXPECT_EQ(std::vector(cut.begin(), cut.end() - 1), std::vector(full.begin(), full.begin() + 511));
  EXPECT_EQ(t.encode("river").value().ids.size(), 3u);  // short texts are untouched
}

// Padding goes on the right: the first n ids are those of the text encoded alone, and the rest are
// the pad id with mask 0.
TEST(EmbedTokenizer, PaddingFillsToTheLongestWithMaskZero) {
  auto t = tiny();
  zq::ml::Padding pad;
  // Must agree with the fill value checked below. The mask is what tells these positions from real
  // tokens.
  pad.pad_id = 1;
  t.set_padding(pad);
  const auto batch = t.encode_batch({"a b", "a"}).value();
  ASSERT_EQ(batch.size(), 2u);
  ASSERT_EQ(batch[0].ids.size(), batch[1].ids.size());
  const auto alone = t.encode("a").value();
  const std::size_t n = alone.ids.size();
  EXPECT_EQ(std::vector(batch[1].ids.begin(), batch[1].ids.begin() + n), alone.ids);
  for (std::size_t i = 0; i < batch[1].ids.size(); ++i) {
    EXPECT_EQ(batch[1].attention_mask[i], i < n ? 1 : 0);
    if (i >= n) {
      EXPECT_EQ(batch[1].ids[i], 1);
    }
  }
  EXPECT_EQ(batch[0].attention_mask, std::vector<std::int64_t>(batch[0].ids.size(), 1));
}

// The text is split around the added token, and the part after it is encoded as a text of its own.
// That is why the second "river" has the same ids as the first.
TEST(EmbedTokenizer, AddedTokensInTheTextAreTheirOwnIds) {
  auto t = tiny();
  const auto ids = t.encode("river</s>river", false).value().ids;
  const auto river = t.encode("river", false).value().ids;
  std::vector<std::int64_t> expected = river;
  expected.push_back(2);
  expected.insert(expected.end(), river.begin(), river.end());
  EXPECT_EQ(ids, expected);
}

TEST(EmbedTokenizer, InvalidUtf8IsReadAsReplacementCharacter) {
  auto t = tiny();
  // The length counts 6 bytes for "river ", 2 invalid bytes and 9 for " mountain". Each invalid
  // byte is replaced on its own, so the expected text holds two replacement characters.
  const auto bad = t.encode(std::string("river \xFF\xFE mountain", 17));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->ids, t.encode("river \xEF\xBF\xBD\xEF\xBF\xBD mountain").value().ids);
}

// Small hand-written files for the parts the tiny model does not use.
std::string file_with(std::string_view normalizer, std::string_view pre_tokenizer, std::string_view vocab) {
  // The arguments are pasted in as raw JSON, so "null" switches a stage off. The post-processor is
  // null, so no special tokens appear in the expected ids.
  return std::string(R"({"normalizer":)") + std::string(normalizer) + R"(,"pre_tokenizer":)" + std::string(pre_tokenizer) +
         R"(,"post_processor":null,"model":{"type":"Unigram","unk_id":0,"vocab":)" + std::string(vocab) + "}}";
}

TEST(EmbedTokenizer, SplitBehavioursAndNormalisers) {
  // Ids are positions in this list: a is 1, b is 2, "-" is 3, "a-" is 4, "-b" is 5, x is 6 and ab
  // is 7. A joined entry at -1.5 beats its two parts at -2, so the ids reveal where the text was
  // split.
  const std::string vocab = R"([["<unk>",0],["a",-1],["b",-1],["-",-1],["a-",-1.5],["-b",-1.5],["x",-1],["ab",-1.5]])";
  struct Case {
    std::string normalizer, pre, text;
    std::vector<std::int64_t> ids;
  };
  // In the Contiguous case "--" stays one piece, but the vocabulary has only "-", hence 3 twice.
  // In the Sequence case "AB" is lowercased and gets the x in front, and "xab" then becomes 6 and
  // 7.
  const std::vector<Case> cases = {
      {"null", R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed"})", "a-b", {1, 2}},
      {"null", R"({"type":"Split","pattern":{"String":"-"},"behavior":"Isolated"})", "a-b", {1, 3, 2}},
      {"null", R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious"})", "a-b", {4, 2}},
      {"null", R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext"})", "a-b", {1, 5}},
      {"null", R"({"type":"Split","pattern":{"Regex":"-+"},"behavior":"Contiguous"})", "a--b", {1, 3, 3, 2}},
      {"null", R"({"type":"WhitespaceSplit"})", " a  b ", {1, 2}},
      {R"({"type":"Replace","pattern":{"Regex":"x+"},"content":"b"})", "null", "axxx", {7}},
      {R"({"type":"Sequence","normalizers":[{"type":"Lowercase"},{"type":"Prepend","prepend":"x"}]})", "null", "AB", {6, 7}},
      {R"({"type":"NFKC"})", "null", "\uFF41\uFF42", {7}},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(file_with(c.normalizer, c.pre, vocab));
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->encode(c.text).value().ids, c.ids) << c.normalizer << " " << c.pre << " on " << c.text;
  }
}

// The tokenizer's pattern engine exports POSIX regcomp and regexec under glibc's names, with
// other flag values: once it is in use, the process's POSIX regex (Mesa's configuration reader,
// GoogleTest's death tests) must still be glibc's.
TEST(EmbedTokenizer, ThePatternEngineLeavesThePosixRegexOfTheProcessAlone) {
  const std::string vocab = R"([["<unk>",0],["a",-1],["b",-1],["-",-1]])";
  // The engine has to compile and run a pattern before the POSIX calls below, or the test would
  // not cover a process where both are in use.
  auto t = Tokenizer::from_json(file_with("null", R"({"type":"Split","pattern":{"Regex":"-+"},"behavior":"Removed"})", vocab));
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->encode("a--b").value().ids, (std::vector<std::int64_t>{1, 2}));
  struct Case {
    const char* text;
    bool matches;
  };
  // The two misses test the anchors and the group: "zarni-test" lacks the final s, and
  // "xzarni-host" has a letter before the start.
  for (const Case& c : {Case{"zarni-tests", true}, Case{"zarni-host", true}, Case{"zarni-test", false},
                        Case{"xzarni-host", false}}) {
    regex_t re;
    // The pattern needs REG_EXTENDED for its group and alternation, so a regcomp that read the
    // flags differently would fail here or match wrongly below. A failed compile must stop the
    // test, since regexec needs a compiled pattern.
    ASSERT_EQ(regcomp(&re, "^zarni-(tests|host)$", REG_EXTENDED | REG_NOSUB), 0);
    EXPECT_EQ(regexec(&re, c.text, 0, nullptr, 0) == 0, c.matches) << c.text;
    regfree(&re);
  }
}

// The two accented characters are C3 A9 and C3 A8 in UTF-8, and the vocabulary has byte tokens for
// C3 and A9 only.
TEST(EmbedTokenizer, UnknownCharactersFuseAndByteFallbackSpellsBytes) {
  const std::string vocab = R"([["<unk>",0],["a",-1],["<0xC3>",-5],["<0xA9>",-5]])";
  auto plain = Tokenizer::from_json(file_with("null", "null", vocab)).value();
  // No entry covers either accented character, so both are unknown, and as neighbours they share
  // one id 0 between the two a's.
  EXPECT_EQ(plain.encode("a\u00e9\u00e8a").value().ids, (std::vector<std::int64_t>{1, 0, 1}));
  // Written out by hand because file_with has no place for byte_fallback. The stages are absent
  // here rather than null.
  auto bytes = Tokenizer::from_json(std::string(R"({"model":{"type":"Unigram","unk_id":0,"byte_fallback":true,"vocab":)") +
                                    vocab + "}}")
                   .value();
  EXPECT_EQ(bytes.encode("a\u00e9").value().ids, (std::vector<std::int64_t>{1, 2, 3}));
  // A character without byte tokens stays unknown.
  EXPECT_EQ(bytes.encode("\u00e8").value().ids, (std::vector<std::int64_t>{0}));
}

TEST(EmbedTokenizer, DamagedFilesFailWithAReason) {
  // Each entry pairs a file with a part of the message it must give. The part names the fault, so
  // a failure for some other reason does not pass.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "not JSON"},
      {R"({"model":{"type":"WordPiece","vocab":{}}})", "unsupported model type WordPiece"},
      {R"({"model":{"type":"BPE","vocab":{}}})", "BPE: vocab missing or empty"},
      {R"({"model":{"type":"BPE","vocab":{"a":0,"b":1},"merges":[["a"]]}})", "neither a pair nor a text"},
      {R"({"model":{"type":"Unigram","vocab":[]}})", "vocab missing or empty"},
      {R"({"model":{"type":"Unigram","vocab":[["a"]]}})", "not [piece, score]"},
      {R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":"AAA"},"model":{"type":"Unigram","vocab":[["a",0]]}})",
       "precompiled_charsmap"},
      {R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"("},"behavior":"Removed"},"model":{"type":"Unigram","vocab":[["a",0]]}})",
       "invalid pattern"},
  };
  for (const auto& [text, reason] : cases) {
    auto t = Tokenizer::from_json(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_NE(t.error().find(reason), std::string::npos) << t.error();
  }
  EXPECT_FALSE(Tokenizer::from_file(FIXTURES / "no-such-file.json").has_value());
}

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits, the highest
// first. "Man" is 0x4D616E, which gives the digits 19, 22, 5, 46 and so "TWFu".
std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char come first because a negative char would otherwise spread its
    // sign bits over the other two bytes.
    const unsigned v = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                       (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(abc[(v >> (6 * k)) & 63]);
  }
  return out;  // the last partial group is left out; the blob is whole groups here
}

// Arbitrary bytes as text and arbitrary bytes as a character map must never read out of bounds
// or give an id outside the vocabulary.
TEST(EmbedTokenizer, ArbitraryTextAndDamagedCharacterMapsAreSafe) {
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(11);
  auto t = tiny();
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 64, '\0');
    for (auto& c : text) c = static_cast<char>(rng() % 256);
    const auto e = t.encode(text);
    ASSERT_TRUE(e.has_value());
    // 400 is the bound for ids of the tiny model, so it has to follow if that model is trained
    // with a larger vocabulary.
    for (auto id : e->ids) ASSERT_TRUE(id >= 0 && id < 400) << id;
  }
  for (int round = 0; round < 50; ++round) {
    std::string blob(4 + 3 * (rng() % 200), '\0');
    for (auto& c : blob) c = static_cast<char>(rng() % 256);
    const std::uint32_t trie = 4 * (1 + rng() % ((blob.size() - 4) / 4));
    // Overwrites the first four random bytes with the trie size, lowest byte first. With random
    // bytes there, most blobs would claim a huge size and be refused before their content was
    // used.
    for (int k = 0; k < 4; ++k) blob[k] = static_cast<char>((trie >> (8 * k)) & 0xFF);
    // Cuts to whole groups of three, because base64() drops a partial one: 34 bytes become 33.
    blob.resize(blob.size() - blob.size() % 3);
    // The base64 alphabet has no quote or backslash, so the text can go into the JSON string
    // without escaping.
    auto broken = Tokenizer::from_json(R"({"normalizer":{"type":"Precompiled","precompiled_charsmap":")" + base64(blob) +
                                       R"("},"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0],["a",-1]]}})");
    if (!broken) continue;  // a size that does not fit is refused when read
    for (int k = 0; k < 20; ++k) {
      std::string text(rng() % 16, '\0');
      for (auto& c : text) c = static_cast<char>(rng() % 256);
      // Only success is checked, because a random map may turn the text into anything. Memory
      // errors show up here as a crash or in a sanitizer run.
      ASSERT_TRUE(broken->encode(text).has_value());
    }
  }
}

}  // namespace
