// A fresh vault in a temp folder for each test, and readers of its history straight from the
// repository (libgit2, with the same emptied configuration search paths as the library).
#pragma once
#include <git2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zq/base/json.h"
#include "zq/vault/vault.h"

namespace vault_test {

namespace fs = std::filesystem;

// The generator is static and seeded once per process, so each call takes the next 64-bit number
// and folders with the same tag do not collide.
inline fs::path temp_folder(const std::string& tag) {
  static std::mt19937_64 rng{std::random_device{}()};
  fs::path p = fs::temp_directory_path() / ("zarni-" + tag + "-" + std::to_string(rng()));
  fs::create_directories(p);
  return p;
}

// A failed read becomes the text "<missing>", so a comparison fails with something readable
// instead of touching an empty result.
inline std::string slurp(const fs::path& p) { return zq::read_file(p).value_or("<missing>"); }
inline void spit(const fs::path& p, std::string_view text) {
  // Parents are made first, so a test can write into folders that do not exist yet.
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(zq::write_file_atomic(p, text));
}

// Commit messages from HEAD back to the first commit.
inline std::vector<std::string> log_messages(const fs::path& root) {
  std::vector<std::string> out;
  git_repository* repo = nullptr;
  // Without the search in parent folders, a root that holds no repository gives an empty list and
  // not some repository further up.
  if (git_repository_open_ext(&repo, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return out;
  git_revwalk* walk = nullptr;
  git_revwalk_new(&walk, repo);
  // The push fails while HEAD has no commit yet, which is why a fresh vault has a log of size 0.
  if (git_revwalk_push_head(walk) == 0) {
    // The topological order keeps children before parents even when commits share one second.
    git_revwalk_sorting(walk, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
    git_oid id;
    while (git_revwalk_next(&id, walk) == 0) {
      git_commit* c = nullptr;
      git_commit_lookup(&c, repo, &id);
      out.emplace_back(git_commit_message(c));
      git_commit_free(c);
    }
  }
  git_revwalk_free(walk);
  git_repository_free(repo);
  return out;
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault sits one level below base, so tests can put files outside the vault that are still
    // removed with it.
    base = temp_folder("vault");
    root = base / "vault";
    auto v = zq::Vault::open(root);
    ASSERT_TRUE(v) << v.error().code();
    vault.emplace(*v);
  }
  void TearDown() override {
    // The error code overloads keep a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base, ec);
  }
  zq::Vault& v() { return *vault; }
  fs::path file(std::string_view rel) { return root / std::string(rel); }
  std::vector<std::string> log() { return log_messages(root); }

  fs::path base, root;
  std::optional<zq::Vault> vault;
};

}  // namespace vault_test
