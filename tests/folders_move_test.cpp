// folders_info and move_models through the real dispatcher, with dialogs answered in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "../libs/zq-models/tests/support/files.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "support/test_app.h"
#include "zq/i18n.h"

namespace zarni {
namespace {
namespace fs = std::filesystem;
using zq::Json;

// Checks that the model files and the saved models folder always change together: after a move
// both name the new place, and after a cancel, refusal or failure both are as before. A test
// writes small marker files, queues the folder that the dialog will answer, invokes the command by
// name, then reads the markers and the settings back. An empty queue stands for a cancelled
// dialog. Environment variables belong to the whole process, so they are cleared before the App is
// built.
class FoldersTest : public ::testing::Test {
 protected:
  std::unique_ptr<test::TestApp> t;
  void SetUp() override {
    for (const char* n : {"ZARNI_GEMMA", "ZARNI_SPEECH", "ZARNI_OCR", "ZARNI_VOICE", "HF_HOME", "ZARNI_MODELS"})
      ::unsetenv(n);
    // One test compares the dialog title with its English text.
    zq::i18n::set_language(true);
    t = std::make_unique<test::TestApp>();
  }
  void TearDown() override {
    // HF_HOME outlives the App, so a test that set it would otherwise pass it on to the next one.
    t.reset();
    ::unsetenv("HF_HOME");
  }
  fs::path local_models() const { return t->app.folders.local_data / "models"; }
  // By default the search model lies under data while the other kinds lie under local_data. In a
  // chosen folder all are together, with the search model in its "search" subfolder.
  fs::path search_folder() const { return t->app.folders.data / "models"; }
  std::string cache() const { return t->app.models().catalogue->search_cache_folder; }

  // One file for every folder kind in its default place, and a stranger beside the search model.
  void place_models() {
    // Every file has its own content, so a model that lands in another's place is noticed, not
    // just a missing one.
    zq::test::write_bytes(local_models() / "gemma-3-4b-it/onnx/m.onnx", "gemma");
    zq::test::write_bytes(local_models() / "speech/ggml-small.en.bin", "speech");
    zq::test::write_bytes(local_models() / "ocr/eng.traineddata", "ocr");
    zq::test::write_bytes(local_models() / "voice/bn/model.onnx", "voice");
    zq::test::write_bytes(search_folder() / cache() / "refs/main", "rev");
    zq::test::write_bytes(search_folder() / "other-cache/keep.txt", "stays");
  }
  // Takes two folders because the search model has its own root: the default layout is
  // (local_models(), search_folder()), a chosen one is (target, target / "search").
  void expect_models_in(const fs::path& base, const fs::path& search) {
    EXPECT_EQ(zq::test::read_bytes(base / "gemma-3-4b-it/onnx/m.onnx"), "gemma");
    EXPECT_EQ(zq::test::read_bytes(base / "speech/ggml-small.en.bin"), "speech");
    EXPECT_EQ(zq::test::read_bytes(base / "ocr/eng.traineddata"), "ocr");
    EXPECT_EQ(zq::test::read_bytes(base / "voice/bn/model.onnx"), "voice");
    EXPECT_EQ(zq::test::read_bytes(search / cache() / "refs/main"), "rev");
  }
};

TEST_F(FoldersTest, FoldersInfoWithoutAVault) {
  auto r = t->invoke("folders_info");
  ASSERT_TRUE(r.ok) << r.json;
  const std::string m = zq::path_text(local_models());
  // Comparing the whole text also fixes the order of the keys and the nulls for an absent vault
  // and an unset HF_HOME.
  EXPECT_EQ(r.json, R"j({"vault":null,"models":")j" + m + R"j(","models_chosen":false,"models_default":")j" + m +
                        R"j(","models_in_notes":false,"search_shared":null})j");

  ASSERT_TRUE(save_models_folder(t->app, fs::path("")));
  EXPECT_EQ(t->invoke("folders_info").value()["models_chosen"], false) << "an empty folder is no choice";
  ASSERT_TRUE(save_models_folder(t->app, fs::path("/elsewhere/M")));
  auto chosen = t->invoke("folders_info").value();
  EXPECT_EQ(chosen["models"], "/elsewhere/M");
  EXPECT_EQ(chosen["models_chosen"], true);
  // The default is reported independently of the choice, so it stays the same while "models"
  // follows the setting.
  EXPECT_EQ(chosen["models_default"], m);

