// The asset scope: what a page may load from disk. Real folders, files and links under a temp
// folder; every escape the page could try is refused.
#include "zq/platform/asset_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zq::platform {
namespace {

namespace fs = std::filesystem;

// A truncated or non-hex escape anywhere fails the whole decode, so "a%2" gives nullopt and not
// "a". The "%00" case expects a real one-byte string, built with an explicit length because a C
// literal would end at the NUL and compare as empty.
TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a%20b.png", "/a b.png"}, {"%2e%2E", ".."},         {"%E0%A6%AC", "\xE0\xA6\xAC"},
      {"plain", "plain"},         {"%", std::nullopt},      {"%4", std::nullopt},
      {"%zz", std::nullopt},      {"a%2", std::nullopt},    {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// A bare string prefix test would accept "/vault2/a.png" under "/vault". The folder counts as
// within itself, and a trailing slash on it changes nothing.
TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/v/a.png", "/v"));
  EXPECT_TRUE(path_within("/v", "/v"));
  EXPECT_TRUE(path_within("/v/x/y", "/v/"));
  EXPECT_FALSE(path_within("/vault2/a.png", "/vault"));
  EXPECT_FALSE(path_within("/", "/v"));
}

class Scope : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test begins with a fresh scope; the process
  // id keeps parallel runs out of each other's folders.
  fs::path root = fs::path(testing::TempDir()) / ("asset-scope-" + std::to_string(::getpid()));
  AssetScope scope;

  // The folders must come before the files, since ofstream creates no parent directories and would
  // fail here without a word.
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root / "vault" / "attachments");
    fs::create_directories(root / "vault" / ".git");
    fs::create_directories(root / "vault2");
    fs::create_directories(root / "other");
    // All files hold the same bytes, so expected differences between them come from name and
    // place, not content.
    for (auto p : {"vault/attachments/pic.png", "vault/a b.png", "vault2/x.png", "other/secret.png", "vault/.git/config",
                   "vault/.git/x.png", "vault/.hidden.png", "vault/page.html", "vault/note.md", "vault/PIC.JPG",
                   "vault/talk.mp3", "vault/secret.html"})
      std::ofstream(root / p) << "png";
    // Link and target both lie inside the vault, so a refusal here can't be put down to location:
    // the name says picture, the target is HTML.
    fs::create_symlink(root / "vault" / "secret.html", root / "vault" / "disguised.png");
    std::ofstream(root / "vault" / "\xE0\xA6\xAC.png") << "png";
    fs::create_symlink(root / "other" / "secret.png", root / "vault" / "link.png");
    fs::create_symlink(root / "other", root / "vault" / "linkdir");
    fs::create_symlink(root / "vault" / "a b.png", root / "other" / "into.png");
  }
  void TearDown() override { fs::remove_all(root); }

  // Joined as strings because fs::path's operator/ would drop root when rel starts with a slash.
  // Only rel is written percent-encoded; root goes in as it is.
  std::optional<fs::path> ask(const std::string& rel) const { return scope.resolve(root.string() + rel); }
};

// The file asked for exists, so the refusal comes from no folder being allowed yet.
TEST_F(Scope, StartsEmpty) {
  EXPECT_FALSE(ask("/vault/a%20b.png"));
  EXPECT_TRUE(scope.folders().empty());
}

TEST_F(Scope, ServesOnlyFilesInsideAllowedFolders) {
  scope.allow_only(root / "vault");
  // The escapes aim at a file that exists, so being missing can't explain their refusal. For
  // example "/vault/attachments/..%2F..%2Fother/secret.png" decodes to two steps up from
  // attachments, which lands on other/secret.png under root.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/vault/attachments/pic.png", true},
      {"/vault/a%20b.png", true},
      {"/vault/%E0%A6%AC.png", true},
      {"/vault/attachments/", false},             // a folder
      {"/vault/missing.png", false},
      {"/vault/../other/secret.png", false},
      {"/vault/%2e%2e/other/secret.png", false},
      {"/vault/%2E%2E%2Fother%2Fsecret.png", false},
      {"/vault/attachments/..%2F..%2Fother/secret.png", false},
      {"/vault/link.png", false},                 // a link that leads outside
      {"/vault/linkdir/secret.png", false},
      {"/vault2/x.png", false},                   // shares a prefix, not a folder
      {"/other/secret.png", false},
      {"/other/into.png", true},                  // a link from outside into the vault is the vault's file
      {"/vault/a%00b.png", false},
      {"/vault/%zz.png", false},
      {"/vault/PIC.JPG", true},                   // pictures and sound only, by a fixed table
      {"/vault/talk.mp3", true},
      {"/vault/page.html", false},
      {"/vault/note.md", false},
      {"/vault/disguised.png", false},            // the type of the file a link leads to counts
      {"/vault/.git/config", false},              // nothing hidden below the folder
      {"/vault/.git/x.png", false},
      {"/vault/.hidden.png", false},
  };
  for (const auto& [rel, served] : cases) EXPECT_EQ(ask(rel).has_value(), served) << rel;
  EXPECT_FALSE(scope.resolve("vault/a%20b.png"));  // relative
  EXPECT_FALSE(scope.resolve(""));
}

