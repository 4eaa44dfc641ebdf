// Tree copies, checks, moves and removals on real folders: renames, copies across file systems,
// read-only entries, links kept as links, failures part-way and targets inside the source.
#include "zq/base/tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.h"

namespace zq {
namespace {
namespace fs = std::filesystem;

// Each test builds a small source tree with fill inside its own temporary folder, runs one tree
// operation, then calls expect_filled on whichever folder must hold the whole tree: the target
// after a success, the source after a failure or refusal.
class TreeMoveTest : public ::testing::Test {
 protected:
  test::TempDir here;
  void fill(const fs::path& root) {
    test::write_bytes(root / "02-notes/a.md", "alpha");
    test::write_bytes(root / ".git/objects/ab/cdef", "blob");
    // Set after the bytes are written, since the file has no write permission from here on.
    fs::permissions(root / ".git/objects/ab/cdef", fs::perms::owner_read | fs::perms::group_read);
    test::write_bytes(root / "empty.md", "");
    fs::create_directories(root / "attachments/empty-folder");
    fs::create_symlink("02-notes/a.md", root / "link.md");
    // The target does not exist, so code that follows the link instead of copying it would fail or
    // lose the entry.
    fs::create_symlink("/nonexistent/target", root / "dangling");
  }
  void expect_filled(const fs::path& root) {
    EXPECT_EQ(test::read_bytes(root / "02-notes/a.md"), "alpha");
    EXPECT_EQ(test::read_bytes(root / ".git/objects/ab/cdef"), "blob");
    EXPECT_TRUE(fs::exists(root / "empty.md"));
    EXPECT_TRUE(fs::is_directory(root / "attachments/empty-folder"));
    // A failed ASSERT leaves only this helper, not the calling test; it also keeps read_symlink
    // from throwing on something that is no link.
    ASSERT_TRUE(fs::is_symlink(root / "link.md"));
    EXPECT_EQ(fs::read_symlink(root / "link.md"), fs::path("02-notes/a.md"));
    ASSERT_TRUE(fs::is_symlink(root / "dangling"));
    EXPECT_EQ(fs::read_symlink(root / "dangling"), fs::path("/nonexistent/target"));
  }
};

TEST_F(TreeMoveTest, RenamesWithinOneFileSystem) {
  fill(here / "v");
  // The target exists but is empty, and the move must still be a plain rename.
  fs::create_directory(here / "empty-target");
  auto r = relocate_tree(here / "v", here / "empty-target");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Relocated::Renamed);
  expect_filled(here / "empty-target");
  EXPECT_FALSE(fs::exists(here / "v"));
  // A missing source is a success with its own value, not an error.
  EXPECT_EQ(*relocate_tree(here / "gone", here / "x"), Relocated::Nothing);
}

TEST_F(TreeMoveTest, CopiesAcrossFileSystemsVerifiesAndRemovesTheSource) {
  struct stat a{}, b{};
  ASSERT_EQ(::stat(here.path().c_str(), &a), 0);
  // Equal device numbers mean a rename would do, so the copying path would go untested.
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";
  test::TempDir other("/dev/shm");
  fill(here / "v");
  ASSERT_TRUE(move_tree(here / "v", other / "moved"));
  expect_filled(other / "moved");
  EXPECT_FALSE(fs::exists(here / "v")) << "read-only files do not keep the source";
}

TEST_F(TreeMoveTest, ACopyNeverTrustsASizeAlone) {
  fill(here / "v");
  // A target that already holds a file of the same size but other bytes, and one that matches.
  test::write_bytes(here / "t/02-notes/a.md", "ALPHA");
  test::write_bytes(here / "t/empty.md", "");
  ASSERT_TRUE(copy_tree(here / "v", here / "t"));
  EXPECT_EQ(test::read_bytes(here / "t/02-notes/a.md"), "alpha");
  ASSERT_TRUE(verify_tree(here / "v", here / "t"));
  // Still five bytes, so only comparing contents can tell "alphA" from "alpha".
  test::write_bytes(here / "t/02-notes/a.md", "alphA");
  EXPECT_FALSE(verify_tree(here / "v", here / "t"));
}

TEST_F(TreeMoveTest, AFailedCopyLeavesTheSourceWhole) {
  fill(here / "v");
  // A folder where a note should land makes the copy fail part-way.
  fs::create_directories(here / "t/02-notes/a.md/in-the-way");
  auto r = move_tree(here / "v", here / "t");
  ASSERT_FALSE(r);
  // The error must name the entry that stopped the copy.
  EXPECT_NE(r.error().find("a.md"), std::string::npos) << r.error();
  expect_filled(here / "v");
}

TEST_F(TreeMoveTest, ATargetInsideTheSourceIsRefused) {
  fill(here / "v");
  auto r = move_tree(here / "v", here / "v/inner");
  EXPECT_FALSE(r);
  expect_filled(here / "v");
  // The refusal has to come before anything is created, or the source would gain a folder.
  EXPECT_FALSE(fs::exists(here / "v/inner"));
}

TEST_F(TreeMoveTest, EmptyDirectories) {
  // A missing path counts as empty, and so does the regular file below, although it holds a byte.
  EXPECT_TRUE(is_empty_dir(here / "nothing"));
  test::write_bytes(here / "file", "x");
  EXPECT_TRUE(is_empty_dir(here / "file"));
  fs::create_directory(here / "d");
  EXPECT_TRUE(is_empty_dir(here / "d"));
  // An entry counts even when its name is hidden and its size is zero.
  test::write_bytes(here / "d/.hidden", "");
  EXPECT_FALSE(is_empty_dir(here / "d"));
}

}  // namespace
}  // namespace zq
