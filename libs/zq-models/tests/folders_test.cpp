// Model folder resolution, the path comparisons, the search model's hub layout and tree moves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "support/files.h"
#include "support/loopback_server.h"
#include "zq/models/catalogue.h"
#include "zq/models/model_folders.h"
#include "zq/models/search_model.h"

namespace zq::models {
namespace {
namespace fs = std::filesystem;

// Takes the listed variables out of the process environment for one test and puts the earlier
// values back at the end, so a developer's own settings cannot decide a result. A test makes it
// before its first folder lookup. The environment is shared by the whole process, so tests using
// it must not run side by side in threads.
class EnvGuard {
 public:
  EnvGuard() {
    for (auto* n : NAMES) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. A variable set to empty is saved too, so it comes back as empty and not as unset.
      if (const char* v = std::getenv(n)) saved_.push_back({n, v});
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    // Clearing every name first removes a variable the test set but which was unset before; the
    // loop over saved_ alone would leave it behind.
    for (auto* n : NAMES) ::unsetenv(n);
    for (auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  void set(const char* n, const char* v) { ::setenv(n, v, 1); }

 private:
  // A name passed to set() must stand in this list, or its value outlives the guard and reaches
  // later tests.
  static constexpr const char* NAMES[] = {"ZARNI_GEMMA", "ZARNI_SPEECH", "ZARNI_OCR", "ZARNI_VOICE",
                                          "HF_HOME",     "ZARNI_MODELS", "ZARNI_TEST_DOWNLOAD_BASE"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ModelFolders, DefaultsChosenFolderAndOverrides) {
  EnvGuard env;
  AppPlaces places{"/r/app", "/l/app"};
  EXPECT_EQ(model_folder(places, ModelFolderKind::Gemma, std::nullopt), fs::path("/l/app/models/gemma-3-4b-it"));
  // With no chosen folder the search model uses the plain models folder under the first place,
  // while the other kinds checked here get a subfolder under the second; a chosen folder gives
  // search its own subfolder.
  EXPECT_EQ(model_folder(places, ModelFolderKind::Search, std::nullopt), fs::path("/r/app/models"));
  EXPECT_EQ(model_folder(places, ModelFolderKind::Voice, std::nullopt), fs::path("/l/app/models/voice"));
  EXPECT_EQ(model_folder(places, ModelFolderKind::Search, fs::path("/e/M")), fs::path("/e/M/search"));
  EXPECT_EQ(model_folder(places, ModelFolderKind::Ocr, fs::path("/e/M")), fs::path("/e/M/ocr"));
  // "models_folder": "" in the settings means none chosen, for every kind and every reader.
  for (ModelFolderKind k : MODEL_FOLDER_KINDS)
    EXPECT_EQ(model_folder(places, k, fs::path("")), model_folder(places, k, std::nullopt)) << folder_name(k);
  EXPECT_EQ(chosen_folder(fs::path("")), std::nullopt);
  EXPECT_EQ(chosen_folder(fs::path("/e/M")), fs::path("/e/M"));

  env.set("ZARNI_GEMMA", "");  // empty counts as unset
  EXPECT_EQ(model_folder(places, ModelFolderKind::Gemma, std::nullopt), fs::path("/l/app/models/gemma-3-4b-it"));
  env.set("ZARNI_SPEECH", "/x/speech-here");
  // A kind's own variable wins over the chosen folder and is taken as the whole path, with no kind
  // name added. It affects that kind alone, as the Ocr line shows.
  EXPECT_EQ(model_folder(places, ModelFolderKind::Speech, fs::path("/e/M")), fs::path("/x/speech-here"));
  EXPECT_EQ(model_folder(places, ModelFolderKind::Ocr, fs::path("/e/M")), fs::path("/e/M/ocr"));

  env.set("ZARNI_MODELS", "/zm");
  EXPECT_EQ(model_folder(places, ModelFolderKind::Search, std::nullopt), fs::path("/zm"));
  env.set("HF_HOME", "/hf");
  // ZARNI_MODELS is still "/zm" here, so this proves that HF_HOME comes first.
  EXPECT_EQ(model_folder(places, ModelFolderKind::Search, std::nullopt), fs::path("/hf"));
  EXPECT_EQ(shared_search_cache(), fs::path("/hf"));
  // An empty HF_HOME does not make the working folder the search model's home.
  env.set("HF_HOME", "");
  EXPECT_EQ(model_folder(places, ModelFolderKind::Search, std::nullopt), fs::path("/zm"));
  // ZARNI_MODELS does not count as a shared cache, although it still decides the search folder one
  // line above.
  EXPECT_EQ(shared_search_cache(), std::nullopt);
}

TEST(ModelFolders, InsideAndSame) {
  struct Case {
    const char *a, *b;
    bool inside;
  };
  // The relation holds both ways: it is true when either path contains the other or both are
  // equal, as "/Notes" with "/Notes/models" shows. Whole path parts are compared, so "/data/Note"
  // and "/data/Notes" stay apart, and "/a/./b/../b/c" counts as "/a/b/c".
  const Case cases[] = {
      // Letter case counts, as it does for the file system.
      {"/Notes", "/notes/models", false},  {"/Case/Notes2", "/Case/notes2/m", false}, {"/ÄRGER/x", "/ärger", false},
      {"/Notes", "/Notes/models", true},   {"/Notes", "/Notes2", false},  {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", true},             {"/a/./b/../b/c", "/a/b", true}, {"/data/Note", "/data/Notes", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside(c.a, c.b), c.inside) << c.a << " vs " << c.b;

  test::TempDir d;
  fs::create_directories(d / "real/sub");
  fs::create_directory_symlink(d / "real", d / "link");
  EXPECT_TRUE(same_folder(d / "real", d / "link"));
  EXPECT_TRUE(same_folder(d / "real/sub/", d / "real//sub"));
  EXPECT_FALSE(same_folder(d / "real", d / "real/sub"));
  // Neither folder exists, so there is nothing on disk to compare, and names differing in letter
  // case must not be taken as equal.
  EXPECT_FALSE(same_folder(d / "Missing", d / "missing"));
}

TEST(Catalogue, KindsOrderAndFiles) {
  EXPECT_EQ(model_kind_from_id("search"), ModelKind::Search);
  EXPECT_EQ(model_kind_from_id("Search"), std::nullopt);
  EXPECT_EQ(model_kind_from_id("dictation"), std::nullopt);
  const auto& cat = builtin_catalogue();
  // These totals add up the pinned file sizes, so changing a pinned file in the catalogue means
  // changing its total here too.
  EXPECT_EQ(total_size(cat.files(ModelKind::Search)), 487'352'505u);
  EXPECT_EQ(total_size(cat.files(ModelKind::Ai)), 3'206'278'500u);
  EXPECT_EQ(total_size(cat.files(ModelKind::Handwriting)), 441'588'692u);
  EXPECT_EQ(total_size(cat.files(ModelKind::VoiceBn)), 114'287'914u);
  EXPECT_EQ(total_size(cat.files(ModelKind::VoiceEn)), 84'887'774u);
  EXPECT_EQ(cat.sources_of(ModelKind::VoiceEn).size(), 2u);
  EXPECT_EQ(cat.sources_of(ModelKind::VoiceEn)[1].files[0].name, "lexicon-en-us.txt");
  EXPECT_TRUE(cat.sources_of(ModelKind::Search)[0].base.ends_with("/resolve/614241f622f53c4eeff9890bdc4f31cfecc418b3"));
  // Finding the text at position 0 is a starts-with test.
  EXPECT_EQ(cat.search_cache_folder.rfind("models--", 0), 0u);
  EXPECT_TRUE(cat.search_cache_folder.ends_with("--multilingual-e5-small"));
}

TEST(Catalogue, TheTestHookReplacesOnlyTheHost) {
  EnvGuard env;
  EXPECT_EQ(effective_base("https://hub.example/a/b/resolve/r"), "https://hub.example/a/b/resolve/r");
  // The hook's trailing slash must not be doubled when the original path is joined on.
  env.set("ZARNI_TEST_DOWNLOAD_BASE", "http://127.0.0.1:9/");
  EXPECT_EQ(effective_base("https://hub.example/a/b/resolve/r"), "http://127.0.0.1:9/a/b/resolve/r");
}

class SearchModelTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Catalogue cat;
  // Keyed by path relative to the snapshot, which is also the request path without its leading
  // slash.
  std::map<std::string, std::string> bytes;
  void SetUp() override {
    std::vector<ModelFile> files;
    for (const char* n : {"config.json", "special_tokens_map.json", "tokenizer_config.json", "tokenizer.json",
                          "onnx/model.onnx"}) {
      // The right side is evaluated before bytes[n] inserts its entry, so the arguments run 300
      // and 3, 317 and 4, up to 368 and 7, giving each file different ones.
      bytes[n] = test::bytes_of(300 + bytes.size() * 17, unsigned(bytes.size()) + 3);
      files.push_back(test::model_file(n, bytes[n]));
    }
    cat.sources[std::size_t(ModelKind::Search)] = {{"", files}};
    cat.search_revision = "614241f622f53c4eeff9890bdc4f31cfecc418b3";
    cat.search_cache_folder = "models--acct--multilingual-e5-small";
  }
  fs::path repo() const { return dir / cat.search_cache_folder; }
  fs::path snap(const std::string& rev) const { return repo() / "snapshots" / rev; }
  // A loopback server of the model's files, which the catalogue's source then names.
  std::unique_ptr<test::LoopbackServer> serve_the_files() {
    // The handler runs on the server's threads and reads bytes without a lock, so a test must not
    // change the map while the server lives.
    auto server = std::make_unique<test::LoopbackServer>([this](const test::LoopbackServer::Request& r) {
      auto it = bytes.find(r.path.substr(1));
      if (it == bytes.end()) return test::LoopbackServer::status_only(404);
      return test::LoopbackServer::serve_file(r, it->second);
    });
    // The port is known only once the server exists, so a test must call this before downloading
    // and keep the returned server until the download ends.
    cat.sources[std::size_t(ModelKind::Search)][0].base = server->base();
    return server;
  }
  // Leaves refs/main unwritten, so a placed snapshot is not yet the current one.
  void place(const std::string& rev) {
    for (auto& [n, b] : bytes) test::write_bytes(snap(rev) / n, b);
  }
};

TEST_F(SearchModelTest, PresenceFollowsRefsMain) {
  EXPECT_FALSE(search_model_present(cat, dir.path()));
  place(cat.search_revision);
  EXPECT_FALSE(search_model_present(cat, dir.path())) << "no refs/main yet";
  // The line end is deliberate: a ref ending in a newline must still match its snapshot folder.
  test::write_bytes(repo() / "refs/main", cat.search_revision + "\n");
  EXPECT_TRUE(search_model_present(cat, dir.path()));
  auto st = search_model_status(cat, dir.path());
  EXPECT_TRUE(st.installed);
  EXPECT_EQ(st.present, st.total);
  EXPECT_EQ(st.name, "multilingual-e5-small");

  // A pinned file of the wrong size counts as missing, so a new download can repair it.
  test::write_bytes(snap(cat.search_revision) / "tokenizer.json", "cut");
  EXPECT_FALSE(search_model_present(cat, dir.path()));
  st = search_model_status(cat, dir.path());
  EXPECT_FALSE(st.installed);
  // The damaged file counts for nothing, not even its three bytes.
  EXPECT_EQ(st.present, st.total - bytes["tokenizer.json"].size());

  // A shared cache on another revision is taken as it is.
  place("otherrev");
  test::write_bytes(repo() / "refs/main", "otherrev");
  EXPECT_TRUE(search_model_present(cat, dir.path()));
  fs::remove(snap("otherrev") / "config.json");
  EXPECT_FALSE(search_model_present(cat, dir.path()));
  // A ref that would lead out of the snapshots folder must count as no model.
  test::write_bytes(repo() / "refs/main", "../../x");
  EXPECT_FALSE(search_model_present(cat, dir.path()));
}

TEST_F(SearchModelTest, DownloadWritesRefsMainOnlyWhenComplete) {
  auto server = serve_the_files();
  std::atomic<bool> stop{true};
  auto r = download_search_model(cat, dir.path(), stop, nullptr);
  ASSERT_TRUE(r);
  // Stopping is a successful result with its own outcome, not an error.
  EXPECT_EQ(*r, DownloadOutcome::Stopped);
  EXPECT_FALSE(fs::exists(repo() / "refs/main"));

  // A wrong-size file in the pinned snapshot is replaced by the download.
  test::write_bytes(snap(cat.search_revision) / "tokenizer.json", "cut");
  stop = false;
  r = download_search_model(cat, dir.path(), stop, nullptr);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(*r, DownloadOutcome::Completed);
  // The ref is compared exactly, so the download must write the revision without a line end.
  EXPECT_EQ(test::read_bytes(repo() / "refs/main"), cat.search_revision);
  EXPECT_EQ(test::read_bytes(snap(cat.search_revision) / "tokenizer.json"), bytes["tokenizer.json"]);
  EXPECT_TRUE(search_model_present(cat, dir.path()));
}

TEST_F(SearchModelTest, ADownloadLeavesAnotherProgramsCompleteRefAlone) {
  auto server = serve_the_files();
  std::atomic<bool> stop{false};
  struct Case {
    const char* what;
    bool other_complete;
    bool other_unusable;
    std::string ref_after;
  };
  const std::vector<Case> cases = {
      {"another complete snapshot keeps its ref", true, false, "otherrev"},
      {"an incomplete one is replaced by ours", false, false, cat.search_revision},
      {"one that failed to load is replaced by ours", true, true, cat.search_revision},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty cache; otherwise the snapshot downloaded by the case before
    // would still be there.
    fs::remove_all(repo());
    place("otherrev");
    if (!c.other_complete) fs::remove(snap("otherrev") / "tokenizer.json");
    test::write_bytes(repo() / "refs/main", "otherrev");
    // The last argument names a snapshot that is complete on disk but could not be loaded; an
    // empty path means there is none.
    auto r = download_search_model(cat, dir.path(), stop, nullptr, {}, c.other_unusable ? snap("otherrev") : fs::path());
    ASSERT_TRUE(r) << c.what << ": " << r.error().code();
    EXPECT_EQ(*r, DownloadOutcome::Completed) << c.what;
    EXPECT_EQ(test::read_bytes(repo() / "refs/main"), c.ref_after) << c.what;
    // Our snapshot is downloaded in every case, even where the ref goes on naming the other one.
    EXPECT_EQ(test::read_bytes(snap(cat.search_revision) / "onnx/model.onnx"), bytes["onnx/model.onnx"]) << c.what;
  }
}

}  // namespace
}  // namespace zq::models