  ::setenv("HF_HOME", "/shared/hub", 1);
  // The variable was set after the App was built, so it is read on each call and not kept from the
  // start.
  EXPECT_EQ(t->invoke("folders_info").value()["search_shared"], "/shared/hub");
  ::setenv("HF_HOME", "", 1);
  // An empty value counts as unset.
  EXPECT_EQ(t->invoke("folders_info").value()["search_shared"], nullptr);
}

TEST_F(FoldersTest, ToDefaultMustBeABooleanAndNoDialogIsShown) {
  for (Json bad : {Json("true"), Json(1), Json(nullptr)}) {
    auto r = t->invoke("move_models", {{"toDefault", bad}});
    ASSERT_FALSE(r.ok);
    ASSERT_TRUE(r.value().is_string()) << r.json;
    // Only the start is compared, because the rest depends on the type that was sent. rfind with
    // position 0 gives 0 just when the text begins with the prefix.
    EXPECT_EQ(r.value().get<std::string>().rfind("invalid args `toDefault` for command `move_models`", 0), 0u) << r.json;
  }
  auto missing = t->invoke("move_models");
  EXPECT_FALSE(missing.ok);
  // No title was recorded, so the argument is checked before a dialog opens.
  EXPECT_TRUE(t->shell.queue.titles().empty());
}

TEST_F(FoldersTest, ACancelledDialogChangesNothing) {
  place_models();
  // Nothing is queued, so the dialog is cancelled. That is a success with null, not an error.
  auto r = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(t->shell.queue.titles(), std::vector<std::string>{"Choose the folder for the models"});
  expect_models_in(local_models(), search_folder());
}

TEST_F(FoldersTest, TheDialogMayAnswerAFileAddress) {
  place_models();
  t->shell.queue.push(fs::path("https://example.org/models"));
  EXPECT_EQ(t->invoke("move_models", {{"toDefault", false}}).json, "null") << "not a local folder: cancelled";
  const fs::path target = t->root.path() / "with space";
  // The address has to be decoded: "with%20space" must end up in the folder "with space", which
  // the move creates.
  t->shell.queue.push(fs::path("file://" + (t->root.path() / "with%20space").string()));
  auto r = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value()["models"], zq::path_text(target));
  EXPECT_EQ(zq::test::read_bytes(target / "ocr/eng.traineddata"), "ocr");
}

TEST_F(FoldersTest, MovesEveryKindToAChosenFolderAndBack) {
  place_models();
  // One counter serves all three hooks; the 3 expected after the move stands for one call of each.
  int unloads = 0;
  auto& hooks = t->app.models().hooks;
  hooks.unload_local_model = [&] { ++unloads; };
  hooks.unload_speech_models = [&] { ++unloads; };
  hooks.clear_voice_cache = [&] { ++unloads; };

  const fs::path target = t->root.path() / "chosen models";
  t->shell.queue.push(target);
  auto r = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(unloads, 3);
  expect_models_in(target, target / "search");
  // The old folder is gone, so the files were moved and not copied.
  EXPECT_FALSE(fs::exists(local_models() / "speech"));
  // Only the catalogue's own cache folder is taken out of the search folder. Whatever else lies
  // beside it is left alone.
  EXPECT_EQ(zq::test::read_bytes(search_folder() / "other-cache/keep.txt"), "stays");
  EXPECT_EQ(r.value()["models"], zq::path_text(target));
  EXPECT_EQ(r.value()["models_chosen"], true);
  EXPECT_EQ(load_settings(t->app).models_folder, target);

  auto back = t->invoke("move_models", {{"toDefault", true}});
  ASSERT_TRUE(back.ok) << back.json;
  expect_models_in(local_models(), search_folder());
  // Going back clears the setting instead of storing the default path as a choice, which is why
  // models_chosen is false again.
  EXPECT_EQ(load_settings(t->app).models_folder, std::nullopt);
  EXPECT_EQ(back.value()["models_chosen"], false);
}

