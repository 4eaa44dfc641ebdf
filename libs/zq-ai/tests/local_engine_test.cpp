// The local model's slot, generation loop and picture input, on real runtime sessions of tiny
// stand-in models whose scores follow a table indexed by the newest token (see the fixture script).
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <thread>

#include "zq/ai/local_engine.h"
#include "zq/ml/local_session.h"
#include "zq/ml/runtime.h"

namespace {

using namespace zq::ai;
namespace fs = std::filesystem;

// Each folder below this one is a model of its own, and the tests choose a behaviour by naming its
// folder.
const fs::path MODELS = fs::path(ZARNI_LOCAL_FIXTURES) / "models";
constexpr std::size_t WIDTH = 372;  // the stand-ins' vocabulary, also their embedding width

std::shared_ptr<Ort::Env> env() { return *zq::ml::runtime_environment(); }

// The pieces are kept apart as they were streamed, so a test can tell one whole piece from the
// same text sent in parts. The joined text is for tests where the split does not matter.
struct Outcome {
  Local<GenerationEnd> end;
  std::vector<std::string> pieces;
  std::string text() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
};

// The flag is set before the run starts, so a cancelled run here stops before its first piece. The
// flag and the sink are locals that outlive the call using them.
Outcome generate(const std::string& folder, std::size_t limit, bool cancelled = false, std::string_view prompt = "hi") {
  Outcome run;
  CancelFlag cancel{cancelled};
  const TextSink sink = [&](std::string_view piece) { run.pieces.emplace_back(piece); };
  run.end = generate_text(env(), MODELS / folder, TextRequest{prompt, limit, cancel, sink});
  return run;
}

TEST(LocalGeneration, EndsAsTheModelAndTheLimitsSay) {
  struct Case {
    std::string folder;
    std::size_t limit;
    bool cancelled;
    GenerationEnd end;
    std::vector<std::string> pieces;
  };
  // With limit 1 "hello" has sent its text but has no step left to produce the end token, so it
  // counts as truncated. "bengali" needs one token for "Hello" and three for the letter; at limit
  // 3 the letter lacks its last byte and is left out, not sent as broken UTF-8.
  const std::vector<Case> cases = {
      {"hello", 100, false, GenerationEnd::Complete, {"Hello"}},
      {"hello", 1, false, GenerationEnd::Truncated, {"Hello"}},
      {"hello", 0, false, GenerationEnd::Truncated, {}},
      {"hello", 100, true, GenerationEnd::Cancelled, {}},
      {"eos", 100, false, GenerationEnd::Complete, {}},
      {"bare", 100, false, GenerationEnd::Complete, {"Hello"}},  // no optional inputs declared
      {"tie", 100, false, GenerationEnd::Complete, {"a"}},       // equal scores: the lower id
      // A character over three byte tokens is sent whole in the step of its last byte.
      {"bengali", 100, false, GenerationEnd::Complete, {"Hello", "\xE0\xA6\x95"}},
      {"bengali", 3, false, GenerationEnd::Truncated, {"Hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " limit " + std::to_string(c.limit));
    const Outcome run = generate(c.folder, c.limit, c.cancelled);
    ASSERT_TRUE(run.end) << run.end.error();
    EXPECT_EQ(*run.end, c.end);
    EXPECT_EQ(run.pieces, c.pieces);
  }
}

TEST(LocalGeneration, ALoopRepeatedThreeTimesEndsTheReply) {
  // Builds the 24 letters from a to x, one full turn of the loop, to compare with three turns of
  // the reply.
  std::string a_to_x;
  for (char c = 'a'; c < 'a' + 24; ++c) a_to_x += c;
  const Outcome loop24 = generate("loop24", 1000);
  ASSERT_TRUE(loop24.end) << loop24.end.error();
  EXPECT_EQ(*loop24.end, GenerationEnd::Complete);
  EXPECT_EQ(loop24.text(), a_to_x + a_to_x + a_to_x);  // 72 ids

  const Outcome loop1 = generate("loop1", 1000);
  ASSERT_TRUE(loop1.end);
  EXPECT_EQ(*loop1.end, GenerationEnd::Complete);
  // A single repeated letter also fills three equal blocks of 24, so it stops at the same 72 ids
  // as the longer loop.
  EXPECT_EQ(loop1.text(), std::string(72, 'z'));

  // With a period of 25 each block of 24 starts one letter earlier in the loop than the block
  // before it, so three neighbouring blocks are not equal and the limit ends the run. Each id is
  // one letter, hence 200 characters.
  const Outcome loop25 = generate("loop25", 200);  // 25 does not divide into blocks of 24
  ASSERT_TRUE(loop25.end);
  EXPECT_EQ(*loop25.end, GenerationEnd::Truncated);
  EXPECT_EQ(loop25.text().size(), 200u);
}

TEST(LocalSlot, LoadsOncePerFolderAndEndsEmptyAfterAFailedLoad) {
  // The slot is shared by the whole process and may hold a model from another test. The load
  // counter keeps its total, so the checks below use the difference from this point.
  unload_local_model();
  const auto before = local_model_loads();
  ASSERT_TRUE(generate("hello", 5).end);
  ASSERT_TRUE(generate("hello", 5).end);
  CancelFlag cancel{false};
  const TextSink none = [](std::string_view) {};
  // The same folder written with doubled and trailing separators is the same folder.
  ASSERT_TRUE(generate_text(env(), fs::path(MODELS.string() + "//hello/"), TextRequest{"x", 5, cancel, none}));
  EXPECT_EQ(local_model_loads(), before + 1);

  const fs::path broken = fs::path(::testing::TempDir()) / "local-no-tokenizer";
  // A folder left by an earlier run would make copy_file fail, because it does not overwrite by
  // default.
  fs::remove_all(broken);
  fs::create_directories(broken / "onnx");
  // The model files are all there and the tokenizer is not, so the load fails on the tokenizer and
  // the error has to name it.
  for (const char* f : {"embed_tokens_q4.onnx", "embed_tokens_q4.onnx_data", "decoder_model_merged_q4.onnx",
                        "decoder_model_merged_q4.onnx_data", "decoder_model_merged_q4.onnx_data_1"})
    fs::copy_file(MODELS / "hello" / "onnx" / f, broken / "onnx" / f);
  auto failed = generate_text(env(), broken, TextRequest{"x", 5, cancel, none});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("tokenizer.json"), std::string::npos) << failed.error();
  // The slot is empty: the next request on the first folder loads it again.
  ASSERT_TRUE(generate("hello", 5).end);
  // The failed load adds nothing to the count, but it did put "hello" out of the slot. Had the
  // first model stayed, the total would still be one above the start.
  EXPECT_EQ(local_model_loads(), before + 2);
}

TEST(LocalSlot, UnloadWaitsForTheRunningRequest) {
  std::mutex m;
  std::condition_variable cv;
  // Both flags and the order list are guarded by m. One flag tells that the request holds the
  // engine, the other lets it go on.
  bool inside = false, release = false;
  std::vector<std::string> order;
  std::thread request([&] {
    auto r = with_local_engine(env(), MODELS / "hello", [&](LocalEngine&) -> Local<GenerationEnd> {
      std::unique_lock lock(m);
      inside = true;
      cv.notify_all();
      // Waiting gives up m but not the engine, so the main thread can go on while the request
      // still occupies the slot.
      cv.wait(lock, [&] { return release; });
      order.push_back("request done");
      return GenerationEnd::Complete;
    });
    EXPECT_TRUE(r);
  });
  {
    std::unique_lock lock(m);
    // Without this wait the unload could run before the request has taken the engine, and the
    // order checked below would not be certain.
    cv.wait(lock, [&] { return inside; });
  }
  std::thread unload([&] {
    unload_local_model();
    // The lock is taken after the unload returns. Taking it before would deadlock, since the
    // request needs m to finish and the unload waits for the request.
    std::lock_guard lock(m);
    order.push_back("unloaded");
  });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Both threads are joined before the list is read, so reading it needs no lock.
  request.join();
  unload.join();
  EXPECT_EQ(order, (std::vector<std::string>{"request done", "unloaded"}));
}

TEST(LocalSlot, FoldersCompareByComponents) {
  // A path with a trailing separator iterates with an empty last component, so a plain comparison
  // would treat these two as different folders.
  EXPECT_TRUE(same_folder("/m/gemma", "/m/gemma/"));
  EXPECT_TRUE(same_folder("/m//gemma", "/m/gemma"));
  EXPECT_FALSE(same_folder("/m/Gemma", "/m/gemma"));
  EXPECT_FALSE(same_folder("/m\\gemma", "/m/gemma"));  // a backslash is a character of the name here
  EXPECT_FALSE(same_folder("m/gemma", "/m/gemma"));
}

TEST(LocalSessions, ThreadsAndHalfFloats) {
  // 16 comes down to 8 and 2 is kept as it is. Zero, which the standard library reports when the
  // number of threads is unknown, becomes 4.
  EXPECT_EQ(zq::ml::local_intra_op_threads(16), 8u);
  EXPECT_EQ(zq::ml::local_intra_op_threads(2), 2u);
  EXPECT_EQ(zq::ml::local_intra_op_threads(0), 4u);
  // Near 1 neighbouring halves are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01
  // and goes to the even 0x3C00, while 1 + 3 * 2^-11 goes up to 0x3C02. 65504 is the largest
  // finite half, 2^-24 the smallest above zero, and 2^-25 is a tie that goes to zero.
  const std::vector<std::pair<float, std::uint16_t>> narrow = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},                      // halfway to the next step rounds up to infinity
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // a tie goes to the even neighbour
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},
      {0.0f, 0x0000},
  };
  for (const auto& [f, h] : narrow) {
    EXPECT_EQ(zq::ml::float_to_half(f), h) << f;
    EXPECT_EQ(zq::ml::half_to_float(h), h == 0x7C00 ? INFINITY : (h == 0 ? 0.0f : zq::ml::half_to_float(h)));
  }
  EXPECT_EQ(zq::ml::half_to_float(0x0001), std::ldexp(1.0f, -24));
  // The exponent field is 13, less the bias of 15 gives -2, and the fraction is 341/1024:
  // 1.3330078125 / 4 = 0.333251953125.
  EXPECT_EQ(zq::ml::half_to_float(0x3555), 0.333251953125f);
  // NaN compares unequal even to itself, so the result is tested with isnan.
  EXPECT_TRUE(std::isnan(zq::ml::half_to_float(zq::ml::float_to_half(NAN))));
  for (std::uint32_t h = 0; h < 0x7C00; ++h)  // every finite half survives the round trip
    ASSERT_EQ(zq::ml::float_to_half(zq::ml::half_to_float(static_cast<std::uint16_t>(h))), h);
}

