// A temp file of the base filled by another writer through its name (as the printer fills it) and
// put in place beside the longest name the file system takes, or dropped when that fails.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "zq/base/files.h"

namespace fs = std::filesystem;

TEST(TempCommit, AnotherWritersFileReplacesTheTargetOrIsDropped) {
  static std::mt19937_64 rng{std::random_device{}()};
  const fs::path dir = fs::temp_directory_path() / ("zarni-temp-commit-" + std::to_string(rng()));
  fs::create_directories(dir);
  const fs::path target = dir / (std::string(251, 'n') + ".pdf");  // 255 bytes, the limit
  ASSERT_TRUE(zq::write_file_atomic(target, "old"));
  auto tmp = zq::make_temp_file(dir);
  ASSERT_TRUE(tmp) << tmp.error();
  // The other writer replaces the file under the name, as a "replace" stream does.
  const fs::path theirs = dir / "theirs";
  { std::ofstream(theirs) << "printed"; }
  fs::rename(theirs, tmp->path);
  ASSERT_TRUE(zq::commit_temp_file(*tmp, target));
  EXPECT_EQ(zq::read_file(target).value(), "printed");

  auto again = zq::make_temp_file(dir);
  ASSERT_TRUE(again);
  auto failed = zq::commit_temp_file(*again, dir / "missing" / "x.pdf");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  auto dropped = zq::make_temp_file(dir);
  ASSERT_TRUE(dropped);
  zq::discard_temp_file(*dropped);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{target.filename().string()});
  fs::remove_all(dir);
}
