// The index job with the text embedder on a real vault, a real index.db and the tiny model: the
// model files appearing and a wake lead through "model" and "embedding" to "ready" with every
// passage embedded; damaged files give one standard-error line and "keyword_only".
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "zq/ml/embedder.h"
#include "zq/index/pending.h"
#include "zq/index/job.h"
#include "zq/index/vault_source.h"
#include "zq/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zq::index;

const fs::path FIXTURES = ZARNI_EMBED_FIXTURES;
const char* REVISION = "89abcdef0123456789abcdef0123456789abcdef";

// The emit function may run on the job's thread while the test reads, so the list is only touched
// under the mutex. It captures this, so an Events object has to outlive the job it is given to;
// both tests declare it before the job.
struct Events {
  std::mutex lock;
  std::vector<std::string> states;
  EmitFn fn() {
    return [this](std::string_view e, const std::string& p) {
      // Other events, such as a change in the vault, are dropped, so the tests can compare the
      // list with an exact run of states.
      if (e != "index-status") return;
      std::lock_guard l(lock);
      states.push_back(zq::Json::parse(p)["state"].get<std::string>());
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard l(lock);
    return states;
  }
};

// The embedding side of the job, as the application wires it.
SearchModelHooks hooks(const fs::path& search_folder) {
  SearchModelHooks h;
  h.folder = [search_folder] { return std::optional<fs::path>(search_folder); };
  // Presence is judged by file existence alone, so a model.onnx with unusable content still counts
  // as present and its fault only shows in load. The damaged-files test depends on this.
  h.present = [](const fs::path& folder) {
    auto snap = zq::ml::find_snapshot(folder, zq::ml::EmbedVariant::E5Small);
    return snap && fs::is_regular_file(*snap / "tokenizer.json") && fs::is_regular_file(*snap / "onnx" / "model.onnx");
  };
  h.load = [](const fs::path& folder) -> std::expected<std::shared_ptr<zq::EmbedderOps>, std::string> {
    auto e = zq::ml::Embedder::load(folder, zq::ml::EmbedVariant::E5Small,
                                       zq::ml::runtime_environment().value_or(nullptr));
    if (!e) return std::unexpected(e.error());
    return std::shared_ptr<zq::EmbedderOps>(
        std::make_shared<zq::EmbedderFor<zq::ml::Embedder>>(std::shared_ptr<zq::ml::Embedder>(std::move(*e))));
  };
  // Of a successful batch only the taken count goes back to the job; an error is passed on as it
  // is.
  h.embed_pending = [](NoteIndex& index, zq::EmbedderOps& e, std::size_t n) -> zq::Result<std::uint64_t> {
    auto r = zq::index::embed_pending(index, e, n);
    if (!r) return std::unexpected(r.error());
    return r->taken;
  };
  return h;
}

// Builds the folder layout of a model cache. The target folders are made first because copy_file
// does not create them, and it throws if the target exists, so call this once per search folder.
void place_model(const fs::path& search_folder) {
  const fs::path repo = search_folder / "models--test--multilingual-e5-small";
  const fs::path snap = repo / "snapshots" / REVISION;
  fs::create_directories(snap / "onnx");
  for (const char* f : {"config.json", "special_tokens_map.json", "tokenizer_config.json", "tokenizer.json"})
    fs::copy_file(FIXTURES / "model" / f, snap / f);
  fs::copy_file(FIXTURES / "model" / "onnx" / "model.onnx", snap / "onnx" / "model.onnx");
  fs::create_directories(repo / "refs");
  // The ref holds the name of the snapshot folder and is written after the files it leads to.
  ASSERT_TRUE(zq::write_file_atomic(repo / "refs" / "main", REVISION));
}

struct Fixture {
  fs::path base;
  Fixture() {
    base = fs::temp_directory_path() / ("zq-embed-job-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(base);
    fs::create_directories(base / "data");
    fs::create_directories(base / "search");
  }
  ~Fixture() { fs::remove_all(base); }
  static inline int n = 0;

  std::shared_ptr<IndexJob> job(Events& ev) {
    auto v = zq::Vault::open(base / "vault");
    EXPECT_TRUE(v);
    // Written before the job opens, so its first scan finds all of them. Each note has two headed
    // parts, giving 12 x 2 = 24 passages, and "river" stands in just one part of each.
    for (int i = 0; i < 12; ++i)
      EXPECT_TRUE(v->write_note_file("02-notes/n" + std::to_string(i) + ".md", {},
                                     "# Part\n\nriver " + std::to_string(i) + "\n\n# Other\n\nআমি চা খাই।"));
    auto j = IndexJob::open(v->root(), base / "data" / "index.db", std::make_shared<VaultNotes>(*v),
                            hooks(base / "search"), ev.fn());
    EXPECT_TRUE(j) << (j ? "" : j.error().fmt_in(true));
    return j ? *j : nullptr;
  }
};

bool wait_for(IndexJob& j, std::string_view state, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Both conditions are needed: a matching state while work is still pending could be replaced a
    // moment later.
    if (j.settled() && j.status().state == state) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(EmbedJob, ModelFilesAndAWakeLeadToReadyWithEveryPassageEmbedded) {
  Fixture f;
  Events ev;
  auto j = f.job(ev);
  ASSERT_TRUE(j);
  // The files are placed only after this state is reached; otherwise the first pass could find
  // them and the wake would go untested.
  ASSERT_TRUE(wait_for(*j, "no_model"));
  EXPECT_EQ(j->embedder(), nullptr);

  place_model(f.base / "search");
  j->wake();
  ASSERT_TRUE(wait_for(*j, "ready"));
  const auto s = j->status();
  // Without this bound the next check would also pass with 0 embedded of 0 passages.
  EXPECT_GT(s.passages, 12u);
  EXPECT_EQ(s.embedded, s.passages);
  auto states = ev.copy();
  const auto model = std::find(states.begin(), states.end(), "model");
  ASSERT_NE(model, states.end());
  // Guards the dereference of the following element, in case "model" is the last state.
  ASSERT_LT(model + 1, states.end());
  EXPECT_EQ(*(model + 1), "embedding");  // 24 passages: three batches of 8
  EXPECT_EQ(std::count(states.begin(), states.end(), "embedding"), 3);
  EXPECT_EQ(states.back(), "ready");
  ASSERT_NE(j->embedder(), nullptr);
  EXPECT_EQ(j->embedder()->model_name(), "multilingual-e5-small");
  const auto hits = j->index().search("river", j->embedder(), 20);
  ASSERT_TRUE(hits.has_value());
  // One hit for each note, although each has two passages with vectors; 12 fits under the limit of
  // 20.
  EXPECT_EQ(hits->size(), 12u);
  j->stop();
}

TEST(EmbedJob, DamagedModelFilesGiveOneLineAndKeywordOnly) {
  Fixture f;
  place_model(f.base / "search");
  ASSERT_TRUE(zq::write_file_atomic(
      f.base / "search" / "models--test--multilingual-e5-small" / "snapshots" / REVISION / "onnx" / "model.onnx",
      "damaged"));
  Events ev;
  // Capturing starts before the job does, so a line printed during its start is not missed.
  testing::internal::CaptureStderr();
  auto j = f.job(ev);
  ASSERT_TRUE(j);
  // The outcome is kept and asserted only after the job is stopped and the capture closed, so a
  // timeout still ends both properly.
  const bool settled = wait_for(*j, "keyword_only");
  j->stop();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(settled);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("embedding model unavailable: ")) << err;
  EXPECT_EQ(j->status().embedded, 0u);
  const auto states = ev.copy();
  // The exact list also shows that the load was announced once and no embedding batch began.
  EXPECT_EQ(states, (std::vector<std::string>{"scanning", "model", "keyword_only"}));
}

}  // namespace
