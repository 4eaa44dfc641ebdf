// Folder creation and deletion with their checks, filing, and pictures.
#include <thread>

#include "vault_fixture.h"

using namespace vault_test;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Every entry below the root but the repository, as relative paths.
std::vector<std::string> entries(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      // The iterator would go down into the repository on its next step, so descent is cancelled
      // before the entry is skipped. The test is on the name alone, so a ".git" at a deeper level
      // is left out of the list too.
      it.disable_recursion_pending();
      continue;
    }
    out.push_back(fs::relative(it->path(), root).string());
  }
  // Directory iteration has no fixed order; sorting lets results be compared with == against a
  // literal list or an earlier snapshot.
  std::sort(out.begin(), out.end());
  return out;
}

// Every path of the tree, folders and notes, depth first.
void tree_paths(const std::vector<zq::TreeNode>& nodes, std::vector<std::string>& out) {
  // A parent is added before its children, and the recursion appends to the same list, so callers
  // pass an empty one to get just this tree.
  for (const auto& n : nodes) {
    out.push_back(n.path);
    tree_paths(n.children, out);
  }
}

// "বোন" composed (NFC) and decomposed (NFD: ো as ে and া).
const std::string BON_NFC = "\xE0\xA6\xAC\xE0\xA7\x8B\xE0\xA6\xA8";
// The same word takes 9 bytes composed and 12 decomposed, so a file system that compares names
// byte by byte sees two different folders.
const std::string BON_NFD = "\xE0\xA6\xAC\xE0\xA7\x87\xE0\xA6\xBE\xE0\xA6\xA8";

}  // namespace

TEST_F(VaultTest, CreateFolder) {
  // A slash in the name becomes a space, so this makes one folder and not "b" inside "a".
  EXPECT_EQ(*v().create_folder("", "a/b"), "a b");
  EXPECT_TRUE(fs::is_directory(file("a b")));
  EXPECT_EQ(*v().create_folder("02-notes", "Sub"), "02-notes/Sub");
  EXPECT_EQ(*v().create_folder("02-notes/", "Sub"), "02-notes/Sub");  // exists: no failure
  EXPECT_EQ(v().create_folder("", "???").error(), zq::err("err.note.title_empty"));
  // The parent is not cleaned like the name: it is refused, and the error carries parent and name
  // joined.
  EXPECT_EQ(v().create_folder("..", "x").error(), zq::err("err.vault.outside", "path", "../x"));
  // Creating folders records nothing in the history; git has no entry for an empty folder.
  EXPECT_EQ(log().size(), 0u);
}

TEST_F(VaultTest, FoldersTheTreeCouldNeverShowAreNotMade) {
  // The snapshot is compared after all the refusals, so a parent made on the way to a refused call
  // would show up. The s suffix in the table matters: without it the text would end at the zero
  // byte and become the ordinary name "a".
  auto before = entries(root);
  struct Case {
    std::string parent, name, code;
  } refused[] = {
      // the new name goes through the title rule
      {"", " ", "err.note.title_empty"},
      {"", "...", "err.note.title_empty"},
      {"", "\n\r\t", "err.note.title_empty"},
      {"", "\xE2\x80\xAE", "err.note.title_empty"},
      {"", "CON", "err.note.title_reserved"},
      {"02-notes", "nul.txt", "err.note.title_reserved"},
      // the parent is a path: control characters and ".git" are refused, and a folder it would
      // have to make must be a name the tree shows
      {"a\0b"s, "x", "err.vault.outside"},
      {"02-notes/\xE2\x80\xAEtxt.exe", "x", "err.vault.outside"},
      {".git", "hooks", "err.vault.outside"},
      {"02-notes/.git", "x", "err.vault.outside"},
      {" ", "x", "err.vault.outside"},
      {"...", "x", "err.vault.outside"},
      {"02-notes/.hidden", "x", "err.vault.outside"},
      {"02-notes/trailing.", "x", "err.vault.outside"},
      {"02-notes/LPT1", "x", "err.vault.outside"},
  };
  for (const auto& c : refused) {
    // The name and the parent follow different rules: a bad name gives a title error, while a bad
    // parent gives "err.vault.outside" even though the name "x" is fine.
    auto r = v().create_folder(c.parent, c.name);
    ASSERT_FALSE(r) << c.parent << " + " << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.parent << " + " << c.name;
  }
  EXPECT_EQ(entries(root), before);

  // A name the title rule can mend is mended, and the folder is one the tree lists.
  const std::pair<std::string, std::string> mended[] = {
      {"a\0b"s, "a b"}, {".git", "git"}, {".hidden", "hidden"}, {"x\xE2\x80\xAEy", "x y"}};
  // The returned paths are collected so that they can be looked up in the tree, which proves the
  // vault lists what it made and not only that the folder is on disk.
  std::vector<std::string> made;
  for (const auto& [name, folder] : mended) {
    auto r = v().create_folder("03-projects", name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, "03-projects/" + folder);
    made.push_back(*r);
  }
  std::vector<std::string> shown;
  tree_paths(*v().tree(), shown);
  for (const auto& m : made) EXPECT_NE(std::find(shown.begin(), shown.end(), m), shown.end()) << m;
  // This needs its own check, because the listing helper above skips ".git" and would not reveal
  // it.
  EXPECT_FALSE(fs::exists(file("03-projects/.git")));

  // A folder another program named is used as it is.
  fs::create_directories(file("03-projects/.theirs"));
  EXPECT_EQ(*v().create_folder("03-projects/.theirs", "Mine"), "03-projects/.theirs/Mine");
}

