// Local transcription: what a pass hands to whisper, the clean-up of its text, the Bengali end
// mark, the choice between two models (on an injected pass), and the real whisper.cpp on a tiny
// model of random weights made by the build.
#include "zq/speech/whisper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zq::speech {
namespace {

namespace fs = std::filesystem;
const fs::path TINY = fs::path(SPEECH_FIXTURES) / "tiny-whisper.bin";

TEST(WhisperInput, ShortAudioIsPaddedAndTheContextShrinksUpTo15Seconds) {
  // 17600 samples are 1.1 s at 16 kHz. Shorter input is filled up with zeros at the end, even from
  // nothing, and input of just that length comes back unchanged.
  auto padded = whisper_input(std::vector<float>(100, 0.5f));
  ASSERT_EQ(padded.size(), 17600u);
  EXPECT_EQ(padded[99], 0.5f);
  EXPECT_EQ(padded[100], 0.0f);
  EXPECT_EQ(padded.back(), 0.0f);
  EXPECT_EQ(whisper_input(std::vector<float>(17600, 0.25f)), std::vector<float>(17600, 0.25f));
  EXPECT_EQ(whisper_input({}).size(), 17600u);
  EXPECT_EQ(whisper_audio_ctx(100), 768);
  // 240000 samples are 15 s at 16 kHz, and 768 positions of 20 ms cover 15.36 s. One sample more
  // gives 0, which whisper.cpp takes as its full context.
  EXPECT_EQ(whisper_audio_ctx(240000), 768);
  EXPECT_EQ(whisper_audio_ctx(240001), 0);
  EXPECT_GE(whisper_threads(), 1);
  EXPECT_LE(whisper_threads(), 8);
}

TEST(WhisperText, AsidesAndSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "([a)] b" the ")" does not end the aside, since the "[" is still open; the "]" does. A
  // closing bracket with no opening one stays as text, an aside never closed runs to the end, and
  // a no-break space collapses like any other.
  for (Case c : {Case{"[music] hello (laughs) world", "hello world"}, Case{"one ] two", "one ] two"},
                 Case{"([a)] b", "b"}, Case{"  a \t\n b\u00a0 c  ", "a b c"}, Case{"[unclosed words", ""},
                 Case{"", ""}})
    EXPECT_EQ(collapse_space(remove_asides(c.in)), c.out) << c.in;
}

TEST(WhisperText, BengaliEndMark) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A full stop becomes a danda, a question word at the end gives "?", and the same word at the
  // front does not. Other closing marks stay, even a comma, and blank text gets no mark. The
  // spelling with the single code point U+09DF is not matched as a question word, so words are
  // compared without Unicode normalization.
  for (Case c : {Case{"আমি ভাত খাই.", "আমি ভাত খাই।"}, Case{"তুমি কি", "তুমি কি?"},
                 Case{"কি সুন্দর দিন", "কি সুন্দর দিন।"}, Case{"দারুণ!", "দারুণ!"}, Case{"", ""},
                 Case{"   ", ""}, Case{"  তুমি কোথায়  ", "তুমি কোথায়?"},
                 Case{"তুমি কোথা\u09df", "তুমি কোথা\u09df।"}, Case{"কেমন, কি,", "কেমন, কি,"},
                 Case{"তারা কারা", "তারা কারা?"}, Case{"এটা কীভাবে", "এটা কীভাবে?"}, Case{"শেষ…", "শেষ…"},
                 Case{"hello world", "hello world।"}})
    EXPECT_EQ(bengali_end_mark(c.in), c.out) << c.in;
}

TEST(WhisperText, ConfidenceSkipsTimestampAndControlTokens) {
  // The language and timestamp tokens are left out, but the token with empty text counts: (0.5 +
  // 1.0 + 0.6) / 3 = 0.7.
  EXPECT_FLOAT_EQ(pass_confidence({{"<|bn|>", 0.1f}, {" a", 0.5f}, {"[_TT_3]", 0.0f}, {" b", 1.0f}, {"", 0.6f}}), 0.7f);
  // With no token left to average the answer is 0, not a division by zero.
  EXPECT_EQ(pass_confidence({{"<|endoftext|>", 0.9f}}), 0.0f);
  EXPECT_EQ(pass_confidence({}), 0.0f);
}

// A pass that answers from a table per language and records the languages it ran.
struct FakePass {
  FakePass(WhisperPass b, WhisperPass e, bool fb = false, bool fe = false) : bn(b), en(e), fail_bn(fb), fail_en(fe) {}
  WhisperPass bn, en;
  bool fail_bn, fail_en;
  std::vector<Language> ran;
  PassFn fn() {
    return [this](const WhisperModel&, Language l, std::span<const float>) -> PassResult {
      // Recorded before the failure check, so a pass that fails is counted too.
      ran.push_back(l);
      if (l == Language::Bengali) {
        if (fail_bn) return std::unexpected(std::string("bn broke"));
        return bn;
      }
      if (fail_en) return std::unexpected(std::string("en broke"));
      return en;
    };
  }
};

