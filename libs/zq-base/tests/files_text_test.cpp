// Whole files, the containment check and the text helpers, on real files in a temp folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "zq/base/files.h"
#include "zq/base/text.h"

namespace fs = std::filesystem;

namespace {

// The generator is static and seeded once per process, so each call draws a new number, and test
// processes running side by side are unlikely to share a folder.
fs::path fresh_folder() {
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path p = fs::temp_directory_path() / ("zarni-files-" + std::to_string(rng()));
  fs::create_directories(p);
  return p;
}

}  // namespace

// A temp name formed by adding a suffix to the target's name would be too long here, so the temp
// file needs a name of its own.
TEST(Files, AtomicWriteFitsBesideTheLongestNameAndLeavesNoTemp) {
  fs::path dir = fresh_folder();
  const fs::path name = dir / (std::string(251, 'n') + ".md");  // 254 bytes, one below the limit
  ASSERT_TRUE(zq::write_file_atomic(name, "first"));
  // The second write goes over an existing file, so replacing is covered as well as creating.
  ASSERT_TRUE(zq::write_file_atomic(name, "second"));
  EXPECT_EQ(zq::read_file(name).value(), "second");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The listing must hold the target alone; a leftover temp file would show up as a second name.
  EXPECT_EQ(names, std::vector<std::string>{name.filename().string()});
  // A failed write names the reason and leaves nothing behind.
  auto failed = zq::write_file_atomic(dir / "missing" / "x", "x");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  fs::remove_all(dir);
}

