// Opening a vault, the path rule, note stems, free names and the tree, including links.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "vault_fixture.h"

using namespace vault_test;
using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(VaultOpen, CreatesExactlyTheLayoutAndIsRepeatable) {
  fs::path base = temp_folder("open");
  fs::path root = base / "deep" / "vault";
  ASSERT_TRUE(zq::Vault::open(root));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".git", "00-inbox", "01-daily", "02-notes", "03-projects", "04-sources",
                                             "05-wiki"}));
  auto snapshot = [&] {
    std::vector<std::pair<std::string, fs::file_time_type>> s;
    for (const auto& e : fs::recursive_directory_iterator(root)) s.emplace_back(e.path().string(), e.last_write_time());
    std::sort(s.begin(), s.end());
    return s;
  };
  auto before = snapshot();
  ASSERT_TRUE(zq::Vault::open(root));
  EXPECT_EQ(snapshot(), before);
  fs::remove_all(base);
}

TEST(VaultOpen, ATopFolderThatCannotBeMadeFails) {
  fs::path base = temp_folder("open");
  spit(base / "02-notes", "a file where a folder belongs");
  auto v = zq::Vault::open(base);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code(), "err.vault.create");
  EXPECT_EQ(*v.error().param("path"), base.string());
  fs::remove_all(base);
}

TEST_F(VaultTest, PathRule) {
  for (std::string bad : {""s, "/a.md"s, "\\a.md"s, "C:a.md"s, "c:\\a.md"s, "./a.md"s, "02-notes/../a.md"s, ".."s,
                          "//srv/x"s, "/"s, "."s,
                          // a NUL would cut the path short; controls and bidirectional marks hide what it says
                          "02-notes/base.md\0/other.md"s, "a\0b"s, "02-notes/a\nb.md"s, "02-notes/\x7f.md"s,
                          "02-notes/a\xC2\x85.md"s, "02-notes/\xE2\x80\xAE" "dm.txt"s, "02-notes/\xE2\x81\xA6x.md"s,
                          // the repository is no part of the notes
                          ".git"s, ".git/config"s, "02-notes/.GIT/x.md"s, "02-notes\\.Git"s}) {
    auto r = v().resolve(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), "err.vault.outside");
    EXPECT_EQ(*r.error().param("path"), bad);
  }
  for (std::string good : {"02-notes/a.md", "02-notes\\a.md", "02-notes/./a.md", "02-notes//a.md", "02-notes/a.md/"}) {
    auto r = v().resolve(good);
    ASSERT_TRUE(r) << good;
    EXPECT_EQ(*r, root / "02-notes" / "a.md") << good;
  }
}

TEST_F(VaultTest, ResolveNoteWantsAnExistingLowerCaseMdFile) {
  spit(file("02-notes/a.md"), "x");
  spit(file("02-notes/B.MD"), "x");
  fs::create_directories(file("02-notes/dir.md"));
  EXPECT_TRUE(v().resolve_note("02-notes\\a.md"));
  for (std::string p : {"02-notes/B.MD", "02-notes/dir.md", "02-notes/missing.md"}) {
    auto r = v().resolve_note(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "err.note.not_found") << p;
    EXPECT_EQ(*r.error().param("path"), p);
  }
}

TEST(VaultNames, NoteFileStem) {
  struct Case {
    std::string title, stem;
  } cases[] = {
      {"  Plan  for\tthe   week ", "Plan for the week"},
      {"a/b:c*d?e\"f<g>h|i\\j", "a b c d e f g h i j"},
      {"Ends with dots...", "Ends with dots"},
      {"x\xC2\x85y", "x y"},  // U+0085 is a C1 control
      {"a\xC2\x9F" "b", "a b"},
      {"Name . .", "Name"},  // dots and spaces at the end, in any mix
      // a leading dot would make a hidden file that neither the tree nor the index shows
      {".hidden", "hidden"},
      {". . x", "x"},
      {".git", "git"},
      {"..a..", "a"},
      {"a\0b"s, "a b"},
      {"a\xE2\x80\xAE" "b", "a b"},  // U+202E, the right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "x"},  // an isolate around the name
      // one name typed in two Unicode spellings gives one file: "বোন" with ো decomposed
      {"\xE0\xA6\xAC\xE0\xA7\x87\xE0\xA6\xBE\xE0\xA6\xA8", "\xE0\xA6\xAC\xE0\xA7\x8B\xE0\xA6\xA8"},
      {"Console", "Console"},
      {"COM10", "COM10"},
      {"CON x", "CON x"},
  };
  for (const auto& c : cases) {
    auto s = zq::note_file_stem(c.title);
    ASSERT_TRUE(s) << c.title;
    EXPECT_EQ(*s, c.stem);
  }
  for (std::string empty : {"", "   ", "...", "\x01\x02", "/\\:*?\"<>|", " . . ", "\n\r\t", "\xE2\x80\xAE"}) {
    auto s = zq::note_file_stem(empty);
    ASSERT_FALSE(s) << empty;
    EXPECT_EQ(s.error().code(), "err.note.title_empty");
  }
  // Device names of the Windows file system, alone or with an extension, in any letter case.
  for (std::string device : {"CON", "nul", "Aux", "prn.txt", "COM1", "lpt9", "CONIN$", "COM\xC2\xB9", "nul.tar.gz"}) {
    auto s = zq::note_file_stem(device);
    ASSERT_FALSE(s) << device;
    EXPECT_EQ(s.error(), zq::err("err.note.title_reserved", "name", device));
  }
  std::string bengali;
  for (int i = 0; i < 100; ++i) bengali += "\xE0\xA6\x95";  // ক
  EXPECT_EQ(*zq::note_file_stem(bengali), bengali.substr(0, 80 * 3));
  std::string cut = std::string(79, 'a') + " b";  // the cut leaves a trailing space, which goes
  EXPECT_EQ(*zq::note_file_stem(cut), std::string(79, 'a'));
}

