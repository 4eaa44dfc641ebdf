// Embedding of pending passages and the fused search on a real search database with the tiny
// embedding model: batches, vectors of another model dropped, passages replaced while the model
// runs, a non-finite vector that must not poison the search, and the fusion scores of designed
// vectors (the model's table gives each chosen word an axis of its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "zq/ml/embedder.h"
#include "zq/index/pending.h"
#include "zq/index/note_index.h"
#include "zq/index/sqlite.h"

namespace {

namespace fs = std::filesystem;
using zq::ml::Embedder;
using zq::index::embed_pending;
using zq::index::NoteIndex;

const fs::path FIXTURES = ZARNI_EMBED_FIXTURES;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("zq-pending-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
};

zq::EmbedderOps& tiny(const char* variant = "model") {
  static std::map<std::string, std::unique_ptr<zq::EmbedderFor<Embedder>>> loaded;
  auto& slot = loaded[variant];
  if (!slot) {
    fs::path dir = FIXTURES / variant;
    if (std::string(variant) != "model") {
      // A stand-in model beside the good tokenizer files.
      static TempDir tmp;
      dir = tmp.path / variant;
      fs::create_directories(dir / "onnx");
      fs::copy_file(FIXTURES / "model" / "tokenizer.json", dir / "tokenizer.json");
      fs::copy_file(FIXTURES / variant / "onnx" / "model.onnx", dir / "onnx" / "model.onnx");
    }
    auto e = Embedder::load_files(dir, zq::ml::EmbedVariant::E5Small, zq::ml::runtime_environment().value());
    EXPECT_TRUE(e.has_value()) << e.error();
    slot = std::make_unique<zq::EmbedderFor<Embedder>>(std::shared_ptr<Embedder>(std::move(*e)));
  }
  return *slot;
}

struct Fixture {
  TempDir dir;
  std::unique_ptr<NoteIndex> index;
  Fixture() { index = NoteIndex::open(dir.path / "index.db", "/vault").value(); }
  void note(const std::string& path, const std::string& body) {
    ASSERT_TRUE(index->index_content(path, {{}, body}).has_value());
  }
  zq::index::IndexCounts counts(std::string_view model = "multilingual-e5-small") { return index->counts(model).value(); }
  std::uint64_t run(zq::EmbedderOps& e, std::size_t n = 8) {
    auto r = embed_pending(*index, e, n);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().fmt_in(true));
    return r ? r->taken : 0;
  }
  std::vector<std::vector<float>> stored() {
    auto l = index->lock();
    auto st = zq::index::Stmt::prepare(index->db(), "SELECT vec FROM embeddings").value();
    std::vector<std::vector<float>> out;
    while (st.step().value()) out.push_back(zq::index::vector_from_blob(st.blob(0)));
    return out;
  }
};

const char* FILLER[] = {"The weekly review lists the notes that changed.", "Books are made from folders of notes.",
                        "Dictation turns speech into text.", "Scanned pages are read into text.",
                        "আমি চা খাই, তুমি কফি খাও।", "বৃষ্টি পড়ছে, তাই আমরা ঘরে বসে গল্প করছি।"};

TEST(EmbedPending, BatchesOfEightUntilNothingIsLeft) {
  Fixture f;
  for (int i = 0; i < 20; ++i) f.note("02-notes/n" + std::to_string(i) + ".md", FILLER[i % 6]);
  ASSERT_EQ(f.counts().passages, 20u);
  std::vector<std::uint64_t> taken;
  for (int i = 0; i < 4; ++i) taken.push_back(f.run(tiny()));
  EXPECT_EQ(taken, (std::vector<std::uint64_t>{8, 8, 4, 0}));
  EXPECT_EQ(f.counts().embedded, 20u);
  for (const auto& v : f.stored()) {
    ASSERT_EQ(v.size(), 16u);
    double len = 0;
    for (float x : v) len += double(x) * x;
    EXPECT_NEAR(std::sqrt(len), 1.0, 1e-6);
  }
}

TEST(EmbedPending, VectorsOfAnotherModelAreDroppedFirst) {
  Fixture f;
  f.note("02-notes/a.md", "river");
  f.note("02-notes/b.md", "ocean");
  {
    auto l = f.index->lock();
    ASSERT_TRUE(zq::index::exec(f.index->db(),
                                "INSERT INTO embeddings(chunk_id, model, vec) SELECT id, 'multilingual-e5-base', x'0000803f' FROM chunks"));
  }
  EXPECT_EQ(f.counts("multilingual-e5-base").embedded, 2u);
  EXPECT_EQ(f.run(tiny()), 2u);
  EXPECT_EQ(f.counts("multilingual-e5-base").embedded, 0u);
  EXPECT_EQ(f.counts().embedded, 2u);
  // Nothing pending: no model run, and the answer is 0.
  EXPECT_EQ(f.run(tiny("rows3")), 0u);
}

// Delegates to the real embedder, but changes a note while the model runs (the database lock is free then).
class RacingEmbedder : public zq::EmbedderOps {
 public:
  RacingEmbedder(zq::EmbedderOps& inner, Fixture& f) : inner_(inner), f_(f) {}
  std::string_view model_name() const override { return inner_.model_name(); }
  std::expected<std::vector<zq::Vector>, std::string> embed_passages(const std::vector<std::string>& texts) override {
    f_.note("02-notes/a.md", "river, written again");
    return inner_.embed_passages(texts);
  }
  std::expected<zq::Vector, std::string> embed_query(std::string_view t) override { return inner_.embed_query(t); }

