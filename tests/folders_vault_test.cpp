// move_vault through the real dispatcher with a real vault (history repository included), its
// index job, and dialogs answered in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "../libs/zq-models/tests/support/files.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "support/test_app.h"

namespace zarni {
namespace {
namespace fs = std::filesystem;
using zq::Json;

// Moves an open vault and checks that the App ends up with exactly one whole vault, with the open
// root, the saved setting and the search index agreeing on where it is. The fixture opens a vault,
// adds a note and a link, and commits them; move_to queues the dialog's answer and invokes the
// command. This helper compares device numbers to tell whether a move must copy instead of rename.
// It is false when either path cannot be read, so the tests that need two file systems are skipped
// then.
bool other_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

class VaultMoveTest : public ::testing::Test {
 protected:
  std::unique_ptr<test::TestApp> t;
  fs::path vault;

  void SetUp() override {
    for (const char* n : {"ZARNI_GEMMA", "ZARNI_SPEECH", "ZARNI_OCR", "ZARNI_VOICE", "HF_HOME", "ZARNI_MODELS"})
      ::unsetenv(n);
    t = std::make_unique<test::TestApp>();
    vault = t->root.path() / "Notes";
    auto opened = switch_vault(t->app, vault);
    // A fatal failure in SetUp keeps the test body from running on an App without a vault.
    ASSERT_TRUE(opened) << opened.error().code();
    zq::test::write_bytes(vault / "02-notes/idea.md", "---\ntags: []\n---\n\nAn idea.\n");
    // The link's target is relative to the link's own folder, so it still resolves after the vault
    // has moved.
    fs::create_symlink("02-notes/idea.md", vault / "shortcut.md");
    commit_pending_edits(t->app);
  }
  void TearDown() override { t.reset(); }

  // Tells what the App has open, which may differ from the saved setting; tests check both. Empty
  // while no vault is open.
  std::optional<fs::path> open_root() {
    auto v = t->app.app_state().vault();
    if (!v) return std::nullopt;
    return v->root();
  }
  test::Reply move_to(const fs::path& target) {
    // The answer must be queued before the call, or the dialog counts as cancelled.
    t->shell.queue.push(target);
    return t->invoke("move_vault");
  }
};

TEST_F(VaultMoveTest, MovesWholeToAnEmptyFolderOnAnotherFileSystem) {
  if (!other_file_system(t->root.path(), "/dev/shm")) GTEST_SKIP() << "no second file system";
  zq::test::TempDir other("/dev/shm");
  const fs::path target = other / "Moved";
  // An existing target is accepted as long as it is empty.
  fs::create_directory(target);
  std::vector<fs::path> before;
  // Relative paths, so that the same list can be looked up under the target. It includes the
  // history repository.
  for (auto& e : fs::recursive_directory_iterator(vault)) before.push_back(fs::relative(e.path(), vault));

  auto r = move_to(target);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value(), (Json{{"path", zq::path_text(target)}, {"name", "Moved"}}));
  // symlink_status looks at a link itself; a plain exists would follow it and test its target
  // instead.
  for (const auto& rel : before) EXPECT_TRUE(fs::exists(fs::symlink_status(target / rel))) << rel;
  EXPECT_TRUE(fs::is_regular_file(target / ".git/HEAD"));
  EXPECT_TRUE(fs::is_symlink(target / "shortcut.md"));
  EXPECT_FALSE(fs::exists(vault)) << "the old folder is removed once the copy is checked";
  EXPECT_EQ(open_root(), target);
  EXPECT_EQ(load_settings(t->app).vault, target);
  {
    // The job is guarded by the search lock, which the braces release before the next command
    // runs.
    std::lock_guard l(t->app.search().lock);
    EXPECT_TRUE(t->app.search().job) << "the index is open for the new place";
  }
  auto tree = t->invoke("list_tree");
  ASSERT_TRUE(tree.ok) << tree.json;
  EXPECT_NE(tree.json.find("idea"), std::string::npos);
}

TEST_F(VaultMoveTest, NoFileMovesWhileTheClosedVaultsIndexIsStillHeld) {
  // A search that still runs on the old vault's index holds its job.
  auto held = current_index_job(t->app);
  ASSERT_TRUE(held);
  const fs::path target = t->root.path() / "Moved";
  // The move blocks as long as the job is held, so it needs a thread of its own while this one
  // looks at the state in between.
  auto moving = std::async(std::launch::async, [&] { return move_to(target); });
  // Wait until the move has closed the vault: from then on it waits for the index to be let go.
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       open_root() && std::chrono::steady_clock::now() < limit;)
    std::this_thread::yield();
  // The wait above ends when the vault closes or after 60 seconds; this tells the two apart.
  ASSERT_FALSE(open_root());
  EXPECT_FALSE(fs::exists(target)) << "nothing moves while the index job is held";
  EXPECT_TRUE(fs::exists(vault / "02-notes/idea.md"));
  // Has to come before moving.get(), or the move and the test would wait for each other.
  held->reset();
  auto r = moving.get();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(zq::test::read_bytes(target / "02-notes/idea.md"), "---\ntags: []\n---\n\nAn idea.\n");
  EXPECT_EQ(open_root(), target);
}