TEST(Files, PathWithinComparesWholeComponentsAsTheFileSystemDoes) {
  struct Case {
    const char *inner, *outer;
    bool within;
  };
  // "/vault2/a.png" begins with the text "/vault" but not with that component, which a plain
  // prefix comparison would miss. A trailing slash changes nothing on either side, a folder lies
  // within itself, and letter case counts.
  for (const Case& c : std::vector<Case>{{"/v/a.png", "/v", true},
                                         {"/v", "/v", true},
                                         {"/v/x/y", "/v/", true},
                                         {"/v/", "/v", true},
                                         {"/vault2/a.png", "/vault", false},
                                         {"/", "/v", false},
                                         {"/Case/notes2/m", "/Case/Notes2", false},
                                         {"/Case/Notes2/m", "/Case/Notes2", true},
                                         {"/V/a", "/v", false}})
    EXPECT_EQ(zq::path_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

TEST(Files, CanonicalWithinFollowsLinksAndConfines) {
  // The temp folder's own path may run through a link, so it is resolved first; otherwise the
  // expected paths below would not match the resolved results.
  fs::path base = fs::canonical(fresh_folder());
  fs::create_directories(base / "root" / "in");
  fs::create_directories(base / "out");
  // Two links inside root, one leading out and one staying in, show that the place a link leads to
  // decides and not its presence.
  fs::create_directory_symlink(base / "out", base / "root" / "away");
  fs::create_directory_symlink(base / "root" / "in", base / "root" / "here");
  const fs::path root = base / "root";
  // The answer is the resolved path, root/in, and not the link's name.
  EXPECT_EQ(zq::canonical_within(root, root / "here"), root / "in");
  EXPECT_EQ(zq::canonical_within(root, root), root);
  EXPECT_FALSE(zq::canonical_within(root, root / "away"));
  // A path that does not exist has no canonical form, so it gives no result even though its name
  // lies inside root.
  EXPECT_FALSE(zq::canonical_within(root, root / "missing"));
  fs::remove_all(base);
}

TEST(Files, EntryWithinTakesOnlyPlainNamesThatStayInTheFolder) {
  fs::path base = fs::canonical(fresh_folder());
  const fs::path folder = base / "rec";
  fs::create_directories(folder / "sub");
  fs::create_directories(base / "out");
  std::ofstream(folder / "sound.wav") << "x";
  std::ofstream(base / "out" / "victim.md") << "x";
  fs::create_symlink(base / "out" / "victim.md", folder / "link-out.wav");
  fs::create_symlink(folder / "sound.wav", folder / "link-in.wav");
  // The link's target is missing, so a check that treats it like a name not yet in use would let a
  // later write create a file in "out".
  fs::create_symlink(base / "out" / "gone.wav", folder / "dangling.wav");
  fs::create_directory_symlink(base / "out", folder / "away");
  ASSERT_EQ(::mkfifo((folder / "pipe.wav").c_str(), 0600), 0);
  fs::create_symlink(folder / "pipe.wav", folder / "link-to-pipe.wav");
  fs::create_directory_symlink(folder / "sub", folder / "link-to-sub");
  struct Case {
    std::string name;
    bool inside;
  };
  // The names fall into groups: an existing file or an unused name passes, a link passes only if
  // it ends at a regular file in the folder, and names with a separator, a backslash or a NUL are
  // refused. "..data" shows that only the exact names "." and ".." are special, not leading dots.
  // The explicit length 13 keeps the NUL and what follows it in the string: 9 + 1 + 3 bytes.
  for (const Case& c : std::vector<Case>{{"sound.wav", true},
                                         {"not-yet.mp3", true},
                                         {"link-in.wav", true},
                                         {"sub", false},  // only a file is read or replaced under a name
                                         {"link-to-sub", false},
                                         {"pipe.wav", false},
                                         {"link-to-pipe.wav", false},
                                         {"..data", true},
                                         {"link-out.wav", false},
                                         {"dangling.wav", false},
                                         {"away", false},
                                         {"", false},
                                         {".", false},
                                         {"..", false},
                                         {"../out/victim.md", false},
                                         {"sub/sound.wav", false},
                                         {"away/victim.md", false},
                                         {"..\\out\\victim.md", false},
                                         {(base / "out" / "victim.md").string(), false},
                                         {std::string("sound.wav\0.md", 13), false}}) {
    auto got = zq::entry_within(folder, c.name);
    EXPECT_EQ(got.has_value(), c.inside) << c.name;
    if (got) {
      // The path comes back as folder plus name with links unresolved, so link-in.wav stays
      // link-in.wav.
      EXPECT_EQ(*got, folder / c.name);
    }
  }
  fs::remove_all(base);
}

TEST(Files, ReadFileTakesRegularFilesOnlyAndNeverWaitsOnAPipe) {
  fs::path dir = fresh_folder();
  std::ofstream(dir / "note.md") << "text";
  fs::create_symlink(dir / "note.md", dir / "link.md");
  fs::create_directory(dir / "folder.md");
  // The pipe is also reached through a link, so the check has to look at what a link leads to and
  // not at the link.
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe.md", dir / "link-to-pipe.md");
  EXPECT_EQ(zq::read_file(dir / "note.md").value(), "text");
  // Links are followed, so link.md reads as the note's text.
  EXPECT_EQ(zq::read_file(dir / "link.md").value(), "text");
  // A pipe with no writer would hold a blocking open forever; here each answers at once.
  for (const char* name : {"folder.md", "pipe.md", "link-to-pipe.md", "missing.md"}) {
    auto got = zq::read_file(dir / name);
    ASSERT_FALSE(got) << name;
    EXPECT_FALSE(got.error().empty()) << name;
  }
  fs::remove_all(dir);
}

TEST(Files, MakeFoldersWithinStopsAtALinkLeadingOut) {
  fs::path base = fs::canonical(fresh_folder());
  const fs::path root = base / "vault";
  fs::create_directories(root / "inside");
  fs::create_directories(base / "out");
  fs::create_directories(root / "linked-in");
  fs::create_directory_symlink(root / "inside", root / "here");
  fs::create_directory_symlink(base / "out", root / "away");
  std::ofstream(root / "file") << "x";
  // Neither folder exists yet, so both levels are created in one call.
  EXPECT_EQ(zq::make_folders_within(root, "attachments/scans").value(), root / "attachments" / "scans");
  EXPECT_TRUE(fs::is_directory(root / "attachments" / "scans"));
  // Repeating the call is no error: folders that already exist are accepted.
  EXPECT_EQ(zq::make_folders_within(root, "attachments/scans").value(), root / "attachments" / "scans");
  // A link that stays inside root may be passed through. The returned path keeps the link's name,
  // while the folder itself appears in root/inside.
  EXPECT_EQ(zq::make_folders_within(root, "here/scans").value(), root / "here" / "scans");
  EXPECT_TRUE(fs::is_directory(root / "inside" / "scans"));
  // The ways out are a link in the middle, a link as the last part, and ".." at the start or after
  // a name: "a/../../out" goes down one level and up two. "file/scans" fails because a file stands
  // where a folder is needed.
  for (const char* rel : {"away/scans", "away", "file/scans", "../out/scans", "a/../../out"}) {
    auto got = zq::make_folders_within(root, rel);
    EXPECT_FALSE(got) << rel;
  }
  // Refusing is not enough: nothing may have been created outside before the refusal.
  EXPECT_TRUE(fs::is_empty(base / "out"));
  fs::remove_all(base);
}

TEST(Files, StaleTempSweepRemovesOnlyOurUnlockedTempFiles) {
  fs::path dir = fresh_folder();
  // The pattern swept is ".zq-", twelve lower-case hex digits and ".tmp".
  const std::string stale = ".zq-0123456789ab.tmp";
  std::ofstream(dir / stale) << "left by a killed write";
  auto busy = zq::make_temp_file(dir);  // a writer still at work holds its lock
  ASSERT_TRUE(busy);
  // Each name misses the pattern in one way: an unrelated name, upper-case digits, eleven digits
  // instead of twelve, text in front, text behind.
  const std::vector<std::string> kept = {"settings.json", ".zq-0123456789AB.tmp", ".zq-0123456789a.tmp",
                                         "x.zq-0123456789ab.tmp", ".zq-0123456789ab.tmp.bak"};
  for (const auto& name : kept) std::ofstream(dir / name) << "x";
  // This name fits the pattern but belongs to a folder, which the sweep must leave.
  fs::create_directory(dir / ".zq-aaaaaaaaaaaa.tmp");
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / ".zq-bbbbbbbbbbbb.tmp") << "x";  // not this folder's
  zq::remove_stale_temp_files_in(dir);
  EXPECT_FALSE(fs::exists(dir / stale));
  EXPECT_TRUE(fs::exists(busy->path));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".zq-aaaaaaaaaaaa.tmp"));
  EXPECT_TRUE(fs::exists(dir / "sub" / ".zq-bbbbbbbbbbbb.tmp"));
  ::close(busy->fd);
  // Closing the descriptor dropped the lock, so the same file now counts as stale. This shows that
  // the lock alone had protected it.
  zq::remove_stale_temp_files_in(dir);
  EXPECT_FALSE(fs::exists(busy->path));
  fs::remove_all(dir);
}

