// The note history in the vault's real repository: commits, versions across renames, reading
// and restoring a version, the exclude file, and recovery from a commit that was cut off.
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <random>
#include <thread>

#include "vault_fixture.h"

using namespace vault_test;
namespace fs = std::filesystem;

TEST_F(VaultTest, CommitsAreNeverEmpty) {
  // A path without any commit gives an empty list and not an error, even before the repository has
  // its first commit.
  EXPECT_EQ(*v().note_history("02-notes/a.md"), std::vector<zq::HistoryEntry>{});
  // The vault's own folders are there already, but git records files only, so there is nothing to
  // commit.
  EXPECT_FALSE(*v().commit("Edit notes"));  // nothing in the vault yet
  spit(file("02-notes/a.md"), "a");
  EXPECT_TRUE(*v().commit("Edit notes"));
  EXPECT_FALSE(*v().commit("Edit notes"));
  fs::remove(file("02-notes/a.md"));
  EXPECT_TRUE(*v().commit("Edit notes"));  // removing the last file is a change
  // Four of the calls above ran on a vault that had, or lacked, a change; only the two that
  // returned true left a commit.
  EXPECT_EQ(log(), (std::vector<std::string>{"Edit notes", "Edit notes"}));
}

TEST_F(VaultTest, CommitAuthorAndParent) {
  spit(file("02-notes/a.md"), "a");
  ASSERT_TRUE(*v().commit("First"));
  spit(file("02-notes/a.md"), "b");
  ASSERT_TRUE(*v().commit("Second"));
  git_repository* repo = nullptr;
  // The direct libgit2 calls work because the vault opened in SetUp has already initialised the
  // library.
  ASSERT_EQ(git_repository_open(&repo, root.c_str()), 0);
  git_oid head;
  ASSERT_EQ(git_reference_name_to_id(&head, repo, "HEAD"), 0);
  git_commit* c = nullptr;
  ASSERT_EQ(git_commit_lookup(&c, repo, &head), 0);
  EXPECT_STREQ(git_commit_author(c)->name, "Zarni");
  EXPECT_STREQ(git_commit_committer(c)->name, "Zarni");
  EXPECT_STREQ(git_commit_message(c), "Second");
  // The second commit has the first as its single parent; a count of 0 would mean a history that
  // starts over each time.
  EXPECT_EQ(git_commit_parentcount(c), 1u);
  git_commit_free(c);
  git_repository_free(repo);
}

TEST_F(VaultTest, HistoryFollowsARename) {
  // Git recognises a rename by how alike two files are, so the body is long enough to outweigh
  // small differences in the front matter.
  spit(file("02-notes/a.md"), "---\ntitle: a\n---\n\nfirst body of the note, long enough to stay similar");
  ASSERT_TRUE(*v().commit("Edit 02-notes/a.md"));
  ASSERT_TRUE(v().save_note("02-notes/a.md", "second body of the note, long enough to stay similar", {}));
  ASSERT_TRUE(*v().commit("Edit 02-notes/a.md"));
  // This commit touches another note, so it must not appear in the history: four edits and renames
  // are made, three are listed.
  spit(file("02-notes/other.md"), "unrelated");
  ASSERT_TRUE(*v().commit("Edit notes"));
  auto renamed = v().rename_note("02-notes/a.md", "b");
  ASSERT_TRUE(renamed);
  auto h = v().note_history("02-notes/b.md");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0].path, "02-notes/b.md");
  // Each entry carries the path the note had at that commit. A version has to be read with that
  // path: the new name does not exist in the old commit, which is the error checked below.
  EXPECT_EQ((*h)[1].path, "02-notes/a.md");
  EXPECT_EQ((*h)[2].path, "02-notes/a.md");
  EXPECT_EQ((*h)[0].id.size(), 40u);
  // Commits made within one second have equal times, so only "not older" can be asked for.
  EXPECT_GE((*h)[0].time, (*h)[2].time);
  EXPECT_EQ(*v().version_body((*h)[2].id, "02-notes/a.md"), "first body of the note, long enough to stay similar");
  EXPECT_EQ(v().version_body((*h)[2].id, "02-notes/b.md").error(), zq::err("err.history.version"));
  zq::Json j = (*h)[0];
  EXPECT_EQ(zq::compact(j), R"({"id":")" + (*h)[0].id + R"(","time":)" + std::to_string((*h)[0].time) +
                                R"(,"path":"02-notes/b.md"})");
}

