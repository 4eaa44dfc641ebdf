// The review, wiki and filing readings and writes of a real vault with its history: links found
// in a body, the week's notes, orphans, the kept review, links added, wiki pages, folder hints.
#include <sys/stat.h>
#include <unistd.h>

#include "vault_fixture.h"
#include "zq/vault/review.h"

namespace vault_test {
namespace {

using zq::NoteLink;

// `front` must be empty or end in a newline, because the closing "---" is glued straight onto it:
// "title: x\n" with body "b" gives "---\ntitle: x\n---\n\nb".
std::string note_text(std::string_view front, std::string_view body) {
  return "---\n" + std::string(front) + "---\n\n" + std::string(body);
}

// The time is broken down with `gmtime_r`, not in local time, so the fixed "+00:00" at the end of
// the stamp is true on a machine in any time zone.
std::string stamp_days_ago(int days) {
  std::time_t t = std::time(nullptr) - days * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Moves the file's time back relative to what it is now, so it has to run after the last write to
// the file, and two calls add up.
void age_file(const fs::path& p, int days) {
  auto t = fs::last_write_time(p);
  fs::last_write_time(p, t - std::chrono::hours(24 * days));
}

TEST(ScanLinks, FencesInlineCodeAndTrimming) {
  struct Case {
    const char* body;
    std::vector<std::string> targets;
  };
  // Targets come back trimmed and in text order, and a repeat is dropped only when it is the same
  // to the letter: " Alpha " and "Alpha" give one target, "A" and "a" give two. A fence closes
  // only on its own mark, so "~~~" leaves a "```" block open to the end of the text, and a lone
  // backtick hides the link after it.
  const Case cases[] = {
      {"See [[ Alpha ]] and [[Beta]] and [[Alpha]].", {"Alpha", "Beta"}},
      {"[[]] [[   ]] [[a[b]] [[A]] [[a]]", {"A", "a"}},
      {"~~~\n[[Hidden]]\n~~~\n[[Shown]]", {"Shown"}},
      {"```\n[[Hidden]]\n~~~\n[[Still hidden]]", {}},
      {"`[[code]]` [[out]] `open [[hidden]]", {"out"}},
      {"[[Garden|alias]] [[Note#part]]\r\n[[x]]", {"Garden|alias", "Note#part", "x"}},
      {"[[split\n]]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::scan_links(c.body), c.targets) << c.body;
}

TEST(AiNotes, OriginMarksAndLookThroughTags) {
  struct Case {
    const char* front;
    bool ai;
  };
  // The value is judged after YAML quotes and a `!!str` tag are resolved. It must then be a scalar
  // equal to "ai" in that exact case, so "AI" and the one-element list do not count.
  const Case cases[] = {{"origin: ai\n", true},     {"origin: \"ai\"\n", true}, {"origin: !!str ai\n", true},
                        {"origin: AI\n", false},    {"origin: [ai]\n", false},  {"title: x\n", false}};
  for (const auto& c : cases) {
    auto split = zq::split_front_matter(note_text(c.front, "b"));
    EXPECT_EQ(zq::written_by_ai(split.meta), c.ai) << c.front;
  }
  // The title is taken from the file name, without folder and extension.
  zq::Meta m = zq::ai_note_meta("01-daily/Weekly review 2026-03-07.md", "review");
  auto yaml = m.to_yaml();
  ASSERT_TRUE(yaml);
  EXPECT_TRUE(yaml->starts_with("title: Weekly review 2026-03-07\ncreated: ")) << *yaml;
  EXPECT_TRUE(yaml->ends_with("\nkind: review\norigin: ai\n")) << *yaml;
  EXPECT_EQ(m.created, m.updated);
}

TEST_F(VaultTest, WeekNotesByNoteTimeNewestFirst) {
  spit(file("02-notes/Old.md"), note_text("updated: " + stamp_days_ago(14) + "\n", "old"));
  spit(file("02-notes/Fresh.md"), note_text("updated: " + stamp_days_ago(1) + "\n", "fresh"));
  // Taken once and shared, so that both notes carry the very same second. Two calls could fall
  // either side of a tick, and the order would then follow the time instead of the path. "b" is
  // written before "a", so creation order cannot pass for path order.
  const std::string two_days = stamp_days_ago(2);
  spit(file("02-notes/Same b.md"), note_text("updated: " + two_days + "\n", "b"));
  spit(file("02-notes/Same a.md"), note_text("updated: " + two_days + "\n", "a"));
  // An unreadable `updated` falls back to the file's time, not to `created`.
  spit(file("02-notes/Word.md"), note_text("created: " + stamp_days_ago(30) + "\nupdated: yesterday\n", "w"));
  // The counterpart of Word.md: the same unreadable `updated`, but with the file's time set 20
  // days back the note falls outside the 7 days.
  spit(file("02-notes/Stale word.md"), note_text("updated: yesterday\n", "s"));
  age_file(file("02-notes/Stale word.md"), 20);
  // This note and the review below have just been written, so their age cannot exclude them: one
  // is left out for its blank body, the other for its front matter.
  spit(file("02-notes/Blank.md"), note_text("title: b\n", "  \n"));
  spit(file("01-daily/Review.md"), note_text("origin: ai\nkind: review\n", "mine"));
  auto week = zq::week_notes(v(), 7);
  ASSERT_TRUE(week);
  std::vector<std::string> paths;
  for (const auto& n : *week) paths.push_back(n.path);
  // Eight notes were written; Old, Stale word, Blank and Review drop out. This asserts rather than
  // expects because the lines below index into the list.
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "02-notes/Word.md");  // changed just now
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 1, paths.end()),
            (std::vector<std::string>{"02-notes/Fresh.md", "02-notes/Same a.md", "02-notes/Same b.md"}));
}

TEST_F(VaultTest, OrphansCountLinksFromOthersButNotFromReviews) {
  spit(file("Root.md"), note_text("title: r\n", "nothing"));
  spit(file("01-daily/Day.md"), note_text("title: d\n", "[[Self]]"));
  // A note's link to itself does not save it from being an orphan; only the link in Day.md does.
  spit(file("02-notes/Self.md"), note_text("title: s\n", "[[self]]"));
  spit(file("02-notes/Linked.md"), note_text("title: l\n", "x"));
  // Names match without regard to case, so "LINKED" reaches Linked.md. A target with a folder in
  // it is not cut down to its last part, so "02-notes/Root" leaves Root.md an orphan.
  spit(file("05-wiki/Page.md"), note_text("origin: ai\nkind: wiki\n", "[[LINKED]] [[02-notes/Root]]"));
  spit(file("02-notes/Only from review.md"), note_text("title: o\n", "x"));
  // The wiki page above is also `origin: ai` and its links count, so it is `kind: review` that
  // makes this link not count.
  spit(file("01-daily/Weekly.md"), note_text("kind: review\norigin: ai\n", "[[Only from review]]"));
  auto orphans = zq::orphan_notes(v());
  ASSERT_TRUE(orphans);
  EXPECT_EQ(*orphans, (std::vector<NoteLink>{{"02-notes/Only from review.md", "Only from review"}, {"Root.md", "Root"}}))
      << "Self is linked from Day; Linked from the wiki page; daily and wiki notes are never orphans";
  EXPECT_TRUE(zq::has_link(v(), "05-wiki/Page.md", "linked"));
  EXPECT_FALSE(zq::has_link(v(), "05-wiki/Page.md", "Root"));
}

TEST_F(VaultTest, KeptReviewsGetFreeNamesAiFrontMatterAndCommits) {
  auto first = zq::keep_review(v(), "Weekly review 2026-03-07", "Body\n");
  ASSERT_TRUE(first) << first.error().code();
  EXPECT_EQ(first->path, "01-daily/Weekly review 2026-03-07.md");
  std::string text = slurp(file(first->path));
  EXPECT_TRUE(text.starts_with("---\ntitle: Weekly review 2026-03-07\ncreated: ")) << text;
  EXPECT_NE(text.find("\nkind: review\norigin: ai\n---\n\nBody\n"), std::string::npos) << text;
  auto second = zq::keep_review(v(), "Weekly review 2026-03-07", "Again\n");
  ASSERT_TRUE(second);
  // A taken name gets a number after the title, and the earlier review keeps its file.
  EXPECT_EQ(second->path, "01-daily/Weekly review 2026-03-07 2.md");
  EXPECT_EQ(log(), (std::vector<std::string>{"Review 01-daily/Weekly review 2026-03-07 2.md",
                                             "Review 01-daily/Weekly review 2026-03-07.md"}));
  EXPECT_FALSE(zq::week_notes(v(), 7)->size()) << "a kept review is never in the week";
}

TEST_F(VaultTest, AddLinkJoinsTheSeeAlsoLineOrStartsAParagraph) {
  struct Case {
    std::string body;
    std::string to;
    std::string after;  // empty: unchanged and nothing committed
  };
  // The link joins a "See also" line only when that line ends the body; with "More." after it, a
  // new paragraph is started. Blank lines at the end shrink to one newline. An existing link
  // counts in any case, so "[[b]]" already covers "B". A name with a bracket, newline or tab is
  // declined without an error: the call succeeds and the body stays as it was.
  const std::vector<Case> cases = {
      {"Text\n\nSee also: [[A]]\n\n", "B", "Text\n\nSee also: [[A]], [[B]]\n"},
      {"See also: [[A]]\n\nMore.", "B", "See also: [[A]]\n\nMore.\n\nSee also: [[B]]\n"},
      {"", "B", "See also: [[B]]\n"},
      {"Has [[b]] already", "B", ""},
      {"x", "Odd [title", ""},
      {"x", "Two\nlines", ""},
      {"x", "Tab\there", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = "02-notes/N" + std::to_string(n++) + ".md";
    spit(file(path), note_text("title: n\n", c.body));
    // The note must be committed before the call. Otherwise `add_link` would first record it with
    // an Edit commit, and the count of `before + 1` below would be off by one.
    ASSERT_TRUE(v().commit("Create " + path));
    auto before = log().size();
    auto r = zq::add_link(v(), path, c.to, "See also");
    ASSERT_TRUE(r) << r.error().code();
    if (c.after.empty()) {
      EXPECT_EQ(r->body, c.body) << c.to;
      EXPECT_EQ(log().size(), before) << c.to;
      continue;
    }
    EXPECT_EQ(r->body, c.after) << c.body;
    // The note was written with a title alone, so this key can only come from `add_link`.
    EXPECT_NE(slurp(file(path)).find("updated: "), std::string::npos);
    EXPECT_EQ(log().front(), "Link " + path + " -> " + c.to);
    EXPECT_EQ(log().size(), before + 1) << "no Edit commit when the vault had nothing uncommitted";
  }
  // An uncommitted change is recorded first, so the Link commit holds the link alone.
  spit(file("02-notes/N0.md"), note_text("title: n\n", "Changed\n"));
  ASSERT_TRUE(zq::add_link(v(), "02-notes/N0.md", "C", "See also"));
  auto messages = log();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 2),
            (std::vector<std::string>{"Link 02-notes/N0.md -> C", "Edit 02-notes/N0.md"}));
  EXPECT_EQ(zq::add_link(v(), "02-notes/Missing.md", "C", "See also").error().code(), "err.note.not_found");
}

TEST_F(VaultTest, SavingAWikiPageTwiceKeepsItsFrontMatter) {
  // The colon is dropped from the file name, and the trailing blanks and empty lines of the body
  // become a single newline.
  auto first = zq::save_wiki(v(), "Garden: plans", "First  \n\n");
  ASSERT_TRUE(first) << first.error().code();
  EXPECT_EQ(first->path, "05-wiki/Garden plans.md");
  EXPECT_EQ(first->body, "First\n");
  std::string text = slurp(file(first->path));
  EXPECT_NE(text.find("kind: wiki\norigin: ai\n"), std::string::npos) << text;
  // The user adds a key of their own; the second save keeps it and `created`.
  std::string edited = text;
  // The edit is made on disk and not committed, which is why the log below holds an Edit commit
  // between the two Wiki commits.
  edited.insert(edited.find("kind: wiki"), "colour: green\n");
  spit(file(first->path), edited);
  auto second = zq::save_wiki(v(), "Garden: plans", "Second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created, first->created);
  std::string after = slurp(file(first->path));
  EXPECT_NE(after.find("colour: green\n"), std::string::npos) << after;
  EXPECT_TRUE(after.ends_with("---\n\nSecond\n"));
  EXPECT_EQ(log(), (std::vector<std::string>{"Wiki 05-wiki/Garden plans.md", "Edit 05-wiki/Garden plans.md",
                                             "Wiki 05-wiki/Garden plans.md"}));
  // The lookup takes the title as the user wrote it, colon included, and finds the same file as
  // the save did.
  EXPECT_TRUE(zq::wiki_page(v(), "Garden: plans"));
  EXPECT_FALSE(zq::wiki_page(v(), "Elsewhere"));
  // Nothing of "///" is left once the characters unfit for a file name are gone, so there is no
  // name to save under.
  EXPECT_EQ(zq::save_wiki(v(), "///", "x").error().code(), "err.note.title_empty");
}

TEST_F(VaultTest, AnUnreadableWikiPageIsNeverWrittenOver) {
  // The text is never committed, so the history holds no copy: a save that replaced the file would
  // lose these words for good.
  spit(file("05-wiki/Locked.md"), note_text("title: Locked\nmine: yes\n", "Uncommitted words"));
  std::string before = slurp(file("05-wiki/Locked.md"));
  // Bytes that are not UTF-8 make the page unreadable without touching its permissions.
  spit(file("05-wiki/Locked.md"), before + "\xff\xfe");
  auto r = zq::save_wiki(v(), "Locked", "New text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.note.read");
  EXPECT_EQ(slurp(file("05-wiki/Locked.md")), before + "\xff\xfe");
  // Not even an Edit commit is made, so the failure comes before anything is recorded.
  EXPECT_TRUE(log().empty());
}

TEST_F(VaultTest, FolderHintsSkipTheInboxAndDescribeTheOwnFolders) {
  fs::create_directories(file("00-inbox/old"));
  fs::create_directories(file("02-notes/garden"));
  spit(file("02-notes/n.md"), note_text("title: n\n", "x"));
  auto tree = v().tree();
  ASSERT_TRUE(tree);
  auto hints = zq::folder_hints(*tree);
  std::vector<std::string> paths;
  for (const auto& h : hints) paths.push_back(h.path);
  // The inbox is skipped together with its subfolder "old", and each parent comes before its
  // child.
  EXPECT_EQ(paths, (std::vector<std::string>{"01-daily", "02-notes", "02-notes/garden", "03-projects", "04-sources",
                                             "05-wiki"}));
  EXPECT_EQ(hints[0].description, "daily journal entries and things tied to one day");
  EXPECT_EQ(hints[1].description,
            "the user's own notes, ideas and things to remember; the default when nothing else fits");
  // A folder the user made has an empty description; it does not take over the one of its parent,
  // "02-notes".
  EXPECT_EQ(hints[2].description, "");
  EXPECT_EQ(hints[3].description, "work towards a goal with an end: plans, tasks, meeting notes");
  EXPECT_EQ(hints[4].description, "material written by others: clipped web pages, book and article notes, quotations");
  EXPECT_EQ(hints[5].description, "reference pages that explain one topic and are kept up to date");
}

TEST(LowerText, UnicodeLetters) {
  EXPECT_EQ(zq::lower_text("ÄBC Ωmega Ж"), "äbc ωmega ж");
  // Bengali has no letter case, so the text must come back byte for byte.
  EXPECT_EQ(zq::lower_text("বাংলা"), "বাংলা");
}

}  // namespace
}  // namespace vault_test