TEST_F(Scope, AllowingAFolderWithdrawsTheOneBefore) {
  scope.allow_only(root / "vault");
  scope.allow_only(root / "vault" / ".");  // the same folder again
  EXPECT_EQ(scope.folders().size(), 1u);
  EXPECT_TRUE(ask("/vault/a%20b.png"));
  scope.allow_only(root / "other");
  EXPECT_TRUE(ask("/other/secret.png"));
  EXPECT_TRUE(ask("/vault/link.png"));         // leads into the folder now allowed
  EXPECT_FALSE(ask("/vault/a%20b.png"));       // the folder switched away from
  EXPECT_FALSE(ask("/vault/attachments/pic.png"));
  // The expected path is canonical because the temp folder may itself be reached through a link.
  EXPECT_EQ(scope.folders(), std::vector<fs::path>{fs::canonical(root / "other")});
}

// The hidden-name rule applies below the allowed folder, so ".data" in the path leading to it must
// not block its files.
TEST_F(Scope, AHiddenFolderAboveTheVaultIsNoHiddenFile) {
  fs::create_directories(root / ".data" / "vault");
  std::ofstream(root / ".data" / "vault" / "pic.png") << "png";
  scope.allow_only(root / ".data" / "vault");
  EXPECT_TRUE(ask("/.data/vault/pic.png"));
}

// The last extension decides, in either case, so "a.png.html" is refused. In "/v/.png" the leading
// dot begins the name, and std::filesystem sees no extension there.
TEST(AssetContentType, NamesPicturesAndSoundOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"/v/a.png", "image/png"},   {"/v/a.JPEG", "image/jpeg"}, {"/v/a.webp", "image/webp"},
      {"/v/a.gif", "image/gif"},   {"/v/a.m4a", "audio/mp4"},   {"/v/a.html", std::nullopt},
      {"/v/a.htm", std::nullopt},  {"/v/a.js", std::nullopt},   {"/v/config", std::nullopt},
      {"/v/a.png.html", std::nullopt}, {"/v/.png", std::nullopt},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(asset_content_type(file), type) << file;
}

// Slashes stay, while each UTF-8 byte gets its own escape. A bare "%" would read as an escape, and
// "#" or "?" would end the URL's path.
TEST(AssetUrl, EncodesEverythingButPlainPathCharacters) {
  EXPECT_EQ(asset_url("/home/u/Zarni/a b.png"), "zarni-asset://localhost/home/u/Zarni/a%20b.png");
  EXPECT_EQ(asset_url("/v/\xE0\xA6\xAC%#?.png"), "zarni-asset://localhost/v/%E0%A6%AC%25%23%3F.png");
}

// Both ends are inclusive, so "bytes=0-99" means 100 bytes. A suffix counts back from the end:
// "-100" of 1000 starts at 900, and "-5000" is clamped to 0. A start at 1000 is past the last
// byte, 999, hence Unsatisfiable; reversed, multiple or malformed ranges fall back to Whole.
TEST(ByteRange, ReadsOneRangeOfTheFile) {
  struct Case {
    std::string header;
    std::uint64_t size;
    RangeAsk ask;
    std::uint64_t first, last;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, RangeAsk::Part, 0, 99},
      {"bytes=500-", 1000, RangeAsk::Part, 500, 999},
      {"bytes=-100", 1000, RangeAsk::Part, 900, 999},
      {"bytes=-5000", 1000, RangeAsk::Part, 0, 999},
      {"bytes=900-5000", 1000, RangeAsk::Part, 900, 999},
      {"bytes=1000-", 1000, RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 1000, RangeAsk::Whole, 0, 0},
      {"bytes=9-3", 1000, RangeAsk::Whole, 0, 0},
      {"items=0-1", 1000, RangeAsk::Whole, 0, 0},
      {"bytes=a-b", 1000, RangeAsk::Whole, 0, 0},
      {"", 1000, RangeAsk::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    ByteRange r;
    EXPECT_EQ(byte_range(c.header, c.size, r), c.ask) << c.header;
    // first and last are compared for Part alone; the zeros in the other rows are fillers.
    if (c.ask == RangeAsk::Part) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace zq::platform