TEST_F(VaultTest, FolderNamesAreStoredComposedAndFoundInEitherSpelling) {
  // Made from the decomposed spelling: stored composed, and the composed spelling finds it.
  EXPECT_EQ(*v().create_folder("03-projects", BON_NFD), "03-projects/" + BON_NFC);
  // The second call finds the existing folder and returns its path, so both spellings lead to one
  // folder.
  EXPECT_EQ(*v().create_folder("03-projects", BON_NFC), "03-projects/" + BON_NFC);
  // The first level exists already and the second does not, so this covers finding and making a
  // folder in one parent path. The title is composed as well, which shows in the file name.
  auto n = v().create_note("03-projects/" + BON_NFD + "/" + BON_NFD, BON_NFD);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->path, "03-projects/" + BON_NFC + "/" + BON_NFC + "/" + BON_NFC + ".md");
  // Exactly one entry per level: a second spelling on disk would add a line here.
  EXPECT_EQ(entries(file("03-projects")),
            (std::vector<std::string>{BON_NFC, BON_NFC + "/" + BON_NFC, BON_NFC + "/" + BON_NFC + "/" + BON_NFC + ".md"}));
  // A folder another program stored decomposed stays reachable, and is not made a second time.
  fs::create_directories(file("05-wiki/" + BON_NFD));
  // The answer carries the spelling on disk and not the one asked for, so later paths built from
  // it match the real folder.
  EXPECT_EQ(*v().create_folder("05-wiki", BON_NFC), "05-wiki/" + BON_NFD);
  EXPECT_EQ(v().create_note("05-wiki/" + BON_NFC, "x")->path, "05-wiki/" + BON_NFD + "/x.md");
  EXPECT_EQ(v().create_note("05-wiki/" + BON_NFD, "y")->path, "05-wiki/" + BON_NFD + "/y.md");
  // Both notes landed in the one decomposed folder, whichever spelling the caller used.
  EXPECT_EQ(entries(file("05-wiki")),
            (std::vector<std::string>{BON_NFD, BON_NFD + "/x.md", BON_NFD + "/y.md"}));
}

TEST_F(VaultTest, OwnFoldersCannotBeDeletedWhateverTheSpelling) {
  // Empty and "/" stand for the vault root. The others reduce to an own folder once backslashes,
  // outer and doubled slashes and a final "." are taken away, so the check has to run on the
  // reduced path and not on the raw text.
  for (std::string p : {"", "/", "02-notes", "/02-notes/", "02-notes\\", "02-notes/.", "02-notes//", "attachments",
                        "05-wiki\\."}) {
    auto r = v().delete_folder(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code(), "err.folder.own") << p;
  }
  // The error names the reduced path, not the text that was passed in.
  EXPECT_EQ(*v().delete_folder("02-notes\\").error().param("path"), "02-notes");
  EXPECT_TRUE(fs::is_directory(file("02-notes")));
  // A leading "." is not reduced like a trailing one; the path is refused earlier, with a
  // different code.
  EXPECT_EQ(v().delete_folder("./02-notes").error().code(), "err.vault.outside");
}

