// Note operations against a real vault and its real repository: names, saves, renames, moves,
// deletes, alignment, the book order hook, atomic writes and the per-vault lock.
#include <sys/stat.h>

#include <thread>

#include "vault_fixture.h"
#include "zq/vault/book_file.h"

using namespace vault_test;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Gives the modification time down to the nanosecond, so that a rewrite with the same bytes still
// shows. The path has to exist: when stat fails, the zeroed struct comes back as time zero.
struct timespec mtime_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

}  // namespace

TEST_F(VaultTest, CreateTwiceGivesNumberedNamesAndCommits) {
  auto a = v().create_note("", "Plan");
  auto b = v().create_note("", "Plan");
  // An empty folder means 02-notes and a trailing slash is dropped, so all three calls compete for
  // Plan.md and the third one counts up to "Plan 3".
  auto c = v().create_note("02-notes/", "Plan");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->path, "02-notes/Plan.md");
  EXPECT_EQ(b->path, "02-notes/Plan 2.md");
  EXPECT_EQ(c->path, "02-notes/Plan 3.md");
  EXPECT_EQ(b->title, "Plan 2");
  // log() lists the newest commit first. Each create makes one commit of its own, with the final
  // numbered path in its message.
  EXPECT_EQ(log(), (std::vector<std::string>{"Create 02-notes/Plan 3.md", "Create 02-notes/Plan 2.md",
                                             "Create 02-notes/Plan.md"}));
  auto split = v().read_note_file(b->path);
  EXPECT_EQ(split->meta.title, "Plan 2");
  // Both stamps must be the same text, so creating a note has to take the time once and use it for
  // both keys.
  EXPECT_EQ(split->meta.created, split->meta.updated);
  EXPECT_TRUE(split->meta.created.has_value());
  EXPECT_EQ(split->body, "");
}

TEST_F(VaultTest, CreateMakesItsFolderAndRefusesBadInput) {
  auto n = v().create_note("03-projects/new/deeper", "X");
  ASSERT_TRUE(n);
  EXPECT_TRUE(fs::is_regular_file(file("03-projects/new/deeper/X.md")));
  // The title holds only spaces and dots. The stem rule strips those from both ends and leaves
  // nothing, which is an error and not a default name.
  auto empty = v().create_note("03-projects/made", " ... ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "err.note.title_empty");
  EXPECT_TRUE(fs::is_directory(file("03-projects/made")));  // the folder came first
  auto outside = v().create_note("../x", "X");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), zq::err("err.vault.outside", "path", "../x"));
}