TEST_F(VaultTest, ANoteBornAgainAtAnOldPathListsBothLives) {
  spit(file("02-notes/x.md"), "life one");
  ASSERT_TRUE(*v().commit("Edit notes"));
  fs::remove(file("02-notes/x.md"));
  ASSERT_TRUE(*v().commit("Edit notes"));
  spit(file("02-notes/x.md"), "life two");
  ASSERT_TRUE(*v().commit("Edit notes"));
  // The removal in between is not listed, since it holds no version to read, and it does not end
  // the search for older ones. The backslash form of the path finds the same note.
  EXPECT_EQ(v().note_history("02-notes\\x.md")->size(), 2u);
}

TEST_F(VaultTest, VersionIdsThatNameNothing) {
  spit(file("02-notes/a.md"), "a");
  ASSERT_TRUE(*v().commit("Edit notes"));
  std::string id = v().note_history("02-notes/a.md")->front().id;
  EXPECT_EQ(*v().version_text(id, "02-notes/a.md"), "a");
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*v().version_text(upper, "02-notes/a.md"), "a");
  // In turn: a shortened id, one digit too many, a character that is not hexadecimal, and a
  // well-formed id that no commit has. Abbreviated ids are not looked up, unlike on git's command
  // line.
  for (std::string bad : {id.substr(0, 7), id + "0", "z" + id.substr(1), std::string(40, '0')})
    EXPECT_EQ(v().version_text(bad, "02-notes/a.md").error(), zq::err("err.history.version")) << bad;
  // The path exists in that commit but is a folder, so there is no text to return.
  EXPECT_EQ(v().version_text(id, "02-notes").error(), zq::err("err.history.version"));
  EXPECT_EQ(v().version_text(id, "02-notes/none.md").error(), zq::err("err.history.version"));
}

TEST_F(VaultTest, RestoreBringsBackBodyAndTagsOnly) {
  auto n = v().create_note("", "R");
  ASSERT_TRUE(v().save_note(n->path, "old body", {"old"}));
  ASSERT_TRUE(*v().commit("Edit " + n->path));
  std::string old_id = v().note_history(n->path)->front().id;
  // The alignment changes after the old version was committed, so it shows whether a restore takes
  // the front matter from the old version or from the note as it is now.
  ASSERT_TRUE(v().set_note_align(n->path, zq::Align::Justify));
  ASSERT_TRUE(v().save_note(n->path, "new body", {"new"}));
  auto restored = v().restore_note(n->path, old_id, n->path);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->body, "old body");
  EXPECT_EQ(restored->tags, std::vector<std::string>{"old"});
  EXPECT_EQ(restored->align, zq::Align::Justify);  // the current front matter stays
  EXPECT_EQ(restored->created, n->created);
  auto messages = log();
  EXPECT_EQ(messages[0], "Restore " + n->path);
  EXPECT_EQ(messages[1], "Edit " + n->path);
  // Restoring the version that equals the note now: no write and no "Restore" commit.
  std::string now_id = v().note_history(n->path)->front().id;
  auto count = log().size();
  // The whole file is compared, so even a write that changed only a time in the front matter would
  // be noticed.
  auto bytes = slurp(file(n->path));
  ASSERT_TRUE(v().restore_note(n->path, now_id, n->path));
  EXPECT_EQ(log().size(), count);
  EXPECT_EQ(slurp(file(n->path)), bytes);
}