Picture solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) { return Picture{w, h, std::vector<std::uint8_t>(w * h * 3, v)}; }

TEST(LocalPicture, PixelsAreStretchedToTheSquareAndScaledToPlusMinusOne) {
  // A byte v maps to v / 127.5 - 1, so 0 gives -1 and 255 gives 1. The 3 x 7 picture comes out as
  // ones throughout, which shows that it is stretched and not padded at the sides.
  EXPECT_EQ(picture_pixels(solid(10, 10, 0)), std::vector<float>(PICTURE_VALUES, -1.0f));
  EXPECT_EQ(picture_pixels(solid(3, 7, 255)), std::vector<float>(PICTURE_VALUES, 1.0f));
  // 1800 x 900: left half black, right half white; red, green and blue planes one after another.
  Picture wide = solid(1800, 900, 0);
  for (std::uint32_t y = 0; y < 900; ++y)
    for (std::uint32_t x = 900; x < 1800; ++x)
      for (int c = 0; c < 3; ++c) wide.rgb[(y * 1800 + x) * 3 + c] = 255;
  const auto px = picture_pixels(wide);
  ASSERT_EQ(px.size(), PICTURE_VALUES);
  // A value is found at c * plane + y * 896 + x. The border between black and white falls at
  // column 448, so columns 440 and 456 are far enough from it to keep their full values after
  // resizing.
  const std::size_t plane = PICTURE_SIDE * PICTURE_SIDE;
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(px[c * plane + 0], -1.0f);
    EXPECT_EQ(px[c * plane + 895 * 896 + 895], 1.0f);
    EXPECT_EQ(px[c * plane + 400 * 896 + 440], -1.0f);
    EXPECT_EQ(px[c * plane + 400 * 896 + 456], 1.0f);
  }
}

