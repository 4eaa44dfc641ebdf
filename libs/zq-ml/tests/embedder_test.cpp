// The embedder on the tiny stand-in model the build makes: pooled vectors against the model's
// own table, the mask and the padding, truncation, the shape failure, loading from the hub cache
// layout and from damaged files, and the shared runtime environment.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "zq/ml/embedder.h"
#include "zq/ml/tokenizer.h"
#include "zq/base/json.h"

namespace {

namespace fs = std::filesystem;
using zq::ml::Embedder;
using zq::ml::EmbedVariant;

const fs::path FIXTURES = ZARNI_EMBED_FIXTURES;
constexpr std::size_t DIM = 16;

// A folder of its own for each test, deleted with everything in it when the object goes. Pass it
// by reference, since a copy's destructor would delete the folder as well.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id separates test processes running at once, and the counter separates folders
    // within one process.
    path = fs::temp_directory_path() / ("zq-embed-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// Returns null after recording a failure, so callers check the pointer before they use it.
std::unique_ptr<Embedder> tiny() {
  auto env = zq::ml::runtime_environment();
  EXPECT_TRUE(env.has_value());
  auto e = Embedder::load_files(FIXTURES / "model", EmbedVariant::E5Small, env.value_or(nullptr));
  EXPECT_TRUE(e.has_value()) << e.error();
  return e ? std::move(*e) : nullptr;
}

// The vector the model must give: the unit-length mean of the table rows of the text's tokens.
std::vector<float> expected_vector(const std::string& prefixed) {
  // Read once and kept for later calls. The file is rows of DIM raw 32-bit floats, one row per
  // token id.
  static const std::string table = zq::read_file(FIXTURES / "table.f32").value();
  auto tok = zq::ml::Tokenizer::from_file(FIXTURES / "model" / "tokenizer.json").value();
  // Encoding adds the special tokens by default, so their rows count in the mean as well.
  const auto ids = tok.encode(prefixed).value().ids;
  std::vector<double> sum(DIM, 0.0);
  for (auto id : ids)
    for (std::size_t k = 0; k < DIM; ++k) {
      float f;
      // Component 2 of token 3 starts at byte (3 * 16 + 2) * 4 = 200. Copying the bytes avoids
      // reading a float through a pointer that may not be aligned for one.
      std::memcpy(&f, table.data() + (static_cast<std::size_t>(id) * DIM + k) * 4, 4);
      sum[k] += f;
    }
  double norm = 0;
  // The comma keeps both steps in the loop body: each component is divided first, and its square
  // is then added to the norm.
  for (auto& s : sum) s /= static_cast<double>(ids.size()), norm += s * s;
  std::vector<float> out(DIM);
  for (std::size_t k = 0; k < DIM; ++k) out[k] = static_cast<float>(sum[k] / std::sqrt(norm));
  return out;
}

// The size assertion leaves only this helper, before the loop could read past the shorter vector.
// The calling test records the failure and goes on.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, double tol = 1e-6) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << "component " << k;
}

double length(const std::vector<float>& v) {
  double s = 0;
  for (float f : v) s += double(f) * f;
  return std::sqrt(s);
}

// The expected texts carry "passage: " because embed_passages puts it in front of what it is
// given.
TEST(EmbedEmbedder, PassagesAreTheUnitMeanOfTheirTokensAndPaddingChangesNothing) {
  auto e = tiny();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->model_name(), "multilingual-e5-small");
  const auto both = e->embed_passages({"a b", "a"});
  ASSERT_TRUE(both.has_value()) << both.error();
  ASSERT_EQ(both->size(), 2u);
  expect_near((*both)[0], expected_vector("passage: a b"));
  expect_near((*both)[1], expected_vector("passage: a"));
  // "a" was padded in the batch; alone it is not.
  const auto alone = e->embed_passages({"a"});
  ASSERT_TRUE(alone.has_value());
  // Tighter than the comparison with the table, because both vectors come from the same model and
  // differ only in whether the text was padded.
  expect_near((*both)[1], (*alone)[0], 1e-7);
  EXPECT_NEAR(length((*both)[0]), 1.0, 1e-6);
}

TEST(EmbedEmbedder, QueriesAndPassagesDifferByTheirPrefix) {
  auto e = tiny();
  ASSERT_TRUE(e);
  const auto q = e->embed_query("river");
  ASSERT_TRUE(q.has_value()) << q.error();
  expect_near(*q, expected_vector("query: river"));
  const auto p = e->embed_passages({"river", "river"}).value();
  // Equal texts in one batch must match exactly, with no tolerance. The query differs only by its
  // prefix, and that alone must change the vector.
  EXPECT_EQ(p[0], p[1]);
  EXPECT_NE(p[0], *q);
  // The empty text still leaves the prefix and the special tokens to average, so it gives a vector
  // and not an error.
  const auto empty = e->embed_query("");
  ASSERT_TRUE(empty.has_value());
  expect_near(*empty, expected_vector("query: "));
}