TEST_F(VaultTest, DeleteFolderChecks) {
  // A subfolder blocks the deletion even when it is empty.
  fs::create_directories(file("02-notes/keep/inner"));
  EXPECT_EQ(v().delete_folder("02-notes/keep").error(), zq::err("err.folder.has_folders", "path", "02-notes/keep"));
  spit(file("02-notes/pics/a.md"), "x");
  // One file that is not a note stops the whole deletion. The note beside it must still be there
  // afterwards, so the check has to finish before the first removal.
  spit(file("02-notes/pics/photo.png"), "x");
  auto other = v().delete_folder("02-notes/pics");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), zq::AppError("err.folder.other_files").set_param("path", "02-notes/pics").set_param("name", "photo.png"));
  EXPECT_TRUE(fs::exists(file("02-notes/pics/a.md")));
  // The folder exists on disk, yet it gets the same answer as one that does not.
  fs::create_directories(file("02-notes/.hidden"));
  EXPECT_EQ(v().delete_folder("02-notes/.hidden").error(), zq::err("err.note.not_found", "path", "02-notes/.hidden"));
  EXPECT_EQ(v().delete_folder("02-notes/none").error().code(), "err.note.not_found");
  EXPECT_EQ(log().size(), 0u);
}

TEST_F(VaultTest, DeleteFolderRemovesNotesAndBookFileWithTwoCommits) {
  spit(file("03-projects/book/a.md"), "a");
  // The book file does not count as a foreign file, although it is not a note and its name starts
  // with a dot.
  spit(file("03-projects/book/.book.json"), "{}\n");
  spit(file("02-notes/02-notes/x.md"), "x");  // a folder named like an own folder, deeper down
  ASSERT_TRUE(v().delete_folder("03-projects/book/"));
  EXPECT_FALSE(fs::exists(file("03-projects/book")));
  // Newest first: the pending files are committed as an "Edit" before they are removed, so their
  // last text stays in the history.
  EXPECT_EQ(log(), (std::vector<std::string>{"Delete folder 03-projects/book", "Edit 03-projects/book"}));
  // The own-folder check goes by the whole path, not by the last name in it.
  ASSERT_TRUE(v().delete_folder("02-notes/02-notes"));
}

TEST_F(VaultTest, DeleteFolderThroughALinkLeavesTheOutsideAlone) {
  spit(base / "outside" / "a.md", "x");
  // The link is tried inside an own folder and directly below the root. Both targets lie in the
  // fixture's base folder, so nothing outside the test is at risk.
  fs::create_directory_symlink(base / "outside", file("02-notes/out"));
  EXPECT_EQ(v().delete_folder("02-notes/out").error().code(), "err.vault.outside");
  fs::create_directory_symlink(base / "outside", file("linked"));
  EXPECT_EQ(v().delete_folder("linked").error().code(), "err.vault.outside");
  EXPECT_TRUE(fs::exists(base / "outside" / "a.md"));
}

TEST_F(VaultTest, FilingTagsRenamesAndMoves) {
  auto n = v().create_note("00-inbox", "raw idea");
  // The expected log reads upwards through the steps: tag at the old path, rename within the
  // inbox, then move. Each step starts from the path the previous one left, so the move already
  // names "Better idea.md".
  auto filed = v().apply_filing(n->path, "Better idea", "03-projects", {"x", "y"});
  ASSERT_TRUE(filed) << filed.error().code();
  EXPECT_EQ(filed->path, "03-projects/Better idea.md");
  EXPECT_EQ(filed->tags, (std::vector<std::string>{"x", "y"}));
  // The "Edit" commits before each step find nothing new and make no commit.
  EXPECT_EQ(log(), (std::vector<std::string>{"Move 00-inbox/Better idea.md -> 03-projects/Better idea.md",
                                             "Rename 00-inbox/raw idea.md -> 00-inbox/Better idea.md",
                                             "Tag 00-inbox/raw idea.md", "Create 00-inbox/raw idea.md"}));
  auto count = log().size();
  // Title, folder and tags are already as asked, so no step has a change to commit.
  auto again = v().apply_filing(filed->path, "Better idea", "03-projects", {"x", "y"});
  ASSERT_TRUE(again);
  EXPECT_EQ(log().size(), count);
}

