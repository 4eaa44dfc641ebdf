// Opening a vault, the path rule, note stems, free names and the tree, including links.
#include <unistd.h>

#include <regex>

#include "vault_fixture.h"

using namespace vault_test;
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
  for (std::string bad : {"", "/a.md", "\\a.md", "C:a.md", "c:\\a.md", "./a.md", "02-notes/../a.md", "..", "//srv/x",
                          "/", "."}) {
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
  };
  for (const auto& c : cases) {
    auto s = zq::note_file_stem(c.title);
    ASSERT_TRUE(s) << c.title;
    EXPECT_EQ(*s, c.stem);
  }
  for (std::string empty : {"", "   ", "...", "\x01\x02", "/\\:*?\"<>|", " . . "}) {
    auto s = zq::note_file_stem(empty);
    ASSERT_FALSE(s) << empty;
    EXPECT_EQ(s.error().code(), "err.note.title_empty");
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

TEST_F(VaultTest, UnreadableFolderFailsTheWholeTree) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::create_directories(file("02-notes/locked"));
  fs::permissions(file("02-notes/locked"), fs::perms::none);
  auto t = v().tree();
  fs::permissions(file("02-notes/locked"), fs::perms::owner_all);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code(), "err.note.read");
  EXPECT_EQ(*t.error().param("path"), "02-notes/locked");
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