// Of the 512 tokens, two are the special tokens, which leaves 510 for the prefix and the text. The
// two passages differ only after 600 words, well beyond the cut.
TEST(EmbedEmbedder, LongPassagesAreCutAt512TokensPrefixAndSpecialsIncluded) {
  auto e = tiny();
  ASSERT_TRUE(e);
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "river ";
  // Whatever follows the 510th token cannot change the vector.
  const auto v = e->embed_passages({long_text + "ocean ocean ocean", long_text}).value();
  EXPECT_EQ(v[0], v[1]);
  auto tok = zq::ml::Tokenizer::from_file(FIXTURES / "model" / "tokenizer.json").value();
  // Guards the premise: if the text fitted into 512 tokens, the equality above would say nothing
  // about truncation.
  ASSERT_GT(tok.encode("passage: " + long_text).value().ids.size(), 512u);
}

// Everything but tokenizer_config.json is copied unchanged, so the limit of 64 written there is
// what makes the two results differ.
TEST(EmbedEmbedder, ASmallerModelMaxLengthOfTheFilesWins) {
  TempDir dir;
  for (const char* f : {"tokenizer.json", "special_tokens_map.json"}) fs::copy_file(FIXTURES / "model" / f, dir.path / f);
  fs::create_directories(dir.path / "onnx");
  fs::copy_file(FIXTURES / "model" / "onnx" / "model.onnx", dir.path / "onnx" / "model.onnx");
  ASSERT_TRUE(zq::write_file_atomic(dir.path / "tokenizer_config.json", R"({"model_max_length": 64, "pad_token": "<pad>"})"));
  auto short_model = Embedder::load_files(dir.path, EmbedVariant::E5Small, nullptr);
  ASSERT_TRUE(short_model.has_value()) << short_model.error();
  std::string text;
  // Seventy words exceed 64 tokens but stay under the usual 512. The final "ocean" is therefore
  // cut off here, yet still counts for the unmodified model below.
  for (int i = 0; i < 70; ++i) text += "river ";
  const auto cut = (*short_model)->embed_passages({text + "ocean", text}).value();
  EXPECT_EQ(cut[0], cut[1]);
  const auto full = tiny()->embed_passages({text + "ocean", text}).value();
  EXPECT_NE(full[0], full[1]);
}

// The model from rows3 gives three rows for two texts. Accepting them would leave no sure match
// between rows and texts.
TEST(EmbedEmbedder, ARowCountOtherThanTheTextCountFails) {
  TempDir dir;
  for (const char* f : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"})
    fs::copy_file(FIXTURES / "model" / f, dir.path / f);
  fs::create_directories(dir.path / "onnx");
  fs::copy_file(FIXTURES / "rows3" / "onnx" / "model.onnx", dir.path / "onnx" / "model.onnx");
  auto e = Embedder::load_files(dir.path, EmbedVariant::E5Small, zq::ml::runtime_environment().value());
  ASSERT_TRUE(e.has_value()) << e.error();
  const auto r = (*e)->embed_passages({"a b", "a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Expected one embedding row per text, got shape [3, 16] for 2 texts");
  // The failure leaves the embedder usable; the same model fails the same way again.
  EXPECT_FALSE((*e)->embed_query("x").has_value());
}

// Copies only tokenizer.json and the model, so these variants also have to load without the
// tokenizer config and the special tokens map.
std::unique_ptr<Embedder> variant(const TempDir& dir, const char* name) {
  fs::create_directories(dir.path / name / "onnx");
  fs::copy_file(FIXTURES / "model" / "tokenizer.json", dir.path / name / "tokenizer.json");
  fs::copy_file(FIXTURES / name / "onnx" / "model.onnx", dir.path / name / "onnx" / "model.onnx");
  auto e = Embedder::load_files(dir.path / name, EmbedVariant::E5Small, zq::ml::runtime_environment().value());
  EXPECT_TRUE(e.has_value()) << e.error();
  return e ? std::move(*e) : nullptr;
}

TEST(EmbedEmbedder, TheOutputIsChosenByNameAndATwoDimensionalOneIsTakenAsItIs) {
  TempDir dir;
  // Both "sentence_embedding" and "last_hidden_state": the hidden states are pooled.
  auto both = variant(dir, "both");
  ASSERT_TRUE(both);
  expect_near(both->embed_query("river").value(), expected_vector("query: river"));
  // One 2-D output: its rows as they are, so the padded text's mean takes in the pad rows.
  auto pooled = variant(dir, "pooled");
  ASSERT_TRUE(pooled);
  expect_near(pooled->embed_query("river").value(), expected_vector("query: river"));
  const auto batch = pooled->embed_passages({"a b", "a"}).value();
  // Alone in its batch the text gets no padding, so the model's own mean equals the expected one.
  // In the batch of two the pad rows shift it.
  const auto alone = pooled->embed_passages({"a"}).value();
  expect_near(alone[0], expected_vector("passage: a"));
  double most = 0;
  // Takes the largest difference over the components, since a single one that clearly moved is
  // enough to show that the pad rows were counted.
  for (std::size_t k = 0; k < DIM; ++k) most = std::max(most, double(std::abs(batch[1][k] - alone[0][k])));
  EXPECT_GT(most, 1e-5);  // a hundred times the tolerance of the pooled vectors above
}

// Creates missing parent folders and replaces an existing file, so tests use it both to add files
// and to damage them.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(zq::write_file_atomic(p, bytes).has_value());
}

// Lays out one repository the way the hub cache does: refs/main names a revision, and the files
// lie in the snapshot folder of that name. The ref text is a parameter so that a test can vary it
// while the snapshot stays the same.
void place_snapshot(const fs::path& search_folder, const std::string& refs_main) {
  const fs::path repo = search_folder / "models--someone--multilingual-e5-small";
  const fs::path snap = repo / "snapshots" / "0123456789abcdef0123456789abcdef01234567";
  fs::create_directories(snap / "onnx");
  for (const char* f : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "config.json"})
    fs::copy_file(FIXTURES / "model" / f, snap / f);
  fs::copy_file(FIXTURES / "model" / "onnx" / "model.onnx", snap / "onnx" / "model.onnx");
  write(repo / "refs" / "main", refs_main);
}

