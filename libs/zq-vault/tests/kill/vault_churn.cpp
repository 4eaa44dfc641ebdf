// A helper for the crash test: changes a vault as fast as it can (creates, saves, renames,
// commits) until it is killed. Every body it writes ends with the line "END", so a reader can
// tell a whole note from a cut-off one.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "zq/vault/vault.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s VAULT SEED\n", argv[0]);
    return 2;
  }
  auto vault = zq::Vault::open(argv[1]);
  if (!vault) return 1;
  // Tells the test that the changes start now, so its random kill lands in them and not in start-up.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  std::mt19937 rng(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  std::string filler(4096, 'x');
  for (unsigned long i = 0;; ++i) {
    std::vector<std::string> notes;
    if (auto tree = vault->tree_of(vault->root() / "02-notes"))
      for (const auto& n : *tree)
        if (n.kind == zq::NodeKind::Note) notes.push_back(n.path);
    if (notes.size() < 4) {
      (void)vault->create_note("", "note " + std::to_string(rng() % 1000));
      continue;
    }
    const std::string& pick = notes[rng() % notes.size()];
    switch (rng() % 4) {
      case 0:
        (void)vault->rename_note(pick, "renamed " + std::to_string(rng() % 1000));
        break;
      case 1:
        (void)vault->commit("Edit " + pick);
        break;
      default:
        (void)vault->save_note(pick, "round " + std::to_string(i) + "\n" + filler.substr(rng() % 4000) + "\nEND",
                               {"t" + std::to_string(rng() % 5)});
    }
  }
}