TEST(Text, DecodingTrimmingAndSplitting) {
  std::string s = "a\xE0\xA6\x95\xFF";  // a, ক, a stray byte
  std::size_t i = 0;
  EXPECT_EQ(zq::next_cp(s, i), U'a');
  EXPECT_EQ(zq::next_cp(s, i), U'\u0995');
  EXPECT_EQ(zq::next_cp(s, i), U'\uFFFD');
  EXPECT_EQ(i, s.size());
  // The last byte of a three-byte sequence is missing. The decoder moves on by one byte only, so
  // the rest is read afresh and an index always advances.
  std::string truncated = "\xE0\xA6";
  i = 0;
  EXPECT_EQ(zq::next_cp(truncated, i), U'\uFFFD');
  EXPECT_EQ(i, 1u);
  // U+3000 and U+00A0 are white space outside ASCII, and the space between the words stays.
  EXPECT_EQ(zq::trim_ws("\u3000 a b\u00A0\n"), "a b");
  EXPECT_EQ(zq::split_ws(" a\u2003b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(zq::valid_utf8("\xE0\xA6\x95"));
  // In order: an overlong NUL, the surrogate U+D800, a value above U+10FFFF and a cut sequence.
  for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\xA6"}) EXPECT_FALSE(zq::valid_utf8(bad));
}

// Trimming finds the end from the back and validation skips ASCII eight bytes at a time: both
// must agree with a plain forward reading of every mix of white space, stray bytes and scalars.
TEST(Text, TrimAndValidationAgreeWithAForwardReading) {
  // Both ends start at s.size(), so text of white space alone yields an empty view. Otherwise
  // start is fixed at the first other scalar and end follows the last one.
  auto forward_trim = [](std::string_view s) {
    std::size_t start = s.size(), end = s.size(), i = 0;
    bool seen = false;
    while (i < s.size()) {
      std::size_t at = i;
      if (!zq::is_white_space(zq::next_cp(s, i))) {
        if (!seen) start = at;
        seen = true;
        end = i;
      }
    }
    return s.substr(start, end - start);
  };
  // The pieces hold no overlong forms or surrogates, so a text is valid exactly when no scalar
  // decodes to a replacement it does not spell out.
  auto forward_valid = [](std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      std::size_t at = i;
      if (zq::next_cp(s, i) == 0xFFFD && s.substr(at, i - at) != "\xEF\xBF\xBD") return false;
    }
    return true;
  };
  // Pieces can join into new sequences: E2 80 followed by 80 forms U+2000, which is white space.
  // The expected result is therefore computed from the joined text and not from the pieces.
  const std::vector<std::string> pieces = {" ",    "a",    "\xE2\x80\xA8", "\xE3\x80\x80", "\x80",     "\xE2\x80",
                                           "\xC2\xA0", "\xFF", "\n",           "abcdefgh",     "\xE0\xA6\x95", "\xF0\x9F\x98\x80"};
  std::uint32_t seed = 7;
  // The fixed seed makes each run test the same texts, so a failure can be repeated. n % 8 gives 0
  // to 7 pieces, so empty text is included.
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (int k = 0, count = int(n % 8); k < count; ++k) {
      seed = seed * 1103515245u + 12345u;
      // The higher bits are used because the low bits of such a generator repeat after a short
      // period.
      s += pieces[(seed >> 16) % pieces.size()];
    }
    ASSERT_EQ(zq::trim_ws(s), forward_trim(s)) << s;
    ASSERT_EQ(zq::valid_utf8(s), forward_valid(s)) << s;
  }
}