TEST(EmbedEmbedder, LoadsFromTheHubCacheLayout) {
  TempDir dir;
  // The ref ends in a newline here, which must not become part of the folder name.
  place_snapshot(dir.path, "0123456789abcdef0123456789abcdef01234567\n");
  // A repository of another account that names a revision without files does not hide it.
  write(dir.path / "models--aaa--multilingual-e5-small" / "refs" / "main", "feedfeedfeedfeedfeedfeedfeedfeedfeedfeed");
  auto e = Embedder::load(dir.path, EmbedVariant::E5Small, nullptr);  // without the shared environment
  ASSERT_TRUE(e.has_value()) << e.error();
  expect_near((*e)->embed_query("river").value(), expected_vector("query: river"));
  // The other variant is not there.
  EXPECT_FALSE(Embedder::load(dir.path, EmbedVariant::E5Base, nullptr).has_value());
}

// The damage adds up: each step leaves the earlier broken files in place, so the order of the
// steps matters.
TEST(EmbedEmbedder, DamagedOrMissingFilesFailWithText) {
  TempDir dir;
  place_snapshot(dir.path, "0123456789abcdef0123456789abcdef01234567");
  const fs::path snap = dir.path / "models--someone--multilingual-e5-small" / "snapshots" /
                        "0123456789abcdef0123456789abcdef01234567";
  write(snap / "onnx" / "model.onnx", "this is not a model");
  auto bad_model = Embedder::load(dir.path, EmbedVariant::E5Small, zq::ml::runtime_environment().value());
  ASSERT_FALSE(bad_model.has_value());
  EXPECT_FALSE(bad_model.error().empty());
  write(snap / "tokenizer.json", "{\"model\": 3");
  auto bad_tok = Embedder::load(dir.path, EmbedVariant::E5Small, nullptr);
  ASSERT_FALSE(bad_tok.has_value());
  // The model file is still broken as well, so this also expects the tokenizer's error to be the
  // one reported.
  EXPECT_NE(bad_tok.error().find("not JSON"), std::string::npos) << bad_tok.error();
  // A ref that holds a climbing path instead of a revision name must end in a failed load.
  write(dir.path / "models--someone--multilingual-e5-small" / "refs" / "main", "../../../etc");
  EXPECT_FALSE(Embedder::load(dir.path, EmbedVariant::E5Small, nullptr).has_value());
  EXPECT_FALSE(Embedder::load(dir.path / "missing", EmbedVariant::E5Small, nullptr).has_value());
}

TEST(EmbedEmbedder, OneRuntimeEnvironmentForTheProcess) {
  auto a = zq::ml::runtime_environment();
  auto b = zq::ml::runtime_environment();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Compares the addresses behind the two handles: both calls must hand out the same object, not
  // two equal ones.
  EXPECT_EQ(a->get(), b->get());
}

}  // namespace
