// The asset scope: what a page may load from disk. Real folders, files and links under a temp
// folder; every escape the page could try is refused.
#include "zq/platform/asset_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace zq::platform {
namespace {

namespace fs = std::filesystem;

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/a%20b.png", "/a b.png"}, {"%2e%2E", ".."},         {"%E0%A6%AC", "\xE0\xA6\xAC"},
      {"plain", "plain"},         {"%", std::nullopt},      {"%4", std::nullopt},
      {"%zz", std::nullopt},      {"a%2", std::nullopt},    {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/v/a.png", "/v"));
  EXPECT_TRUE(path_within("/v", "/v"));
  EXPECT_TRUE(path_within("/v/x/y", "/v/"));
  EXPECT_FALSE(path_within("/vault2/a.png", "/vault"));
  EXPECT_FALSE(path_within("/", "/v"));
}

class Scope : public testing::Test {
 protected:
  fs::path root = fs::path(testing::TempDir()) / ("asset-scope-" + std::to_string(::getpid()));
  AssetScope scope;

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root / "vault" / "attachments");
    fs::create_directories(root / "vault2");
    fs::create_directories(root / "other");
    for (auto p : {"vault/attachments/pic.png", "vault/a b.png", "vault2/x.png", "other/secret.png"})
      std::ofstream(root / p) << "png";
    std::ofstream(root / "vault" / "\xE0\xA6\xAC.png") << "png";
    fs::create_symlink(root / "other" / "secret.png", root / "vault" / "link.png");
    fs::create_symlink(root / "other", root / "vault" / "linkdir");
    fs::create_symlink(root / "vault" / "a b.png", root / "other" / "into.png");
  }
  void TearDown() override { fs::remove_all(root); }

  std::optional<fs::path> ask(const std::string& rel) const { return scope.resolve(root.string() + rel); }
};

TEST_F(Scope, StartsEmpty) {
  EXPECT_FALSE(ask("/vault/a%20b.png"));
  EXPECT_TRUE(scope.folders().empty());
}

TEST_F(Scope, ServesOnlyFilesInsideAllowedFolders) {
  scope.allow(root / "vault");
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
  };
  for (const auto& [rel, served] : cases) EXPECT_EQ(ask(rel).has_value(), served) << rel;
  EXPECT_FALSE(scope.resolve("vault/a%20b.png"));  // relative
  EXPECT_FALSE(scope.resolve(""));
}

TEST_F(Scope, GrowsByFoldersAndKeepsThem) {
  scope.allow(root / "vault");
  scope.allow(root / "vault" / ".");  // the same folder again
  EXPECT_EQ(scope.folders().size(), 1u);
  scope.allow(root / "other");
  EXPECT_TRUE(ask("/other/secret.png"));
  EXPECT_TRUE(ask("/vault/link.png"));
  EXPECT_EQ(scope.folders().size(), 2u);
}

TEST(AssetUrl, EncodesEverythingButPlainPathCharacters) {
  EXPECT_EQ(asset_url("/home/u/Zarni/a b.png"), "zarni-asset://localhost/home/u/Zarni/a%20b.png");
  EXPECT_EQ(asset_url("/v/\xE0\xA6\xAC%#?.png"), "zarni-asset://localhost/v/%E0%A6%AC%25%23%3F.png");
}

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
    if (c.ask == RangeAsk::Part) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace zq::platform
