// The local voice engine on the real ONNX Runtime with the stand-in voices the build writes
// (their output is the ids, the length, the scales and, for the English voice, the speaker, so
// the test sees exactly what reached the model). The stand-ins have the catalogue's exact sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zq/voice/bengali.h"
#include "zq/voice/english.h"
#include "zq/voice/voice.h"

namespace zq::voice {
namespace {
namespace fs = std::filesystem;

const fs::path FIXTURES = ZARNI_VOICE_FIXTURES;
const std::pair<fs::path, fs::path> FOLDERS{FIXTURES / "bn", FIXTURES / "en"};

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<float> expected_bn(std::string_view text, std::int64_t blank = 90) {
  const TokenMap tokens = read_tokens(read(FIXTURES / "bn" / "tokens.txt"));
  std::vector<float> out;
  const auto ids = bengali_token_ids(normalise_bengali(text), tokens, blank);
  for (auto id : ids) out.push_back(float(id));
  out.push_back(float(ids.size()));
  out.insert(out.end(), {0.667f, 1.0f, 0.8f});
  return out;
}

std::vector<float> expected_en(std::string_view text, std::int64_t speaker) {
  const TokenMap tokens = read_tokens(read(FIXTURES / "en" / "tokens.txt"));
  const auto lex = read_lexicon(FIXTURES / "en" / "lexicon-en-us.txt");
  std::vector<float> out;
  const auto ids = english_token_ids(normalise_english(*lex, text), tokens);
  for (auto id : ids) out.push_back(float(id));
  out.push_back(float(ids.size()));
  out.insert(out.end(), {0.333f, 1.0f, 0.333f, float(speaker)});
  return out;
}

// A scratch folder beside the fixtures (hard links need the same file system).
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (FIXTURES.parent_path() / "voice-scratch-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override { clear_voice_cache(); }
  void TearDown() override { clear_voice_cache(); }
};

TEST_F(Engine, StandInVoicesAreCompleteByTheCatalogue) {
  EXPECT_TRUE(zq::models::files_complete(FOLDERS.first, bengali_voice().files()));
  EXPECT_TRUE(zq::models::files_complete(FOLDERS.second, english_voice().files()));
}

TEST_F(Engine, NoWordsLoadsNothing) {
  for (const char* text : {"", "   \n\t "}) {
    auto s = synthesize({"/nowhere/bn", "/nowhere/en"}, text, 0);
    ASSERT_TRUE(s) << s.error().code();
    EXPECT_TRUE(s->empty());
  }
  EXPECT_EQ(voice_cache_size(), 0u);
}

TEST_F(Engine, BengaliRunReachesTheModelWithoutSpeaker) {
  auto s = synthesize(FOLDERS, "কখ গ।", 5);
  ASSERT_TRUE(s) << s.error().code() << " " << (s.error().param("reason") ? *s.error().param("reason") : "");
  EXPECT_EQ(*s, expected_bn("কখ গ।"));
  // One character gives three ids: not sent to the model.
  auto one = synthesize(FOLDERS, "ক", 5);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
  EXPECT_EQ(voice_cache_size(), 1u);
}

TEST_F(Engine, EnglishRunCarriesTheSpeakerAndRunsAreJoinedBySilence) {
  auto s = synthesize(FOLDERS, "hello কখ cat", 11);
  ASSERT_TRUE(s) << s.error().code();
  std::vector<float> want = expected_en("hello", 11);
  want.insert(want.end(), RUN_GAP_SAMPLES, 0.0f);
  const auto bn = expected_bn("কখ");
  want.insert(want.end(), bn.begin(), bn.end());
  want.insert(want.end(), RUN_GAP_SAMPLES, 0.0f);
  const auto en = expected_en("cat", 11);
  want.insert(want.end(), en.begin(), en.end());
  EXPECT_EQ(*s, want);
  EXPECT_EQ(voice_cache_size(), 2u);
  // A run with no sound adds no silence.
  auto quiet = synthesize(FOLDERS, "ক hello", 0);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, expected_en("hello", 0));
}

TEST_F(Engine, MissingFilesAndFallbacks) {
  Scratch scratch;
  const fs::path en = scratch.path / "en", bn = scratch.path / "bn";
  fs::create_directories(en);
  fs::create_directories(bn);
  // The English voice without its lexicon is missing, even with model and tokens present.
  fs::create_hard_link(FIXTURES / "en" / "en_US-libritts_r-medium.onnx", en / "en_US-libritts_r-medium.onnx");
  fs::create_hard_link(FIXTURES / "en" / "tokens.txt", en / "tokens.txt");
  auto s = synthesize({bn, en}, "hello", 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), "err.voice.missing_en");
  auto b = synthesize({bn, en}, "কখ", 0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code(), "err.voice.missing_bn");
  EXPECT_EQ(voice_cache_size(), 0u);

  // A Bengali token file without "<BLNK>" makes 3 the blank id (padded to the catalogue's size).
  fs::create_hard_link(FIXTURES / "bn" / "model.onnx", bn / "model.onnx");
  std::string tokens = "ক 1\nখ 2\n";
  tokens += std::string(585 - tokens.size() - 1, 'x') + "\n";
  std::ofstream(bn / "tokens.txt", std::ios::binary) << tokens;
  auto blank3 = synthesize({bn, en}, "কখ", 0);
  ASSERT_TRUE(blank3) << blank3.error().code();
  EXPECT_EQ(*blank3, (std::vector<float>{3, 1, 3, 2, 3, 5, 0.667f, 1.0f, 0.8f}));
}

TEST_F(Engine, BrokenModelFailsAndLeavesTheCacheAsItWas) {
  Scratch scratch;
  const fs::path bn = scratch.path / "bn";
  fs::create_directories(bn);
  std::ofstream(bn / "model.onnx", std::ios::binary) << std::string(114'287'329, 'z');
  fs::create_hard_link(FIXTURES / "bn" / "tokens.txt", bn / "tokens.txt");
  ASSERT_TRUE(synthesize(FOLDERS, "hello", 0));
  auto s = synthesize({bn, FOLDERS.second}, "কখ", 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), "err.voice.failed");
  EXPECT_EQ(voice_cache_size(), 1u);
}

}  // namespace
}  // namespace zq::voice
