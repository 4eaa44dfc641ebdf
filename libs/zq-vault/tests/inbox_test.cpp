// Capturing into a real vault (files and history) and finishing clips on its placeholder notes.
#include <git2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "zq/vault/inbox.h"
#include "zq/base/json.h"

namespace fs = std::filesystem;
using namespace zq;
using namespace zq::capture;

namespace {

// Runs captures against a real vault in a temp folder of its own, named after the process and the
// test so that parallel runs do not collide. A test first calls capture_note, which writes and
// commits a note, then may hand that note's path and address to finish_clip, which replaces the
// placeholder with page text. Results are checked in three places: the returned note, the file on
// disk and the message of the newest commit.
class CaptureVault : public ::testing::Test {
 protected:
  fs::path root;
  std::optional<Vault> vault;

  void SetUp() override {
    root = fs::temp_directory_path() /
           ("zarni-capture-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of a killed run could hold names such as "Plan for today.md", and the number added
    // to a taken name would then differ from the expected one.
    fs::remove_all(root);
    auto v = Vault::open(root);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
    // empty vault.
    ASSERT_TRUE(v) << v.error().code();
    vault = *v;
  }
  void TearDown() override { fs::remove_all(root); }

  std::string file(const std::string& rel) { return read_file(root / rel).value_or("<missing>"); }

  std::string head_message() {
    // libgit2 counts its initialisations, so this one and the shutdown below balance out and leave
    // the library up for other users in the process.
    git_libgit2_init();
    git_repository* repo = nullptr;
    std::string msg;
    if (git_repository_open(&repo, root.c_str()) == 0) {
      git_object* obj = nullptr;
      if (git_revparse_single(&obj, repo, "HEAD") == 0) {
        // The message belongs to the commit object, so it is copied into the string before that
        // object is freed.
        msg = git_commit_message(reinterpret_cast<git_commit*>(obj));
        git_object_free(obj);
      }
      git_repository_free(repo);
    }
    git_libgit2_shutdown();
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return msg;
  }
};

}  // namespace

TEST_F(CaptureVault, AddressBecomesPlaceholderNote) {
  auto note = capture_note(*vault, "\n\nhttps://a/b/\n\n");
  ASSERT_TRUE(note) << note.error().code();
  EXPECT_EQ(note->path, "00-inbox/a b.md");
  EXPECT_EQ(note->title, "a b");
  EXPECT_EQ(note->body, "<https://a/b/>\n");
  std::string text = file("00-inbox/a b.md");
  // The leading line break in the search text ties "source:" to the start of a line.
  EXPECT_NE(text.find("\nsource: https://a/b/\n"), std::string::npos) << text;
  EXPECT_NE(text.find("title: a b\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("---\n\n<https://a/b/>\n")) << text;
  EXPECT_EQ(head_message(), "Capture 00-inbox/a b.md");
}

TEST_F(CaptureVault, FreeTextTitlesBodiesAndUniqueNames) {
  auto first = capture_note(*vault, "## Plan for today\nBuy\nmilk");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "00-inbox/Plan for today.md");
  EXPECT_EQ(first->body, "\\## Plan for today\\\nBuy\\\nmilk\n");
  auto second = capture_note(*vault, "Plan for today");
  ASSERT_TRUE(second);
  // The name is already taken by the first note, so " 2" is added, and the title in the file
  // follows the file name.
  EXPECT_EQ(second->path, "00-inbox/Plan for today 2.md");
  EXPECT_NE(file(second->path).find("title: Plan for today 2\n"), std::string::npos);

  // Near misses of an address are kept as ordinary text: no source line, and no autolink at the
  // start of the body.
  for (const char* t : {"https://", "http://", "https:///x", "https://.x", "HTTPS://a", "https://a b"}) {
    auto n = capture_note(*vault, t);
    ASSERT_TRUE(n) << t;
    EXPECT_EQ(file(n->path).find("source:"), std::string::npos) << t;
    EXPECT_EQ(n->body.front() == '<', false) << t;
  }

  auto odd = capture_note(*vault, "???\nrest");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(std::regex_match(odd->title, std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d)"))) << odd->title;

  auto empty = capture_note(*vault, " \t\r\n\u3000 ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "err.capture.empty");
}

TEST_F(CaptureVault, FinishClipReplacesOnlyTheUntouchedPlaceholder) {
  auto note = capture_note(*vault, "https://x.example/post");
  ASSERT_TRUE(note);
  ClipPage page{"[Draft] Notes \\ 2", "First paragraph.\n\nSecond.  \n"};
  auto done = finish_clip(*vault, note->path, "https://x.example/post", page);
  ASSERT_TRUE(done) << done.error().code();
  // The outer result reports errors; the inner optional says whether the placeholder was replaced.
  ASSERT_TRUE(done->has_value());
  const Note& clipped = **done;
  EXPECT_EQ(clipped.path, "00-inbox/[Draft] Notes 2.md");
  EXPECT_EQ(clipped.body, "[ Draft  Notes   2](https://x.example/post)\n\nFirst paragraph.\n\nSecond.\n");
  EXPECT_FALSE(fs::exists(root / note->path));
  std::string text = file(clipped.path);
  EXPECT_NE(text.find("source: https://x.example/post\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(clipped.body));
  // The rename is committed last, so its message is the one at HEAD.
  EXPECT_EQ(head_message().rfind("Rename ", 0), 0u) << head_message();

  // Same title again: the second clip gets a unique name.
  auto again = capture_note(*vault, "https://x.example/post");
  ASSERT_TRUE(again);
  auto second = finish_clip(*vault, again->path, "https://x.example/post", page);
  ASSERT_TRUE(second && second->has_value());
  // The number goes after the whole title, so a title already ending in 2 gives "2 2" and not "3".
  EXPECT_EQ((*second)->path, "00-inbox/[Draft] Notes 2 2.md");
}

TEST_F(CaptureVault, FinishClipLeavesEditedOrMissingNotesAlone) {
  auto note = capture_note(*vault, "https://y.example/");
  ASSERT_TRUE(note);
  // The body still begins with the placeholder, yet the added line is enough to make the clip
  // leave it alone.
  ASSERT_TRUE(vault->save_note(note->path, "<https://y.example/>\nmy own words\n", {}));
  std::string before = file(note->path);
  auto edited = finish_clip(*vault, note->path, "https://y.example/", ClipPage{"Page", "text"});
  ASSERT_TRUE(edited);
  EXPECT_FALSE(edited->has_value());
  EXPECT_EQ(file(note->path), before);

  auto gone = finish_clip(*vault, "00-inbox/none.md", "https://y.example/", ClipPage{"Page", "text"});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(CaptureVault, FinishClipWithoutTitleKeepsTheNameAndLinksTheAddress) {
  auto note = capture_note(*vault, "https://z.example/a_(b)");
  ASSERT_TRUE(note);
  auto done = finish_clip(*vault, note->path, "https://z.example/a_(b)", ClipPage{"", "Words."});
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->path, note->path);
  EXPECT_EQ((*done)->body, "[https://z.example/a_(b)](https://z.example/a_\\(b\\))\n\nWords.\n");
  // With no title there is no rename, so the clip's own commit stays newest.
  EXPECT_EQ(head_message(), "Clip " + note->path);
}