TEST_F(FoldersTest, NothingMovesWhenTheFolderIsAlreadyInUse) {
  place_models();
  auto r = t->invoke("move_models", {{"toDefault", true}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value()["models_chosen"], false);
  // This spells the current folder as "models/./". It must be recognised as the same place, and
  // picking it must not be saved as a choice either.
  t->shell.queue.push(local_models() / "." / "");
  ASSERT_TRUE(t->invoke("move_models", {{"toDefault", false}}).ok);
  expect_models_in(local_models(), search_folder());
  EXPECT_EQ(load_settings(t->app).models_folder, std::nullopt);
}

TEST_F(FoldersTest, RefusalsComeBeforeAnyFileMoves) {
  place_models();
  // A model that waits for its download.
  {
    auto& st = t->app.models();
    // The queue is shared state under this lock. The inner scope releases it before the command
    // runs and looks at the same state.
    std::lock_guard l(st.lock);
    st.queue.push_back(ModelKind::ScanBn);
  }
  t->shell.queue.push(t->root.path() / "m1");
  auto busy = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value()["code"], "err.folder.busy");
  {
    auto& st = t->app.models();
    std::lock_guard l(st.lock);
    st.queue.clear();
  }
  t->app.models().hooks.dictation_running = [] { return true; };
  t->shell.queue.push(t->root.path() / "m2");
  EXPECT_EQ(t->invoke("move_models", {{"toDefault", false}}).value()["code"], "err.folder.busy");
  // Turned off again so that the next refusal can only come from the target's position.
  t->app.models().hooks.dictation_running = [] { return false; };

  // A target inside a folder that would move.
  t->shell.queue.push(local_models() / "speech" / "deeper");
  auto inside = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_FALSE(inside.ok);
  // The speech folder would have to move into its own subfolder, which no rename or copy can do.
  EXPECT_EQ(inside.value()["code"], "err.folder.inside");
  expect_models_in(local_models(), search_folder());
  EXPECT_EQ(load_settings(t->app).models_folder, std::nullopt);
}

TEST_F(FoldersTest, AMoveThatFailsPartWayPutsBackWhatItMoved) {
  place_models();
  // The ocr folder cannot land: a file is in its place, after gemma and speech have moved.
  const fs::path target = t->root.path() / "m";
  zq::test::write_bytes(target / "ocr", "in the way");
  t->shell.queue.push(target);
  auto r = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value()["code"], "err.folder.move");
  // Every model is where the setting says: still the default places.
  EXPECT_EQ(load_settings(t->app).models_folder, std::nullopt);
  // This covers the kinds that were moved and put back as well as those whose turn never came.
  expect_models_in(local_models(), search_folder());
  EXPECT_FALSE(fs::exists(target / "gemma-3-4b-it"));
  EXPECT_FALSE(fs::exists(target / "speech"));
  // The rollback removes only what the move brought, so the file that was in the way keeps its
  // content.
  EXPECT_EQ(zq::test::read_bytes(target / "ocr"), "in the way");
}

TEST_F(FoldersTest, ASharedHubCacheStaysWhereItIs) {
  place_models();
  const fs::path hub = t->root.path() / "hub";
  // "shared" differs from the "rev" that place_models writes, so the two caches cannot be
  // confused.
  zq::test::write_bytes(hub / cache() / "refs/main", "shared");
  ::setenv("HF_HOME", hub.c_str(), 1);
  const fs::path target = t->root.path() / "m";
  t->shell.queue.push(target);
  ASSERT_TRUE(t->invoke("move_models", {{"toDefault", false}}).ok);
  EXPECT_EQ(zq::test::read_bytes(hub / cache() / "refs/main"), "shared");
  // With HF_HOME set the search model is left out of the move altogether, even the copy in the
  // default folder, while the other kinds still go.
  EXPECT_FALSE(fs::exists(target / "search"));
  EXPECT_EQ(zq::test::read_bytes(target / "ocr/eng.traineddata"), "ocr");
}

TEST_F(FoldersTest, MovesToAnotherFileSystem) {
  struct stat a{}, b{};
  ASSERT_EQ(::stat(t->root.path().c_str(), &a), 0);
  // A rename cannot cross devices, so different st_dev values force the move to copy and then
  // delete. On a machine without such a second place there is nothing to test.
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";
  zq::test::TempDir other("/dev/shm");
  place_models();
  t->shell.queue.push(other / "models");
  auto r = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_TRUE(r.ok) << r.json;
  expect_models_in(other / "models", other / "models/search");
  EXPECT_FALSE(fs::exists(local_models() / "gemma-3-4b-it"));
}

}  // namespace
}  // namespace zarni