TEST_F(VaultTest, RestoreIntoAMissingNote) {
  // Creating a note commits it, so there is a version to ask for without a further commit.
  auto n = v().create_note("", "Lost");
  std::string id = v().note_history(n->path)->front().id;
  fs::remove(file(n->path));
  // The version exists, but a restore needs the note itself to be on disk; it does not make the
  // file anew.
  auto r = v().restore_note(n->path, id, n->path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.note.not_found");
  EXPECT_EQ(log().front(), "Edit " + n->path);  // the pending removal was recorded first
}

TEST_F(VaultTest, ExcludeFile) {
  fs::path exclude = file(".git/info/exclude");
  // The folder is removed as well, so the call has to make both the folder and the file.
  fs::remove_all(file(".git/info"));
  const std::string pattern = "attachments/recordings/*/sound.*";
  ASSERT_TRUE(v().exclude_from_history(pattern));
  EXPECT_EQ(slurp(exclude), pattern + "\n");
  ASSERT_TRUE(v().exclude_from_history(pattern));
  EXPECT_EQ(slurp(exclude), pattern + "\n");
  // The pattern is found despite the spaces around it and the CRLF, and the file stays byte for
  // byte as the user wrote it.
  spit(exclude, "# mine\n  " + pattern + "  \r\nlast");
  ASSERT_TRUE(v().exclude_from_history(pattern));
  EXPECT_EQ(slurp(exclude), "# mine\n  " + pattern + "  \r\nlast");
  // The last line has no line end, so one is added first; otherwise the result would be the single
  // pattern "last*.wav".
  ASSERT_TRUE(v().exclude_from_history("*.wav"));
  EXPECT_EQ(slurp(exclude), "# mine\n  " + pattern + "  \r\nlast\n*.wav\n");
  // Excluded files are not committed.
  spit(exclude, pattern + "\n");
  spit(file("attachments/recordings/r1/sound.m4a"), "sound");
  spit(file("attachments/kept.wav"), "v1");
  ASSERT_TRUE(v().exclude_from_history("attachments/kept.wav") && v().exclude_from_history("x"));
  // Both new files match a pattern, so the commit sees no change.
  EXPECT_FALSE(*v().commit("Edit notes"));
}

TEST_F(VaultTest, ATrackedFileStaysRecordedAfterItsPatternIsAdded) {
  spit(file("attachments/a.wav"), "v1");
  ASSERT_TRUE(*v().commit("Edit notes"));
  // Git's exclude patterns apply only to files it does not track yet, so the recording committed
  // above is still followed.
  ASSERT_TRUE(v().exclude_from_history("*.wav"));
  spit(file("attachments/a.wav"), "v2 longer");
  EXPECT_TRUE(*v().commit("Edit notes"));
  EXPECT_EQ(*v().version_text(v().note_history("attachments/a.wav")->front().id, "attachments/a.wav"), "v2 longer");
}

TEST_F(VaultTest, ACommitCutOffByAKillDoesNotBlockTheNextOne) {
  spit(file("02-notes/a.md"), "a");
  ASSERT_TRUE(*v().commit("Edit notes"));
  // What a process killed inside a commit leaves: the marker says busy, libgit2's locks remain.
  spit(file(".git/zarni.lock"), "busy");
  spit(file(".git/index.lock"), "partial");
  std::string branch = "master";
  {
    // HEAD holds a line such as "ref: refs/heads/main", and the text between the last slash and
    // the line end is the branch. It is read because the default name can differ between setups.
    std::string head = slurp(file(".git/HEAD"));
    auto at = head.rfind('/');
    branch = head.substr(at + 1, head.find('\n') - at - 1);
  }
  spit(file(".git/refs/heads/" + branch + ".lock"), "partial");
  spit(file("02-notes/a.md"), "b");
  // The busy marker is what tells leftover locks from live ones: with it in place the commit
  // clears both locks and goes through.
  auto c = v().commit("Edit notes");
  ASSERT_TRUE(c) << c.error().param("reason");
  EXPECT_TRUE(*c);
  // A lock held by a live writer of another program is left alone: the commit fails instead.
  spit(file(".git/index.lock"), "someone else");
  spit(file("02-notes/a.md"), "c");
  auto blocked = v().commit("Edit notes");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), "err.history.failed");
  EXPECT_TRUE(fs::exists(file(".git/index.lock")));
}

TEST_F(VaultTest, ACommitOutlastsFilesChangingUnderIt) {
  // Another host on the same vault renames and rewrites notes while this one commits: files
  // vanish or change size between the commit's listing and its reading of them.
  constexpr int FILES = 24;
  for (int i = 0; i < FILES; ++i) spit(file("02-notes/n" + std::to_string(i) + ".md"), "start");
  ASSERT_TRUE(*v().commit("Edit notes"));
  // The other host makes a few changes while each commit runs; the commits wait for them.
  std::mutex lock;
  // One condition variable serves both directions: the other thread waits for a budget and this
  // one waits for it to be used up. That is why every wake is a notify_all.
  std::condition_variable wake;
  int budget = 0;
  bool stop = false;
  long changes = 0;
  std::thread other([&] {
    std::mt19937 rng(7);
    // Remembers which of its two names each file has now, so renames go back and forth and
    // rewrites hit the name in use.
    std::vector<bool> renamed(FILES, false);
    std::string filler(16 * 1024, 'x');
    for (;;) {
      {
        std::unique_lock g(lock);
        wake.wait(g, [&] { return budget > 0 || stop; });
        if (stop) return;
      }
      int i = static_cast<int>(rng() % FILES);
      std::string a = file("02-notes/n" + std::to_string(i) + ".md"), b = file("02-notes/m" + std::to_string(i) + ".md");
      if (rng() % 2) {
        ::rename(renamed[i] ? b.c_str() : a.c_str(), renamed[i] ? a.c_str() : b.c_str());
        renamed[i] = !renamed[i];
      } else {
        (void)zq::write_file_atomic(renamed[i] ? b : a, filler.substr(rng() % filler.size()));
      }
      // The lock is taken only for the counters. The file work above runs without it, so that it
      // can overlap with the commit.
      std::lock_guard g(lock);
      --budget;
      ++changes;
      wake.notify_all();
    }
  });
  int failures = 0;
  std::string last_failure;
  for (int round = 0; round < 200; ++round) {
    {
      std::lock_guard g(lock);
      budget = 3;
    }
    wake.notify_all();
    // The commit runs without the lock held; otherwise the other thread could not take its budget
    // and nothing would change during the commit.
    auto c = v().commit("Edit notes");
    if (!c) {
      // Failures are counted and not asserted here, because a fatal assertion would return while
      // the thread is still joinable, and destroying it would end the whole program.
      ++failures;
      last_failure = *c.error().param("reason");
    }
    std::unique_lock g(lock);
    // Waiting for the budget to reach 0 gives each round exactly three changes, so 200 rounds make
    // the 600 checked at the end.
    wake.wait(g, [&] { return budget == 0; });
  }
  {
    std::lock_guard g(lock);
    stop = true;
  }
  wake.notify_all();
  other.join();
  EXPECT_EQ(failures, 0) << last_failure;
  EXPECT_EQ(changes, 600);
  // What the other host left is recorded whole by the next commit.
  ASSERT_TRUE(v().commit("Edit notes"));
  // Finding nothing more to record shows that the commit before it took in everything.
  EXPECT_FALSE(*v().commit("Edit notes"));
}