TEST(TranscribeLocal, TheChoiceBetweenTwoModels) {
  auto model = std::make_shared<WhisperContext>(nullptr);
  ModelList both = {{Language::Bengali, model}, {Language::English, model}};
  std::vector<float> audio(1600, 0.1f);
  struct Case {
    float bn_conf;
    const char* en_text;
    float en_conf;
    const char* want;
    std::size_t passes;
  };
  // Bengali at 0.97 is kept without an English pass. Below that, English wins at 0.75 but not at
  // 0.74, and "123 ..." loses even at 0.9 because it has no letters.
  for (Case c : {Case{0.97f, "hello", 0.99f, "বাংলা।", 1}, Case{0.96f, "hello", 0.75f, "hello", 2},
                 Case{0.5f, "123 ...", 0.9f, "বাংলা।", 2}, Case{0.5f, "hello", 0.74f, "বাংলা।", 2}}) {
    FakePass f{{"বাংলা।", c.bn_conf}, {c.en_text, c.en_conf}};
    auto r = transcribe_local(both, audio, f.fn());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want) << c.bn_conf << " " << c.en_text;
    EXPECT_EQ(f.ran.size(), c.passes);
  }
  // A failed English pass is an error although a Bengali text is already there.
  FakePass en_fails{{"বাংলা।", 0.1f}, {}, false, true};
  EXPECT_EQ(transcribe_local(both, audio, en_fails.fn()).error(), "en broke");
  FakePass bn_fails{{}, {}, true};
  EXPECT_EQ(transcribe_local(both, audio, bn_fails.fn()).error(), "bn broke");
  // The Bengali failure ends the work before the English pass starts.
  EXPECT_EQ(bn_fails.ran.size(), 1u);
  // With a single model there is nothing to choose, so its text is taken even at confidence 0.
  FakePass only{{"x", 0.0f}, {"english", 0.0f}};
  EXPECT_EQ(transcribe_local({{Language::English, model}}, audio, only.fn()).value(), "english");
  EXPECT_EQ(transcribe_local({}, audio, only.fn()).value(), "");
}

TEST(WhisperModelCache, UnloadBeforeAnyLoadDoesNothing) {
  unload_speech_models();
  EXPECT_EQ(cached_speech_models(), 0u);
}

TEST(WhisperModelCache, TheTinyModelLoadsOnceRunsAndIsReleasedByUnload) {
  auto first = load_whisper_model(TINY);
  ASSERT_TRUE(first) << first.error().code() << " " << *first.error().param("reason");
  auto again = load_whisper_model(TINY);
  ASSERT_TRUE(again);
  // The same pointer shows that the second call was answered from the cache.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(cached_speech_models(), 1u);

  // Short and long audio both run, on two threads at once over the shared model.
  PassResult short_pass, long_pass;
  // One sample over 15 s, so this run uses the full context while the short one uses the reduced
  // one.
  std::thread t([&] { long_pass = run_whisper(*first, Language::English, std::vector<float>(240001, 0.01f)); });
  short_pass = run_whisper(*first, Language::Bengali, std::vector<float>(100, 0.2f));
  // The other thread writes long_pass, so it must be joined before the results are read.
  t.join();
  for (const auto* p : {&short_pass, &long_pass}) {
    ASSERT_TRUE(*p) << p->error();
    EXPECT_GE((*p)->confidence, 0.0f);
    EXPECT_LE((*p)->confidence, 1.0f);
    EXPECT_EQ((*p)->text.find('['), std::string::npos);
    EXPECT_EQ((*p)->text.find("  "), std::string::npos);
  }
  // The tiny model always writes its one word, nearly sure of it; Bengali gets its end mark.
  EXPECT_EQ(short_pass->text, "w100\u0964");
  EXPECT_EQ(long_pass->text, "w100");
  EXPECT_GT(short_pass->confidence, 0.9f);

  unload_speech_models();
  EXPECT_EQ(cached_speech_models(), 0u);
  // The model a caller still holds stays usable after the cache let it go.
  EXPECT_TRUE(run_whisper(*first, Language::English, std::vector<float>(1600, 0.0f)));
}

TEST(WhisperModelCache, ADamagedOrMissingFileIsAModelErrorAndNothingIsCached) {
  // Starts from an empty cache, so the count at the end speaks only of the loads below.
  unload_speech_models();
  fs::path dir = fs::temp_directory_path() / ("zarni-whisper-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string bytes;
  {
    std::ifstream in(TINY, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Half of a real model: the file begins correctly and breaks off later, unlike the junk file,
  // which is wrong from its first byte.
  std::ofstream(dir / "cut.bin", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(dir / "junk.bin", std::ios::binary) << "not a model at all";
  for (const char* name : {"cut.bin", "junk.bin", "missing.bin"}) {
    auto m = load_whisper_model(dir / name);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().code(), "err.dictation.model");
    ASSERT_NE(m.error().param("reason"), nullptr);
    EXPECT_FALSE(m.error().param("reason")->empty());
  }
  EXPECT_EQ(cached_speech_models(), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zq::speech