TEST_F(VaultMoveTest, RenamesWithinOneFileSystemIntoAFolderThatDoesNotExistYet) {
  // Neither "new" nor "place" exists, so the missing parent has to be created too.
  const fs::path target = t->root.path() / "new/place";
  auto r = move_to(target);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(zq::test::read_bytes(target / "02-notes/idea.md"), "---\ntags: []\n---\n\nAn idea.\n");
  EXPECT_FALSE(fs::exists(vault));
  EXPECT_EQ(open_root(), target);
}

TEST_F(VaultMoveTest, RefusalsLeaveTheVaultOpenWhereItIs) {
  zq::test::write_bytes(t->root.path() / "busy-folder/other.md", "x");
  struct Case {
    const char* what;
    fs::path target;
    std::function<void()> arrange;
    std::string code;
  };
  // The order matters, because the hooks stay set from one case to the next. The recording case
  // first turns the scan off, so its refusal comes from the recording alone. The folder holding
  // the vault is also not empty, yet the code expected is err.folder.inside, so that check goes
  // before the one for emptiness.
  std::vector<Case> cases = {
      {"a folder that is not empty", t->root.path() / "busy-folder", nullptr, "err.folder.move"},
      {"inside the vault", vault / "02-notes/sub", nullptr, "err.folder.inside"},
      {"the folder holding the vault", t->root.path(), nullptr, "err.folder.inside"},
      {"a running scan", t->root.path() / "free1", [&] { t->app.models().hooks.scan_busy = [] { return true; }; },
       "err.folder.busy"},
      {"a live recording", t->root.path() / "free2",
       [&] {
         t->app.models().hooks.scan_busy = [] { return false; };
         t->app.models().hooks.recording_live = [] { return true; };
       },
       "err.folder.busy"},
  };
  for (const auto& c : cases) {
    if (c.arrange) c.arrange();
    auto r = move_to(c.target);
    ASSERT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.value()["code"], c.code) << c.what;
    // A refusal must leave the vault open, and the next case starts from that state.
    EXPECT_EQ(open_root(), vault) << c.what;
  }
  EXPECT_EQ(zq::test::read_bytes(t->root.path() / "busy-folder/other.md"), "x");
  EXPECT_EQ(load_settings(t->app).vault, vault);
  EXPECT_TRUE(fs::exists(vault / "02-notes/idea.md"));
}

TEST_F(VaultMoveTest, NothingToDo) {
  EXPECT_EQ(move_to(vault / "." / "").json, "null") << "the vault's own folder";
  EXPECT_EQ(t->invoke("move_vault").json, "null") << "a cancelled dialog";
  EXPECT_EQ(open_root(), vault);
  close_vault(t->app);
  // With no vault open the command fails even though a valid folder is queued.
  auto none = move_to(t->root.path() / "x");
  EXPECT_EQ(none.value()["code"], "err.vault.none");
}

TEST_F(VaultMoveTest, AFailedCopyReopensTheOldVaultAndCleansTheTarget) {
  // Within one file system a rename would take the pipe along unread and succeed; only a copy can
  // fail on it.
  if (!other_file_system(t->root.path(), "/dev/shm")) GTEST_SKIP() << "no second file system";
  zq::test::TempDir other("/dev/shm");
  // A named pipe cannot be copied, so the copy fails after the notes arrived.
  ASSERT_EQ(::mkfifo((vault / "zz-pipe").c_str(), 0600), 0);
  auto r = move_to(other / "Moved");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value()["code"], "err.folder.move");
  EXPECT_EQ(open_root(), vault);
  EXPECT_EQ(load_settings(t->app).vault, vault);
  EXPECT_TRUE(fs::exists(vault / "02-notes/idea.md"));
  EXPECT_TRUE(fs::exists(vault / ".git/HEAD"));
  EXPECT_FALSE(fs::exists(other / "Moved")) << "the partial copy is removed";
  std::lock_guard l(t->app.search().lock);
  // Reopening the old vault includes its index, otherwise search would stay dead after a failed
  // move.
  EXPECT_TRUE(t->app.search().job);
}

TEST_F(VaultMoveTest, TheModelsAndTheNotesStayApart) {
  // A models folder inside the vault shows in folders_info, and a models move into the vault is refused.
  ASSERT_TRUE(save_models_folder(t->app, vault / "models"));
  auto info = t->invoke("folders_info").value();
  EXPECT_EQ(info["vault"], zq::path_text(vault));
  EXPECT_EQ(info["models_in_notes"], true);
  // Clearing the choice returns to the default folder, which lies outside the vault.
  ASSERT_TRUE(save_models_folder(t->app, std::nullopt));
  EXPECT_EQ(t->invoke("folders_info").value()["models_in_notes"], false);

  t->shell.queue.push(vault / "02-notes" / "models");
  auto into_vault = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_FALSE(into_vault.ok);
  EXPECT_EQ(into_vault.value()["code"], "err.folder.models_in_notes");

  // The vault cannot move into the models folder.
  const fs::path models = t->app.folders.local_data / "models";
  // The same rule from the other side, with the same code: neither folder may end up inside the
  // other.
  auto r = move_to(models / "vault");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value()["code"], "err.folder.models_in_notes");
  EXPECT_EQ(open_root(), vault);
}

TEST_F(VaultMoveTest, ADictationDoesNotHoldTheMoveBack) {
  // The same hook makes move_models answer err.folder.busy, but a vault move goes ahead in spite
  // of it.
  t->app.models().hooks.dictation_running = [] { return true; };
  auto r = move_to(t->root.path() / "Elsewhere");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(open_root(), t->root.path() / "Elsewhere");
}

}  // namespace
}  // namespace zarni