TEST_F(VaultTest, PathsWithControlCharactersTouchNothing) {
  auto base_note = v().create_note("02-notes", "base");
  ASSERT_TRUE(base_note);
  ASSERT_TRUE(v().save_note(base_note->path, "kept", {}));
  std::string before = slurp(file("02-notes/base.md"));
  // Taken after the set-up and compared again at the end, so a refused call that still made a
  // commit would show.
  auto commits = log().size();
  // A NUL would make the file call see "02-notes/base.md" (or "a") and act on it.
  const std::string cut = "02-notes/base.md\0/other.md"s;
  // The s suffix keeps the NUL and what follows it. Built from a plain literal, the string would
  // end at "02-notes" and name a valid folder.
  const std::string folder = "02-notes\0x"s;
  EXPECT_EQ(v().delete_note(cut).error(), zq::err("err.vault.outside", "path", cut));
  EXPECT_EQ(v().read_note(cut).error().code(), "err.vault.outside");
  EXPECT_EQ(v().save_note(cut, "lost", {}).error().code(), "err.vault.outside");
  EXPECT_EQ(v().rename_note(cut, "New").error().code(), "err.vault.outside");
  EXPECT_EQ(v().set_note_align(cut, zq::Align::Justify).error().code(), "err.vault.outside");
  EXPECT_EQ(v().move_note("02-notes/base.md", folder).error().code(), "err.vault.outside");
  EXPECT_EQ(v().create_note(folder, "t").error(), zq::err("err.vault.outside", "path", folder));
  EXPECT_EQ(v().create_note("a\0b"s, "t").error().code(), "err.vault.outside");
  EXPECT_EQ(v().unique_note_path(folder, "base").error().code(), "err.vault.outside");
  EXPECT_EQ(v().delete_folder("02-notes\0"s).error().code(), "err.vault.outside");
  EXPECT_EQ(v().note_history(cut).error().code(), "err.vault.outside");
  // The error expected is the one for the path, not the one for an unknown version, so the path is
  // judged before the version lookup can answer.
  EXPECT_EQ(v().version_body(std::string(40, '0'), cut).error().code(), "err.vault.outside");
  // An image lookup has no error to return, so a refused path comes back as an empty optional.
  EXPECT_EQ(v().resolve_image(cut, "x.png"), std::nullopt);
  // Filing writes tags before it moves the note. The target folder must therefore be checked
  // before the tags are written, or base.md would gain "new tag" and differ from the bytes kept
  // above.
  EXPECT_EQ(v().apply_filing("02-notes/base.md", "base", folder, {"new tag"}).error(),
            zq::err("err.vault.outside", "path", folder));
  // A right-to-left override, a trailing newline and DEL. The first literal is split in two
  // because the "d" after \xAE is a hex digit and would be read as part of the escape.
  for (std::string bidi : {"02-notes/\xE2\x80\xAE" "dm.esab"s, "02-notes/base.md\n"s, "02-notes/base.md\x7f"s})
    EXPECT_EQ(v().read_note(bidi).error().code(), "err.vault.outside");
  EXPECT_EQ(slurp(file("02-notes/base.md")), before);
  EXPECT_FALSE(fs::exists(file("a")));
  EXPECT_EQ(log().size(), commits);
  // In a title the same characters become spaces.
  EXPECT_EQ(v().create_note("02-notes", "a\0b"s)->path, "02-notes/a b.md");
}

TEST_F(VaultTest, NotesAreMadeWithNamesTheTreeShows) {
  // Leading dots go first and ".md" is added afterwards, so "..md" becomes the stem "md" and the
  // file "md.md". In the last title two vowel signs typed one after the other are composed into a
  // single one, which gives three letters in the name instead of four.
  const std::pair<std::string, std::string> titles[] = {
      {".hidden", "02-notes/hidden.md"},
      {"..md", "02-notes/md.md"},
      {"\xE2\x80\xAEgpj.exe", "02-notes/gpj.exe.md"},
      {"\xE0\xA6\xAC\xE0\xA7\x87\xE0\xA6\xBE\xE0\xA6\xA8", "02-notes/\xE0\xA6\xAC\xE0\xA7\x8B\xE0\xA6\xA8.md"},
  };
  std::vector<std::string> made;
  for (const auto& [title, path] : titles) {
    auto n = v().create_note("02-notes", title);
    ASSERT_TRUE(n) << title;
    EXPECT_EQ(n->path, path);
    made.push_back(n->path);
  }
  // Renaming applies the same stem rule as creating. Without it a rename could still produce a
  // hidden file.
  auto renamed = v().rename_note(made[0], ".again");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->path, "02-notes/again.md");
  made[0] = renamed->path;
  EXPECT_EQ(v().create_note("02-notes", "COM3").error(), zq::err("err.note.title_reserved", "name", "COM3"));
  EXPECT_EQ(v().rename_note(made[1], "aux").error().code(), "err.note.title_reserved");
  std::vector<std::string> shown;
  for (const auto& n : *v().tree_of(file("02-notes"))) shown.push_back(n.path);
  // The tree lists files in byte order, so sorting the paths the same way makes the lists
  // comparable. Equality also shows that the refused names COM3 and aux left no file behind.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(shown, made);
}