 private:
  zq::EmbedderOps& inner_;
  Fixture& f_;
};

TEST(EmbedPending, APassageReplacedWhileTheModelRunsGetsNoVector) {
  Fixture f;
  f.note("02-notes/a.md", "river");
  f.note("02-notes/b.md", "ocean");
  RacingEmbedder racing(tiny(), f);
  EXPECT_EQ(f.run(racing), 2u);  // both counted, one of them no longer exists
  EXPECT_EQ(f.counts().embedded, 1u);
  EXPECT_EQ(f.run(tiny()), 1u);  // the new passage of a.md
  EXPECT_EQ(f.counts().embedded, 2u);
  auto l = f.index->lock();
  EXPECT_EQ(zq::index::count_rows(f.index->db(),
                                  "SELECT count(*) FROM embeddings WHERE chunk_id NOT IN (SELECT id FROM chunks)")
                .value(),
            0);
}

TEST(EmbedPending, AModelFailureWritesNothing) {
  Fixture f;
  f.note("02-notes/a.md", "river");
  f.note("02-notes/b.md", "ocean");
  auto r = embed_pending(*f.index, tiny("rows3"), 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "err.index.model");
  ASSERT_NE(r.error().param("reason"), nullptr);
  EXPECT_EQ(*r.error().param("reason"), "Expected one embedding row per text, got shape [3, 16] for 2 texts");
  EXPECT_EQ(f.counts().embedded, 0u);
}

TEST(EmbedPending, ANonFiniteVectorIsNotStoredAndDoesNotComeBack) {
  Fixture f;
  f.note("02-notes/Bad.md", "poison");
  f.note("02-notes/Bank.md", "river");
  for (int i = 0; i < 4; ++i) f.note("02-notes/f" + std::to_string(i) + ".md", FILLER[i]);
  auto r = embed_pending(*f.index, tiny(), 8);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->taken, 6u);
  EXPECT_EQ(r->skipped, 1u);
  // The passage is taken up (the loop ends) but holds no component, so nothing non-finite is stored.
  EXPECT_EQ(f.run(tiny()), 0u);
  EXPECT_EQ(f.counts().embedded, f.counts().passages);
  for (const auto& v : f.stored())
    for (float x : v) EXPECT_TRUE(std::isfinite(x));
  const auto hits = f.index->search("river", &tiny(), 20).value();
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].path, "02-notes/Bank.md");
  EXPECT_DOUBLE_EQ(hits[0].score, 3.0 / 61.0);
  for (const auto& h : hits) EXPECT_NE(h.path, "02-notes/Bad.md");
}

// Answers one chosen query vector.
class ChosenQuery : public zq::EmbedderOps {
 public:
  explicit ChosenQuery(zq::Vector q) : q_(std::move(q)) {}
  std::string_view model_name() const override { return "multilingual-e5-small"; }
  std::expected<std::vector<zq::Vector>, std::string> embed_passages(const std::vector<std::string>&) override {
    return std::unexpected(std::string("not used"));
  }
  std::expected<zq::Vector, std::string> embed_query(std::string_view) override { return q_; }

 private:
  zq::Vector q_;
};

TEST(EmbedPending, APassageWithoutAVectorNeverEntersTheMeaningList) {
  Fixture f;
  f.note("02-notes/Bad.md", "poison");
  f.note("02-notes/Bank.md", "river");
  ASSERT_EQ(f.run(tiny()), 2u);
  // A query pointing away from every stored vector: the best real similarity is below 0, where
  // an empty vector (similarity 0) would otherwise come first.
  zq::Vector away = tiny().embed_passages({"river"}).value()[0];
  for (float& x : away) x = -x;
  ChosenQuery chosen(away);
  const auto hits = f.index->search("zzz", &chosen, 20);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "02-notes/Bank.md");
}

TEST(EmbedSearch, FusedScoresOfDesignedVectors) {
  Fixture f;
  f.note("02-notes/Flow.md", "river river river garden");  // most "river" words, but leans to garden
  f.note("02-notes/Bank.md", "river");                      // fewer words, the closest meaning
  f.note("02-notes/Sea.md", "ocean");
  for (int i = 0; i < 6; ++i) f.note("02-notes/f" + std::to_string(i) + ".md", FILLER[i]);
  while (f.run(tiny()) > 0) {
  }
  ASSERT_EQ(f.counts().embedded, f.counts().passages);

  const auto sea = f.index->search("ocean", &tiny(), 20).value();
  ASSERT_EQ(sea.size(), 1u);
  EXPECT_EQ(sea[0].path, "02-notes/Sea.md");
  EXPECT_EQ(sea[0].score, 0.04918032786885246);  // first in both lists

  const auto river = f.index->search("river", &tiny(), 20).value();
  ASSERT_EQ(river.size(), 2u);
  EXPECT_EQ(river[0].path, "02-notes/Bank.md");
  EXPECT_EQ(river[0].score, 0.04891591750396616);  // second by words, first by meaning
  EXPECT_EQ(river[1].path, "02-notes/Flow.md");
  EXPECT_EQ(river[1].score, 1.0 / 61.0);  // first by words, outside the meaning window

  // By words alone the order turns round.
  const auto words = f.index->search("river", nullptr, 20).value();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].path, "02-notes/Flow.md");
  EXPECT_EQ(words[1].path, "02-notes/Bank.md");

  // Passages for the AI rank the same way.
  const auto passages = f.index->passages("river", &tiny(), 4).value();
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_EQ(passages[0].path, "02-notes/Bank.md");
}

}  // namespace