// Validation skips ASCII in blocks of 32 and then 8 bytes: a sequence, bad or good, at any place
// of a long ASCII text (first or last byte of a block, or in the tail after the blocks) is read.
TEST(Text, ValidationReadsASequenceAtEveryPlaceOfLongAsciiText) {
  // 80 is two blocks of 32 and two of 8, so moving the piece from 0 to 80 takes it across each
  // kind of block and into the tail.
  const std::string ascii(80, 'a');
  const std::pair<std::string_view, bool> pieces[] = {{"\xFF", false},     {"\x80", false},
                                                      {"\xE0\xA6", false}, {"\xC0\x80", false},
                                                      {"\xC3\xA9", true},  {"\xF0\x9F\x98\x80", true}};
  for (std::size_t at = 0; at <= ascii.size(); ++at)
    for (auto [piece, valid] : pieces) {
      // The ASCII goes on after the piece, so a cut sequence is tested both before a letter and,
      // at 80, at the end of the text.
      const std::string s = ascii.substr(0, at) + std::string(piece) + ascii.substr(at);
      ASSERT_EQ(zq::valid_utf8(s), valid) << "at " << at;
    }
}

// Collapsing copies runs of ASCII whole, and stepping back reads the
// last scalar from the back: both must agree with forward readings (split_ws, next_cp); the
// scalars read as well formed are exactly those of valid text and are written back as they came.
TEST(Text, CollapsingAndSteppingBackAgreeWithAForwardReading) {
  // This adds further white space (U+0085, U+1680), overlong and surrogate forms, a value above
  // U+10FFFF, and U+FFFD spelled out in three bytes. The last must be told apart from the U+FFFD
  // that stands for a stray byte.
  const std::vector<std::string> pieces = {" ",
                                           "a",
                                           "\xE2\x80\xA8",
                                           "\xE3\x80\x80",
                                           "\x80",
                                           "\xE2\x80",
                                           "\xC2\xA0",
                                           "\xFF",
                                           "\t\n",
                                           "abcdefgh",
                                           "\xE0\xA6\x95",
                                           "\xF0\x9F\x98\x80",
                                           "\xC2\x85",
                                           "\xE1\x9A\x80",
                                           "\xC2",
                                           "\xC0\xA0",
                                           "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xEF\xBF\xBD"};
  std::uint32_t seed = 11;
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (int k = 0, count = int(n % 8); k < count; ++k) {
      seed = seed * 1103515245u + 12345u;
      s += pieces[(seed >> 16) % pieces.size()];
    }
    std::string joined;
    // Words from split_ws joined by single spaces are by definition the collapsed text, with no
    // space at either end.
    for (auto piece : zq::split_ws(s)) joined += (joined.empty() ? "" : " ") + std::string(piece);
    ASSERT_EQ(zq::collapse_ws(s), joined) << s;
    std::vector<std::size_t> ends;
    std::string rewritten;
    bool all_well_formed = true;
    for (std::size_t i = 0; i < s.size();) {
      const zq::Scalar c = zq::scalar_at(s, i);
      // Ill-formed bytes are copied raw and well-formed scalars are encoded again, so the
      // rewritten text equals s only if decoding and append_utf8 undo each other.
      all_well_formed = all_well_formed && zq::well_formed(c);
      if (!zq::well_formed(c))
        rewritten += s.substr(i, c.len);
      else
        zq::append_utf8(rewritten, c.cp);
      i += c.len;
      ends.push_back(i);
    }
    ASSERT_EQ(rewritten, s);
    ASSERT_EQ(all_well_formed, zq::valid_utf8(s)) << s;
    // Back from each end a forward reading reached, the same scalar comes out when it is well formed.
    std::size_t start = 0;
    for (std::size_t end : ends) {
      const zq::Scalar forward = zq::scalar_at(s, start);
      const zq::Scalar back = zq::scalar_before(s, end);
      // A length above 1 separates a U+FFFD written in the text from a stray byte, which has
      // length 1. For a stray byte only the length is compared.
      if (forward.len > 1 || forward.cp != 0xFFFD) {
        ASSERT_EQ(back.cp, forward.cp) << s << " at " << end;
        ASSERT_EQ(back.len, forward.len) << s << " at " << end;
      } else {
        ASSERT_EQ(back.len, 1u) << s << " at " << end;
      }
      // Each end is the start of the next scalar, so the forward reading is repeated without
      // storing the starts.
      start = end;
    }
  }
}

TEST(Text, PercentDecoding) {
  // Hex digits count in both cases, and three escapes can make up one character. The failures are
  // a "%" with no digit, with one digit at the end of the text, and with letters that are not hex.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a%20b.png", "/a b.png"}, {"%2e%2E", ".."}, {"%E0%A6%AC", "\xE0\xA6\xAC"}, {"plain", "plain"},
      {"%", std::nullopt},        {"%4", std::nullopt}, {"%zz", std::nullopt},    {"a%2", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zq::percent_decode(in), out) << in;
  EXPECT_EQ(zq::hex_value('f'), 15);
  EXPECT_EQ(zq::hex_value('G'), -1);
}