TEST_F(VaultTest, SaveWritesOnlyWhatChanged) {
  auto n = v().create_note("", "Day");
  ASSERT_TRUE(n);
  auto first = v().save_note(n->path, "Body", {"b", "a"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->note.tags, (std::vector<std::string>{"b", "a"}));
  std::string bytes = slurp(file(n->path));
  // Equal bytes alone would not show whether the second save rewrote the file; an unchanged
  // modification time does.
  auto when = mtime_of(file(n->path));
  auto second = v().save_note(n->path, "Body", {"b", "a"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->note, first->note);
  EXPECT_EQ(slurp(file(n->path)), bytes);
  // Both saves usually fall within the same second, so the nanoseconds are what would give a
  // rewrite away.
  EXPECT_EQ(mtime_of(file(n->path)).tv_nsec, when.tv_nsec);
  EXPECT_EQ(mtime_of(file(n->path)).tv_sec, when.tv_sec);
  // Tags are an ordered list: the same two tags in another order count as a change and are
  // written.
  auto reordered = v().save_note(n->path, "Body", {"a", "b"});
  EXPECT_TRUE(reordered->changed);
  // Saving commits nothing.
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(VaultTest, BodyStartingWithBlankLinesIsNotChangedOnEverySave) {
  auto n = v().create_note("", "Blank");
  // The blank lines at the start are not part of the body that reads back, which is just "Text". A
  // save has to compare in that form, since the raw argument would differ from the file each time
  // and force a write.
  ASSERT_TRUE(v().save_note(n->path, "\n\nText", {}));
  auto again = v().save_note(n->path, "\n\nText", {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->note.body, "Text");
}

TEST_F(VaultTest, SaveKeepsUnknownKeysAndFillsAMissingTitle) {
  // A note written by hand: no title, a key the vault does not know, and a created value that is
  // no date. Saving takes the title from the file name and carries the other two over as they are.
  spit(file("02-notes/hand.md"), "---\nsource: https://x.org\ncreated: yesterday\n---\n\nold");
  auto saved = v().save_note("02-notes/hand.md", "new", {"t"});
  ASSERT_TRUE(saved);
  auto split = v().read_note_file("02-notes/hand.md");
  EXPECT_EQ(split->meta.title, "hand");
  EXPECT_EQ(split->meta.created, "yesterday");
  EXPECT_EQ(split->meta.extra.at("source").text, "https://x.org");
  EXPECT_EQ(split->body, "new");
}

TEST_F(VaultTest, WriteNoteFileNeedsItsFolder) {
  // Unlike create_note, this call does not make missing folders. It fails with a write error that
  // names the path relative to the vault.
  auto w = v().write_note_file("02-notes/missing/x.md", zq::Meta{}, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), "err.note.write");
  EXPECT_EQ(*w.error().param("path"), "02-notes/missing/x.md");
  EXPECT_FALSE(fs::exists(file("02-notes/missing")));
  EXPECT_EQ(v().write_note_file("../x.md", zq::Meta{}, "x").error(), zq::err("err.vault.outside", "path", "../x.md"));
}

TEST_F(VaultTest, ReadFailures) {
  // The bytes FF and FE cannot occur in UTF-8, so the file exists but is not readable as text.
  // That is a different error from a missing note.
  spit(file("02-notes/bad.md"), "\xFF\xFE not text");
  auto r = v().read_note("02-notes/bad.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.note.read");
  EXPECT_EQ(*r.error().param("path"), "02-notes/bad.md");
  EXPECT_EQ(v().read_note("02-notes/none.md").error().code(), "err.note.not_found");
}

TEST_F(VaultTest, RenameCommitsAroundTheChange) {
  auto n = v().create_note("", "Old");
  // The save leaves "typed" uncommitted. The rename first commits it under the old name and then
  // commits the change of name, which gives three commits with the create.
  ASSERT_TRUE(v().save_note(n->path, "typed", {}));
  // The colon cannot stand in a file name and becomes a space. The two spaces then collapse into
  // one, so the title and the file are both "New name".
  auto r = v().rename_note(n->path, "New: name");
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(r->path, "02-notes/New name.md");
  EXPECT_EQ(r->body, "typed");
  EXPECT_FALSE(fs::exists(file(n->path)));
  EXPECT_EQ(v().read_note_file(r->path)->meta.title, "New name");
  EXPECT_EQ(log(), (std::vector<std::string>{"Rename 02-notes/Old.md -> 02-notes/New name.md", "Edit 02-notes/Old.md",
                                             "Create 02-notes/Old.md"}));
  // The same name again: nothing written, nothing committed.
  auto same = v().rename_note(r->path, " New name ");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, r->path);
  EXPECT_EQ(log().size(), 3u);
  // The file exists, but it lies directly in the root and not in a folder of the vault, so
  // renaming it is refused.
  spit(file("top.md"), "x");
  EXPECT_EQ(v().rename_note("top.md", "t").error(), zq::err("err.vault.outside", "path", "top.md"));
}

TEST_F(VaultTest, RenameNeverReplacesAnotherNote) {
  auto a = v().create_note("", "A");
  auto b = v().create_note("", "B");
  // A plain file system rename onto B.md would replace that note without a word. The target has to
  // go through the search for a free name, which yields "B 2.md".
  auto r = v().rename_note(a->path, "B");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "02-notes/B 2.md");
  EXPECT_TRUE(fs::exists(file(b->path)));
}

TEST_F(VaultTest, RenameUpdatesTheBookOrderOfItsFolder) {
  fs::create_directories(file("03-projects/book"));
  auto a = v().create_note("03-projects/book", "One");
  zq::BookFile book;
  book.title = "B";
  // One.md is listed twice and Two.md has no file. The rename must replace both entries of One.md
  // in place and leave the entry without a file alone.
  book.order = {"One.md", "Two.md", "One.md"};
  ASSERT_TRUE(zq::write_book_file(root, "03-projects/book", book));
  ASSERT_TRUE(v().rename_note(a->path, "First"));
  auto back = zq::read_book_file(root, "03-projects/book");
  // Two checks: the read succeeded, and it found a book file in that folder.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->order, (std::vector<std::string>{"First.md", "Two.md", "First.md"}));
}

TEST_F(VaultTest, MoveKeepsTheNameFreeAndTheTitleInStep) {
  auto inbox = v().create_note("00-inbox", "Idea");
  auto there = v().create_note("02-notes", "Idea");
  // Idea.md is taken in 02-notes, so the moved note becomes "Idea 2". The title inside the file is
  // rewritten to match, as it would otherwise disagree with the new name.
  auto m = v().move_note(inbox->path, "02-notes");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, "02-notes/Idea 2.md");
  EXPECT_EQ(v().read_note_file(m->path)->meta.title, "Idea 2");
  EXPECT_EQ(log().front(), "Move 00-inbox/Idea.md -> 02-notes/Idea 2.md");
  auto commits = log().size();
  // The note is already in this folder. Its own file must not count as a clash, or the move would
  // number it anew; nothing is written or committed.
  auto home = v().move_note(there->path, "02-notes/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->path, there->path);
  EXPECT_EQ(log().size(), commits);
  // Moving is stricter than creating about its target: a missing folder is not made, and an empty
  // one does not stand for 02-notes.
  EXPECT_EQ(v().move_note(there->path, "nowhere").error(), zq::err("err.note.not_found", "path", "nowhere"));
  EXPECT_EQ(v().move_note(there->path, "").error(), zq::err("err.vault.outside", "path", ""));
}

TEST_F(VaultTest, DeleteCommitsBeforeAndAfter) {
  auto n = v().create_note("", "Gone");
  // This text is only on disk when the delete starts. The commit made before the removal is what
  // keeps it in the history.
  ASSERT_TRUE(v().save_note(n->path, "last words", {}));
  ASSERT_TRUE(v().delete_note(n->path));
  EXPECT_FALSE(fs::exists(file(n->path)));
  EXPECT_EQ(log(), (std::vector<std::string>{"Delete 02-notes/Gone.md", "Edit 02-notes/Gone.md",
                                             "Create 02-notes/Gone.md"}));
}

TEST_F(VaultTest, AlignmentWritesOnlyAChange) {
  auto n = v().create_note("", "Wide");
  auto before = slurp(file(n->path));
  // A new note already counts as left aligned, so setting Left changes nothing and the file keeps
  // its bytes.
  auto same = v().set_note_align(n->path, zq::Align::Left);
  ASSERT_TRUE(same);
  EXPECT_EQ(slurp(file(n->path)), before);
  auto j = v().set_note_align(n->path, zq::Align::Justify);
  auto h = v().set_note_heading_align(n->path, zq::HeadingAlign::Center);
  ASSERT_TRUE(j && h);
  // The second setter returns the whole note, so this shows that setting the heading alignment
  // kept the text alignment set just before.
  EXPECT_EQ(h->align, zq::Align::Justify);
  EXPECT_EQ(h->heading_align, zq::HeadingAlign::Center);
  // Changing the alignment is not an edit of the text: the updated stamp stays. Like a save, it
  // also leaves the commit to someone else.
  EXPECT_EQ(h->updated, n->updated);
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(VaultTest, WritesDoNotGoOutThroughALink) {
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", file("02-notes/out"));
  spit(base / "outside" / "x.md", "---\ntitle: x\n---\n\nsecret");
  auto saved = v().save_note("02-notes/out/x.md", "changed", {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "err.vault.outside");
  EXPECT_EQ(slurp(base / "outside" / "x.md"), "---\ntitle: x\n---\n\nsecret");
  EXPECT_EQ(v().create_note("02-notes/out", "New").error().code(), "err.vault.outside");
  // The folder "sub" does not exist yet, and create_note makes missing folders. The link has to be
  // noticed in the part of the path that does exist, before any folder is made, or "sub" would
  // appear outside the vault.
  EXPECT_EQ(v().create_note("02-notes/out/sub", "New").error().code(), "err.vault.outside");
  EXPECT_FALSE(fs::exists(base / "outside" / "sub"));
  EXPECT_EQ(v().delete_note("02-notes/out/x.md").error().code(), "err.vault.outside");
  EXPECT_TRUE(fs::exists(base / "outside" / "x.md"));
  auto inside = v().create_note("", "In");
  // Here the source is fine and the target leads out. The refusal must come before the file is
  // touched, so the note stays where it was.
  EXPECT_EQ(v().move_note(inside->path, "02-notes/out").error().code(), "err.vault.outside");
  EXPECT_TRUE(fs::exists(file(inside->path)));
}

TEST_F(VaultTest, ReadsDoNotGoOutThroughALink) {
  fs::create_directories(base / "outside");
  spit(base / "outside" / "x.md", "---\ntitle: x\n---\n\nsecret");
  fs::create_directory_symlink(base / "outside", file("02-notes/out"));
  // The second way out: the note file is itself the link, while its folder is a real one. Checking
  // only the folder would miss it.
  fs::create_symlink(base / "outside" / "x.md", file("02-notes/linked.md"));
  for (std::string path : {"02-notes/out/x.md", "02-notes/linked.md"}) {
    auto r = v().read_note(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), zq::err("err.vault.outside", "path", path));
  }
  // A link to a note of the vault itself still reads.
  spit(file("05-wiki/w.md"), "inside");
  // Links are not refused as such. What counts is where the path ends up, and this one ends inside
  // the vault.
  fs::create_directory_symlink(file("05-wiki"), file("02-notes/wiki"));
  EXPECT_EQ(v().read_note("02-notes/wiki/w.md")->body, "inside");

  // The same through a root that is itself a link: the vault is where it leads.
  fs::create_directory_symlink(root, base / "by-link");
  auto linked = zq::Vault::open(base / "by-link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->read_note("05-wiki/w.md")->body, "inside");
  EXPECT_EQ(linked->read_note("02-notes/wiki/w.md")->body, "inside");
  // The target of this link is spelled through by-link and not through the real root. Comparing
  // the paths as text would call it outside, so both sides have to be resolved first.
  fs::create_directory_symlink(base / "by-link" / "05-wiki", file("02-notes/wiki-by-link"));
  EXPECT_EQ(linked->read_note("02-notes/wiki-by-link/w.md")->body, "inside");
  for (std::string path : {"02-notes/out/x.md", "02-notes/linked.md"})
    EXPECT_EQ(linked->read_note(path).error(), zq::err("err.vault.outside", "path", path));
  // What is not a note file is not found, through a link or not.
  fs::create_directories(file("02-notes/folder.md"));
  fs::create_directory_symlink(file("02-notes/folder.md"), file("02-notes/folder-link.md"));
  // Being absent is decided before being outside: "out/missing.md" runs through the link that
  // leads out, yet the answer is not found. The last path goes through a file as if it were a
  // folder, which must give the same answer and not a read error.
  for (std::string path : {"02-notes/folder.md", "02-notes/folder-link.md", "02-notes/missing.md",
                           "02-notes/missing/x.md", "02-notes/out/missing.md", "05-wiki/w.md/x.md"})
    EXPECT_EQ(v().read_note(path).error(), zq::err("err.note.not_found", "path", path));
}

TEST_F(VaultTest, AnswersNameTheNormalisedPath) {
  auto n = v().create_note("", "x");
  ASSERT_TRUE(n);
  // On Linux a backslash is an ordinary character in a file name, so without normalising this
  // would look for one oddly named file in the root.
  auto read = v().read_note("02-notes\\x.md");
  ASSERT_TRUE(read) << read.error().code();
  EXPECT_EQ(read->path, "02-notes/x.md");
  EXPECT_EQ(read->title, "x");
  auto saved = v().save_note("02-notes\\x.md", "typed", {});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->note.path, "02-notes/x.md");
  EXPECT_EQ(saved->note.title, "x");
  EXPECT_EQ(v().set_note_align("02-notes//x.md", zq::Align::Justify)->path, "02-notes/x.md");
  // Filing works in two steps with a commit each: the tags are written and committed under the old
  // path, then the note is moved. Both messages must carry the normalised path.
  auto filed = v().apply_filing("02-notes\\x.md", "x", "05-wiki", {"t"});
  ASSERT_TRUE(filed) << filed.error().code();
  EXPECT_EQ(filed->path, "05-wiki/x.md");
  auto messages = log();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Tag 02-notes/x.md"), messages.end());
  EXPECT_EQ(messages.front(), "Move 02-notes/x.md -> 05-wiki/x.md");
}

// A title of 80 Bengali letters makes a 243-byte file name: every write beside it must fit too.
TEST_F(VaultTest, NotesWithTheLongestNamesCanBeWrittenAndRenamed) {
  std::string long_title, other_title;
  // Each letter takes 3 bytes in UTF-8, so 80 letters and ".md" make 243 of the 255 bytes that
  // common Linux file systems allow. A temp file named after the note plus a suffix of more than
  // 12 bytes would not fit. Eighty letters is also the longest stem that is not cut.
  for (int i = 0; i < 80; ++i) long_title += "\u0995";  // ক
  for (int i = 0; i < 79; ++i) other_title += "\u0996";  // খ
  auto n = v().create_note("", long_title);
  ASSERT_TRUE(n) << n.error().code() << " " << (n.error().param("reason") ? *n.error().param("reason") : "");
  EXPECT_EQ(n->path, "02-notes/" + long_title + ".md");
  ASSERT_TRUE(v().save_note(n->path, "typed", {}));
  // A rename also writes the new title into the file, so it needs room for a temp name beside a
  // long note name as well.
  auto r = v().rename_note(n->path, other_title);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(r->title, other_title);
  EXPECT_EQ(v().read_note_file(r->path)->meta.title, other_title);
  EXPECT_FALSE(fs::exists(file(n->path)));
  EXPECT_EQ(log().front(), "Rename " + n->path + " -> " + r->path);
}

TEST_F(VaultTest, ARenameOrMoveThatCannotBeCommittedLeavesTheNoteAsItWas) {
  auto n = v().create_note("", "Old");
  ASSERT_TRUE(n);
  std::string before = slurp(file(n->path));
  // Held lock of the branch the commits go to: the "Edit" checkpoint has nothing to commit and
  // passes, the commit after the change cannot move the branch and fails.
  std::string head = slurp(root / ".git" / "HEAD");
  // HEAD must name a branch here. If it held a commit id, there would be no branch whose lock
  // could be held.
  ASSERT_TRUE(head.starts_with("ref: "));
  // Skips the five characters of "ref: " and stops before the newline: "ref: refs/heads/main"
  // gives "refs/heads/main".
  std::string ref = head.substr(5, head.find('\n') - 5);
  // libgit2 creates this lock as a new file before it moves the branch. A folder of the same name
  // is enough to make that fail.
  fs::create_directories(root / ".git" / (ref + ".lock"));
  auto renamed = v().rename_note(n->path, "New");
  // This runs after the failed rename and uses the old path again, so it also depends on that
  // rename having been undone.
  auto moved = v().move_note(n->path, "05-wiki");
  fs::remove_all(root / ".git" / (ref + ".lock"));
  ASSERT_FALSE(renamed);
  ASSERT_FALSE(moved);
  // The title inside the file changes along with the name, so undoing means restoring the bytes as
  // well as the path.
  EXPECT_EQ(slurp(file(n->path)), before);
  EXPECT_FALSE(fs::exists(file("02-notes/New.md")));
  EXPECT_FALSE(fs::exists(file("05-wiki/Old.md")));
  EXPECT_EQ(log(), std::vector<std::string>{"Create 02-notes/Old.md"});
}

TEST_F(VaultTest, NoTempFileIsLeftAndNoneIsCommitted) {
  auto n = v().create_note("", "Tidy");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(v().save_note(n->path, "v" + std::to_string(i), {}));
  // The name does not have the form of the vault's own temp files, so no cleaning removes it. It
  // stays on disk, and the commit has to leave it out by itself.
  spit(file("02-notes/.Tidy.md.123.tmp"), "a temp file a killed writer left");
  ASSERT_TRUE(*v().commit("Edit notes"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file("02-notes"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".Tidy.md.123.tmp", "Tidy.md"}));
  // The newest version of the note is the commit just made. Asking that commit for the temp file
  // must fail, which proves it was not recorded.
  EXPECT_EQ(v().version_text(v().note_history(n->path)->front().id, "02-notes/.Tidy.md.123.tmp").error().code(),
            "err.history.version");
}

TEST_F(VaultTest, ConcurrentSavesAndCommitsNeverFailOrInterleave) {
  std::vector<zq::Note> notes;
  for (int i = 0; i < 4; ++i) notes.push_back(*v().create_note("", "N" + std::to_string(i)));
  // Failures are counted and checked after the join, because an ASSERT inside a thread would only
  // return from its lambda and let the test go on.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Thread t saves note t and files note t+1, wrapping at 4. So each note has two writers: note
    // 1 is saved by thread 1 and tagged by thread 0.
    threads.emplace_back([&, t] {
      // A second Vault of the same folder shares the lock.
      auto mine = zq::Vault::open(root);
      for (int i = 0; i < 15; ++i) {
        if (!mine->save_note(notes[t].path, "round " + std::to_string(i), {"t" + std::to_string(t)})) ++failures;
        // Only an error counts as a failure. The commit may well find nothing to do, because
        // another thread's commit has already recorded this save.
        if (!mine->commit("Edit " + notes[t].path)) ++failures;
        // Title and folder are the ones the note already has, so filing changes the tags and moves
        // nothing. The paths in notes stay valid for all threads.
        if (!mine->apply_filing(notes[(t + 1) % 4].path, notes[(t + 1) % 4].title, "02-notes",
                                {"f" + std::to_string(i)}))
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& n : notes) {
    auto back = v().read_note(n.path);
    ASSERT_TRUE(back);
    // Filing rewrites the whole note, body included. If it read the note before taking the lock,
    // it could put an older round back over the last save, and this would not be "round 14".
    EXPECT_EQ(back->body, "round 14");
  }
  EXPECT_FALSE(*v().commit("Edit notes"));  // the filing commits already recorded everything
}