TEST(VaultHistoryConfig, TheUsersGitConfigurationIsNotRead) {
  // This test does not use the fixture, because it needs a folder around the vault to act as a
  // home; it removes that folder itself at the end.
  fs::path home = temp_folder("home");
  fs::path root = home / "vault";
  auto v = zq::Vault::open(root);  // initialises libgit2
  ASSERT_TRUE(v);
  for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
    git_buf buf = GIT_BUF_INIT;
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf), 0);
    // The buffer may hold a null pointer for an empty path, which must not reach the string
    // comparison.
    EXPECT_STREQ(buf.ptr ? buf.ptr : "", "") << level;
    git_buf_dispose(&buf);
  }
  // A user configuration that turns rename detection off would change the history listing.
  spit(home / ".gitconfig", "[diff]\n\trenames = false\n");
  spit(root / "02-notes/a.md", "---\ntitle: a\n---\n\na body long enough to be found as the same file after its rename");
  ASSERT_TRUE(*v->commit("one"));
  ASSERT_TRUE(v->rename_note("02-notes/a.md", "b"));
  auto h = v->note_history("02-notes/b.md");
  ASSERT_TRUE(h);
  // Two entries, the rename and the commit before it; without rename detection the older one under
  // "a.md" would be missing.
  EXPECT_EQ(h->size(), 2u);
  fs::remove_all(home);
}

TEST_F(VaultTest, CommitFindsEveryKindOfChange) {
  spit(file("02-notes/same.md"), "aaaa");
  spit(file("02-notes/thing"), "a file that becomes a folder");
  spit(file("03-projects/old/one.md"), "1");
  spit(file("03-projects/old/two.md"), "2");
  ASSERT_TRUE(*v().commit("Edit notes"));
  {
    // Rewritten in place, same size, same inode, within the same second.
    std::ofstream out(file("02-notes/same.md"), std::ios::binary | std::ios::in | std::ios::out);
    out << "bbbb";
  }
  // The file has to go before a folder of the same name can be made.
  fs::remove(file("02-notes/thing"));
  spit(file("02-notes/thing/inner.md"), "inner");
  fs::remove_all(file("03-projects/old"));
  spit(file("05-wiki/new/deeper/page.md"), "page");
  fs::create_symlink("../02-notes/same.md", file("05-wiki/link.md"));
  ASSERT_TRUE(*v().commit("Edit notes"));
  // If the in-place rewrite were missed, the newest entry for this note would be the first commit,
  // and the checks below would read the wrong tree.
  std::string head = v().note_history("02-notes/same.md")->front().id;
  EXPECT_EQ(*v().version_text(head, "02-notes/same.md"), "bbbb");
  EXPECT_EQ(*v().version_text(head, "02-notes/thing/inner.md"), "inner");
  EXPECT_EQ(*v().version_text(head, "05-wiki/new/deeper/page.md"), "page");
  // A link is recorded as its target text, so the version is the path it points to and not the
  // content of that note.
  EXPECT_EQ(*v().version_text(head, "05-wiki/link.md"), "../02-notes/same.md");
  EXPECT_FALSE(v().version_text(head, "03-projects/old/one.md"));
  EXPECT_FALSE(*v().commit("Edit notes"));
}
