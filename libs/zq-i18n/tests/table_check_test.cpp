// The build's table check, run as the build runs it, on small fixture tables: it must pass a
// sound table and fail, naming the key, for a missing key, a dropped placeholder, a text that
// differs from its fixed text and a key that the sources use but the table lacks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Runs the table script as a child process through the shell and judges it by its exit status and
// by the text it prints. run_check builds the command from paths fixed at build time, and data
// names the fixture tables passed to it. The tests cover the checking modes, the names a scan must
// leave unmentioned, and the generating mode, which must write nothing for a broken table.
struct CheckRun {
  int status = -1;
  std::string output;
};

CheckRun run_check(const std::string& args) {
  // The arguments are joined unquoted so that the shell splits them, which means the paths in them
  // must hold no spaces. Standard error is merged in because the tests search one text for all
  // messages.
  std::string command = std::string(ZARNI_PYTHON) + " " + ZARNI_GEN_TABLES + " " + args + " 2>&1";
  CheckRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  // pclose gives a wait status, not the exit code, so it has to be unpacked. A script ended by a
  // signal reads as -1, which matches neither the 0 nor the 1 that the cases expect.
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::string data(const std::string& name) { return std::string(ZARNI_TEST_DATA) + "/" + name; }

TEST(TableCheck, FixturesPassOrFailNamingTheProblem) {
  struct Case {
    std::string args;
    int status;
    // Each of these must occur somewhere in the output; their order is not checked.
    std::vector<std::string> said;
  };
  std::string fixture_sources = std::string(ZARNI_TEST_DATA) + "/../scan_fixture";
  std::vector<Case> cases = {
      {"--check " + data("good.tsv"), 0, {"2 keys in both languages"}},
      {"--check " + data("missing_bengali.tsv"), 1, {"ui.demo.title: missing in the Bengali table"}},
      {"--check " + data("dropped_placeholder.tsv"), 1, {"err.demo.save: placeholders differ", "only in English: %{reason}"}},
      {"--check-json " + data("missing_key.json"), 1, {"ui.demo.b: missing in the Bengali table"}},
      {"--check " + data("good.tsv") + " --given " + data("good.tsv"), 0, {"2 keys in both languages"}},
      {"--check " + data("good.tsv") + " --given " + data("fixed_differs.tsv"),
       1,
       {"1 problem(s)", "err.demo.save: the Bengali text differs from the fixed text",
        "fixed: সংরক্ষণ হয়নি: %{reason}"}},
      {"--check " + data("missing_bengali.tsv") + " --given " + data("good.tsv"), 1,
       {"ui.demo.title: missing in the Bengali table (fixed text: শিরোনাম)"}},
      {"--check " + data("good.tsv") + " --scan " + fixture_sources,
       1,
       {"missing from", "ui.demo.absent (first used at uses.cpp:3)", "ui.models.name.voice-en",
        "ui.tour.welcome_title (first used at page.ts:2)", "ui.mystery.… (a key built from this prefix"}},
  };
  for (const auto& c : cases) {
    CheckRun r = run_check(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    for (const auto& s : c.said) EXPECT_NE(r.output.find(s), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST(TableCheck, PresentKeysFileNamesAndMarkedLinesAreNotReported) {
  // The same command as the last row of the case table, where it is shown to report other keys.
  CheckRun r = run_check("--check " + data("good.tsv") + " --scan " + std::string(ZARNI_TEST_DATA) + "/../scan_fixture");
  for (const char* quiet : {"ui.demo.title", "review.json", "ui.demo.not_there"})
    EXPECT_EQ(r.output.find(quiet), std::string::npos) << quiet << "\n" << r.output;
}

TEST(TableCheck, GenerationRefusesABrokenTable) {
  std::string out = std::string(ZARNI_BUILD_DIR) + "/zq-i18n-check-fixture";
  // Files left by an earlier run would make the exists checks below fail; removing a file that is
  // not there is no error.
  std::filesystem::remove(out + ".cpp");
  std::filesystem::remove(out + ".json");
  // Without --check the arguments are the table and the two files to generate from it.
  CheckRun r = run_check(data("dropped_placeholder.tsv") + " " + out + ".cpp " + out + ".json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("err.demo.save"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(out + ".cpp"));
  EXPECT_FALSE(std::filesystem::exists(out + ".json"));
}

}  // namespace