TEST(LocalPicture, TheEncoderIsMadeOnceAndTheFeaturesTakeThePicturePlaces) {
  // Starts from an empty slot, so the encoder seen as loaded further down was made by this test's
  // own question.
  unload_local_model();
  const Picture page = solid(40, 30, 200);
  CancelFlag cancel{false};
  std::string out;
  // A question holding the picture token's text is plain text: the picture still has 256 places.
  auto r = ask_about_picture(env(), MODELS / "hello", PictureQuestion{page, "what is <image_soft_token>?", cancel, out});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, GenerationEnd::Complete);
  EXPECT_EQ(out, "Hello");
  EXPECT_TRUE(local_picture_encoder_loaded());
  // Taken after the first picture: the page read that follows must use the model already in the
  // slot, so the count may not move.
  const auto loads = local_model_loads();
  std::string page_out;
  ASSERT_TRUE(read_page_picture(env(), MODELS / "hello", PageRequest{page, true, cancel, page_out}));
  EXPECT_EQ(page_out, "Hello");
  EXPECT_EQ(local_model_loads(), loads);

  // One more picture token in the template itself gives 257 places.
  auto extra = with_local_engine(env(), MODELS / "hello", [&](LocalEngine& engine) {
    std::string ignored;
    return picture_generation(engine, picture_pixels(page), "q", 10, cancel, ignored, "<image_soft_token>");
  });
  ASSERT_FALSE(extra);
  // The encoder gives 256 rows of 372 numbers, 95232 in all, while 257 places would need 95604.
  // The mismatch is reported before any text is generated from misplaced features.
  EXPECT_EQ(extra.error(), "the picture came out as " + std::to_string(256 * WIDTH) + " numbers for 257 places of " +
                               std::to_string(WIDTH));
  // The encoder belongs to the slot's model, so unloading the model drops it too.
  unload_local_model();
  EXPECT_FALSE(local_picture_encoder_loaded());
}

TEST(LocalPicture, AMissingEncoderFailsPicturesOnly) {
  const Picture page = solid(8, 8, 0);
  CancelFlag cancel{false};
  std::string out;
  auto r = read_page_picture(env(), MODELS / "bengali", PageRequest{page, false, cancel, out});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("vision_encoder_q4f16.onnx` does not exist"), std::string::npos) << r.error();
  // The failed picture request leaves the folder usable for text, since the encoder is needed for
  // pictures alone.
  EXPECT_TRUE(generate("bengali", 100).end);
  // The lengths pin the wording of both prompts: an edit that adds or removes a character has to
  // be repeated here.
  EXPECT_EQ(PAGE_PROMPT_HANDWRITING.size(), 352u);
  EXPECT_EQ(PAGE_PROMPT_WITH_PRINT.size(), 485u);
}

}  // namespace