TEST(VaultNames, NowStampHasTheOffsetWithAColon) {
  EXPECT_TRUE(std::regex_match(zq::now_stamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << zq::now_stamp();
}

TEST_F(VaultTest, UniqueNotePathCountsUpAndKnowsTheNoteItself) {
  EXPECT_EQ(*v().unique_note_path("02-notes", "Plan"), "02-notes/Plan.md");
  spit(file("02-notes/Plan.md"), "x");
  spit(file("02-notes/Plan 2.md"), "x");
  EXPECT_EQ(*v().unique_note_path("02-notes", "Plan"), "02-notes/Plan 3.md");
  EXPECT_EQ(*v().unique_note_path("02-notes", "Plan", file("02-notes/Plan.md")), "02-notes/Plan.md");
  auto bad = v().unique_note_path("", "Plan");
  ASSERT_FALSE(bad);
  EXPECT_EQ(*bad.error().param("path"), "/Plan.md");
}

TEST_F(VaultTest, TheSearchForAFreeNameIsBounded) {
  // Every candidate up to the bound is taken: the search gives up instead of running on.
  fs::create_directories(file("02-notes"));
  for (unsigned long n = 1; n <= zq::MAX_NAME_CANDIDATES; ++n) {
    std::string name = n == 1 ? "Plan.md" : "Plan " + std::to_string(n) + ".md";
    int fd = ::open(file("02-notes/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  auto full = v().unique_note_path("02-notes", "Plan");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), "err.note.write");
  EXPECT_EQ(*full.error().param("path"), "02-notes/Plan.md");
  EXPECT_NE(full.error().param("reason")->find("10000"), std::string::npos) << *full.error().param("reason");
  EXPECT_EQ(v().create_note("02-notes", "Plan").error().code(), "err.note.write");
  // The last candidate itself is still tried.
  fs::remove(file("02-notes/Plan 10000.md"));
  EXPECT_EQ(*v().unique_note_path("02-notes", "Plan"), "02-notes/Plan 10000.md");
}

TEST(VaultOpen, RemovesOnlyTheTempFilesAKilledWriteLeft) {
  fs::path root = temp_folder("temps");
  ASSERT_TRUE(zq::Vault::open(root));
  // What a write killed after its first bytes leaves, in a few places of the vault.
  const char* stale[] = {"02-notes/.zq-0123456789ab.tmp", "attachments/scans/x/.zq-fedcba987654.tmp",
                         ".zq-00000000000a.tmp", ".git/info/.zq-aaaaaaaaaaaa.tmp"};
  for (auto p : stale) spit(root / p, "half a note");
  // Names that only look like ours, and a folder of our name: not ours to remove.
  const char* kept[] = {"02-notes/.zq-0123456789AB.tmp", "02-notes/.zq-0123456789a.tmp",
                        "02-notes/x.zq-0123456789ab.tmp", "02-notes/.zq-0123456789ab.tmp.md",
                        "02-notes/.other.md.123.tmp", "02-notes/zq-0123456789ab.tmp"};
  for (auto p : kept) spit(root / p, "someone else's");
  fs::create_directories(root / "02-notes/.zq-111111111111.tmp");
  // Links are not followed: neither a folder outside the vault nor a file a link of our name
  // leads to is touched.
  fs::path outside = temp_folder("temps-outside");
  spit(outside / ".zq-333333333333.tmp", "outside the vault");
  fs::create_directory_symlink(outside, root / "04-sources/elsewhere");
  fs::create_symlink(outside / ".zq-333333333333.tmp", root / "02-notes/.zq-444444444444.tmp");
  // Killed before its first byte.
  spit(root / "03-projects/.zq-222222222222.tmp", "");
  // A write going on in another process or thread holds its temp file: it stays.
  auto live = zq::make_temp_file(root / "05-wiki");
  ASSERT_TRUE(live);
  ASSERT_TRUE(zq::finish_temp_file(*live, "being written"));

  ASSERT_TRUE(zq::Vault::open(root));
  for (auto p : stale) EXPECT_FALSE(fs::exists(root / p)) << p;
  for (auto p : kept) EXPECT_EQ(slurp(root / p), "someone else's") << p;
  EXPECT_TRUE(fs::is_directory(root / "02-notes/.zq-111111111111.tmp"));
  EXPECT_FALSE(fs::exists(root / "03-projects/.zq-222222222222.tmp"));
  EXPECT_EQ(slurp(live->path), "being written");
  ASSERT_EQ(::rename(live->path.c_str(), (root / "05-wiki/done.md").c_str()), 0);
  ::close(live->fd);
  EXPECT_EQ(slurp(root / "05-wiki/done.md"), "being written");
  EXPECT_EQ(slurp(outside / ".zq-333333333333.tmp"), "outside the vault");
  EXPECT_TRUE(fs::is_symlink(root / "02-notes/.zq-444444444444.tmp"));
  fs::remove_all(root);
  fs::remove_all(outside);
}

TEST_F(VaultTest, FreshTreeIsTheSixFolders) {
  fs::create_directories(file("attachments"));
  auto t = v().tree();
  ASSERT_TRUE(t);
  zq::Json j = *t;
  EXPECT_EQ(zq::compact(j),
            R"([{"name":"00-inbox","path":"00-inbox","kind":"folder","children":[]},)"
            R"({"name":"01-daily","path":"01-daily","kind":"folder","children":[]},)"
            R"({"name":"02-notes","path":"02-notes","kind":"folder","children":[]},)"
            R"({"name":"03-projects","path":"03-projects","kind":"folder","children":[]},)"
            R"({"name":"04-sources","path":"04-sources","kind":"folder","children":[]},)"
            R"({"name":"05-wiki","path":"05-wiki","kind":"folder","children":[]}])");
}

TEST_F(VaultTest, TreeOrderAndWhatItSkips) {
  for (auto p : {"02-notes/b.md", "02-notes/B.md", "02-notes/ab.md", "02-notes/a.md", "02-notes/.hidden.md",
                 "02-notes/CAPS.MD", "02-notes/pic.png", "02-notes/attachments/x.md", "02-notes/a/inner.md"})
    spit(file(p), "x");
  fs::create_directories(file("02-notes/Zed"));
  auto t = v().tree_of(file("02-notes"));
  ASSERT_TRUE(t);
  std::vector<std::string> seen;
  for (const auto& n : *t) seen.push_back(n.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"02-notes/Zed", "02-notes/a", "02-notes/attachments", "02-notes/B.md",
                                            "02-notes/a.md", "02-notes/ab.md", "02-notes/b.md"}));
  EXPECT_EQ((*t)[1].children.at(0).name, "inner");
  EXPECT_EQ((*t)[3].name, "B");
}

// The tree is read in a child process without the capabilities that let root read any folder
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so the folder's permissions bind it as they bind
// anyone else, root or not. The child writes what it found on a pipe.
TEST_F(VaultTest, UnreadableFolderFailsTheWholeTree) {
  fs::create_directories(file("02-notes/locked"));
  spit(file("02-notes/locked/inside.md"), "x");
  fs::permissions(file("02-notes/locked"), fs::perms::none);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    std::string said;
    if (::syscall(SYS_capget, &head, caps) != 0) {
      said = "capget failed";
    } else {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        caps[0].effective &= ~(1u << cap);
        caps[0].permitted &= ~(1u << cap);
      }
      if (::syscall(SYS_capset, &head, caps) != 0) {
        said = "capset failed";
      } else {
        auto t = v().tree();
        said = t ? std::string("read") : t.error().code() + "\n" + (t.error().param("path") ? *t.error().param("path") : "");
      }
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  fs::permissions(file("02-notes/locked"), fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(said, "err.note.read\n02-notes/locked");
}

TEST_F(VaultTest, LinksNeitherLoopTheTreeNorLeadOutOfTheVault) {
  spit(file("02-notes/a.md"), "x");
  spit(base / "outside" / "secret.md", "x");
  fs::create_directory_symlink(root, file("02-notes/loop"));            // the root itself
  fs::create_directory_symlink(file("02-notes"), file("02-notes/self"));  // its own folder
  fs::create_directory_symlink(base / "outside", file("02-notes/out"));
  fs::create_symlink(base / "outside" / "secret.md", file("02-notes/secret.md"));
  fs::create_directory_symlink(file("05-wiki"), file("02-notes/wiki"));  // inside the vault: followed
  spit(file("05-wiki/w.md"), "x");
  auto t = v().tree();
  ASSERT_TRUE(t);
  const auto& notes = (*t)[2];
  std::vector<std::string> seen;
  for (const auto& n : notes.children) seen.push_back(n.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"02-notes/wiki", "02-notes/a.md"}));
  EXPECT_EQ(notes.children[0].children.at(0).path, "02-notes/wiki/w.md");
}
