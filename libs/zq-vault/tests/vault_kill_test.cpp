// A process that saves, renames and commits in a loop is killed with SIGKILL at random moments,
// many times over the same vault. After every kill each note must be whole and readable, and the
// repository must open with a readable HEAD commit, tree and index; afterwards commits still work.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "vault_fixture.h"

extern char** environ;

using namespace vault_test;
namespace fs = std::filesystem;

namespace {

// Starts the helper and waits until it says it has begun changing the vault.
pid_t start_churn(const fs::path& root, unsigned seed) {
  std::string prog = ZARNI_VAULT_CHURN, dir = root.string(), s = std::to_string(seed);
  char* argv[] = {prog.data(), dir.data(), s.data(), nullptr};
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buf[6] = {};
  ssize_t got = rc == 0 ? ::read(fds[0], buf, sizeof buf) : -1;
  ::close(fds[0]);
  if (rc != 0) return -1;
  if (got != 6) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

int tree_walk_blob(const char*, const git_tree_entry* e, void* payload) {
  auto* repo = static_cast<git_repository*>(payload);
  if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return 0;
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, git_tree_entry_id(e)) != 0) return -1;
  git_blob_free(blob);
  return 0;
}

// Empty when the repository is sound, else what is wrong with it.
std::string repository_problem(const fs::path& root) {
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return "open";
  std::string problem;
  git_object* tree = nullptr;
  git_index* index = nullptr;
  if (git_revparse_single(&tree, repo, "HEAD^{tree}") != 0) {
    problem = "HEAD";
  } else if (git_tree_walk(reinterpret_cast<git_tree*>(tree), GIT_TREEWALK_PRE, tree_walk_blob, repo) != 0) {
    problem = "tree";
  } else if (git_repository_index(&index, repo) != 0 || git_index_read(index, true) != 0) {
    problem = "index";
  }
  git_index_free(index);
  git_object_free(tree);
  git_repository_free(repo);
  return problem;
}

}  // namespace

TEST_F(VaultTest, KilledAtRandomItNeverLeavesABrokenNoteOrRepository) {
  // The kill window scales with how long one change and commit takes on this build and machine
  // (sanitizers make it many times slower), so that kills land before, inside and after commits.
  auto started = std::chrono::steady_clock::now();
  auto seed_note = v().create_note("", "seed");
  ASSERT_TRUE(seed_note);
  auto one_change = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  const long window = std::max<long>(40000, 12 * one_change.count());
  std::mt19937 rng(20240601);
  const int rounds = 60;
  int notes_checked = 0;
  int cut_commits = 0;  // kills that landed inside a commit
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = start_churn(root, rng());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % window));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper stopped by itself in round " << round;
    if (slurp(file(".git/zarni.lock")) == "busy") ++cut_commits;

    for (const auto& e : fs::recursive_directory_iterator(root / "02-notes")) {
      if (e.path().extension() != ".md" || e.path().filename().string().starts_with(".")) continue;
      std::string rel = "02-notes/" + e.path().filename().string();
      auto note = v().read_note_file(rel);
      ASSERT_TRUE(note) << rel;
      ASSERT_TRUE(note->meta.title.has_value()) << rel << " in round " << round << ":\n" << slurp(e.path());
      ASSERT_TRUE(note->body.empty() || note->body.ends_with("\nEND")) << rel << " in round " << round;
      ++notes_checked;
    }
    std::string problem = repository_problem(root);
    ASSERT_EQ(problem, "") << "round " << round;
  }
  EXPECT_GT(notes_checked, rounds);
  // Whatever temp files the kills left are gone once the vault is opened again.
  ASSERT_TRUE(zq::Vault::open(root));
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(zq::is_temp_file_name(e.path().filename().string())) << e.path();
  RecordProperty("cut_commits", cut_commits);
  std::printf("kills inside a commit: %d of %d\n", cut_commits, rounds);
  // The next commit succeeds although a kill may have left libgit2's lock files behind.
  spit(file("02-notes/after.md"), "---\ntitle: after\n---\n\nafter");
  auto c = v().commit("Edit notes");
  ASSERT_TRUE(c) << *c.error().param("reason");
  EXPECT_TRUE(*c);
  // The seed and the last commit at least; how many the churn made between depends on the machine's load.
  EXPECT_GE(log().size(), 2u);
}