TEST_F(VaultTest, PicturesAreStoredWithoutReplacingEachOther) {
  // Ten equal bytes are no real PNG, yet they are accepted: the kind comes from the extension
  // passed in, which may be in upper case.
  std::vector<std::uint8_t> png(10, 7);
  auto a = v().save_image(png, "PNG");
  auto b = v().save_image(png, "png");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("attachments/") && a->ends_with(".png")) << *a;
  EXPECT_NE(*a, *b);
  // Both in one second: the second has "-2" (unless the clock moved on between them).
  const std::size_t stamp = std::string("attachments/20240101-000000").size();
  if (a->substr(0, stamp) == b->substr(0, stamp)) {
    EXPECT_EQ(*b, a->substr(0, stamp) + "-2.png");
  }
  EXPECT_EQ(slurp(file(*a)), std::string(10, '\x07'));
  // A file already holding the plain time name is never written over.
  std::string taken = *a;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(v().save_image(png, "jpeg"));
  EXPECT_EQ(slurp(file(taken)), std::string(10, '\x07'));
  // Refused are no bytes at all, an extension with its dot, an unlisted kind and one byte over the
  // limit. The largest size itself is allowed, as the save below shows.
  for (auto [bytes, ext] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "png"}, {5, ".png"}, {5, "bmp"}, {zq::MAX_IMAGE_BYTES + 1, "gif"}}) {
    std::vector<std::uint8_t> data(bytes, 1);
    EXPECT_EQ(v().save_image(data, ext).error(), zq::err("err.image.unsupported")) << ext;
  }
  std::vector<std::uint8_t> largest(zq::MAX_IMAGE_BYTES, 1);
  EXPECT_TRUE(v().save_image(largest, "webp"));
  // A name with a leading dot counts as a temporary file left over from a save; neither the
  // refused nor the successful saves may leave one.
  std::size_t temps = 0;
  for (const auto& e : fs::directory_iterator(file("attachments")))
    if (e.path().filename().string().starts_with(".")) ++temps;
  EXPECT_EQ(temps, 0u);
}

TEST_F(VaultTest, ManyPicturesInOneSecondAllKeepTheirBytes) {
  std::vector<std::thread> threads;
  // The list has its full size before the threads start and each thread writes only its own slot,
  // so it needs no lock.
  std::vector<std::string> links(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each picture is filled with its thread's number, so a file overwritten by another thread
      // shows the wrong byte.
      std::vector<std::uint8_t> bytes(100, static_cast<std::uint8_t>(i));
      links[i] = v().save_image(bytes, "gif").value_or("");
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slurp(file(links[i])), std::string(100, static_cast<char>(i)));
}

TEST_F(VaultTest, ResolveImage) {
  spit(file("attachments/p.png"), "root pic");
  spit(file("02-notes/attachments/p.png"), "shadow");
  spit(file("02-notes/my pic.png"), "spaced");
  spit(file("top.png"), "top");
  spit(base / "outside.png", "outside");
  fs::create_directories(file("02-notes/folder.png"));
  // The attachments folder at the vault root wins over one beside the note, which holds "shadow"
  // under the same name.
  EXPECT_EQ(v().resolve_image("02-notes/n.md", "attachments/p.png"), fs::canonical(file("attachments/p.png")));
  // Percent signs are decoded once: "my%20pic.png" finds "my pic.png", while "my%2520pic.png" in
  // the refused list becomes "my%20pic.png", which does not exist.
  EXPECT_EQ(v().resolve_image("02-notes/n.md", "my%20pic.png"), fs::canonical(file("02-notes/my pic.png")));
  EXPECT_EQ(v().resolve_image("02-notes/n.md", "../top.png"), fs::canonical(file("top.png")));
  // "../../outside.png" names a file that does exist, one level above the vault, so it is refused
  // for where it lies. "folder.png" exists too, but is a folder.
  for (std::string none : std::vector<std::string>{"../../outside.png", (base / "outside.png").string(), "https://x.org/p.png", "data:image/png;base64,AA",
                           "folder.png", "my%2520pic.png", "missing.png"})
    EXPECT_EQ(v().resolve_image("02-notes/n.md", none), std::nullopt) << none;
}
