// The search commands through the real dispatcher and vault: statuses when a vault opens, a save
// re-indexed by the watcher, an index that cannot be opened, and the host's --settle.
#include <gtest/gtest.h>

#include "commands/notes.h"
#include "commands/search.h"
#include "support/notes_fixture.h"

using namespace zarni;
using namespace zarni::testing;
using zq::Json;

namespace {

// Fixture for the search commands: ok() invokes a command that must succeed, and states() lists
// the index statuses reported since the events were last taken.
class SearchCommands : public AppFixture {
 protected:
  // Uses EXPECT, so a failed call is reported but the test goes on with the error value as the
  // result.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << " " << r.value.dump();
    return r.value;
  }
  // Takes events of all names out of the shell and keeps only the index statuses, so a second call
  // sees only newer ones.
  std::vector<std::string> states() {
    std::vector<std::string> s;
    for (auto& e : shell.take_events())
      if (e.name == "index-status") s.push_back(e.payload["state"]);
    return s;
  }
};

TEST_F(SearchCommands, NoVault) {
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(ok("index_status").dump(), R"({"state":"","notes":0,"passages":0,"embedded":0})");
  auto r = call("search_notes", {{"query", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "err.vault.none");
  EXPECT_TRUE(known_tags(*app).empty());
  EXPECT_FALSE(search_passages(*app, "x", 3));
}

TEST_F(SearchCommands, OpeningSavingAndSearching) {
  ok("create_default_vault");
  ASSERT_TRUE(shell.wait_event("index-status"));
  settle_index(*app);
  Json note = ok("create_note", {{"folder", "02-notes"}, {"title", "গান"}});
  settle_index(*app);
  // Drops the events from opening the vault and creating the note, so that states() below reports
  // only what follows the save.
  shell.take_events();

  ok("save_note", {{"path", note["path"]}, {"body", "আমার সোনার বাংলা, আমি তোমায় ভালোবাসি।"}, {"tags", {"দেশ"}}});
  ASSERT_TRUE(shell.wait_event("vault-changed", std::chrono::seconds(5)));
  // Settling comes after the wait for vault-changed, so the save has already been noticed when the
  // index is asked to finish.
  settle_index(*app);
  // Only the last status is checked; the ones before it may vary.
  EXPECT_EQ(states().back(), "no_model");
  // The decomposed form of the query finds the note as well (ো written as ে + া).
  for (const char* q : {"সোনার", "\u09B8\u09C7\u09BE\u09A8\u09BE\u09B0"}) {
    Json hits = ok("search_notes", {{"query", q}});
    ASSERT_EQ(hits.size(), 1u) << q;
    EXPECT_EQ(hits[0]["path"], note["path"]);
    // An exact comparison: the score must be the same double as 1.0 / 61, about 0.0164.
    EXPECT_EQ(hits[0]["score"].get<double>(), 1.0 / 61);
  }
  // A query of spaces succeeds with an empty list; it is not an error.
  EXPECT_EQ(ok("search_notes", {{"query", "   "}}), Json::array());
  EXPECT_EQ(known_tags(*app), std::vector<std::string>{"দেশ"});
  auto passages = search_passages(*app, "বাংলা", 5);
  ASSERT_TRUE(passages);
  ASSERT_EQ(passages->size(), 1u);
  Json st = ok("index_status");
  EXPECT_EQ(st["state"], "no_model");
  EXPECT_EQ(st["notes"], 1);
}

TEST_F(SearchCommands, IndexThatCannotOpenSaysWhy) {
  fs::create_directories(base / "data" / "index.db");  // a folder where the database file belongs
  // ok() requires success here: an index that cannot open does not stop the vault from opening.
  ok("create_default_vault");
  auto r = call("search_notes", {{"query", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "err.index.failed");
  // The wording of the reason is left open; it only has to be there.
  EXPECT_FALSE(r.value["params"]["reason"].get<std::string>().empty());
  EXPECT_EQ(ok("index_status")["state"], "");
  // Closing the vault forgets the failure: without a vault it is "no vault" again.
  close_vault(*app);
  EXPECT_EQ(call("search_notes", {{"query", "x"}}).value["code"], "err.vault.none");
}

TEST_F(SearchCommands, HostSettlesBeforeAndAfter) {
  fs::create_directories(base / "config-home" / "app.zarni.desktop");
  fs::create_directories(base / "v" / "02-notes");
  // The note is on disk before the host starts, so the host has to find it by scanning.
  ASSERT_TRUE(zq::write_file_atomic(base / "v" / "02-notes" / "a.md", "alpha words\n"));
  ASSERT_TRUE(zq::write_file_atomic(base / "config-home" / "app.zarni.desktop" / "settings.json",
                                    Json{{"vault", (base / "v").string()}}.dump()));
  auto first = run_host(base, {"invoke", "--settle", "index_status", "{}"});
  EXPECT_EQ(first.out, "{\"state\":\"no_model\",\"notes\":1,\"passages\":1,\"embedded\":0}\n") << first.err;
  // The second search starts at pos, which proves that "no_model" was reported after "scanning".
  auto pos = first.err.find("\"scanning\"");
  EXPECT_NE(pos, std::string::npos);
  EXPECT_NE(first.err.find("\"no_model\"", pos), std::string::npos);
  // A second process, this time without --settle, must still find the note.
  auto found = run_host(base, {"invoke", "search_notes", "{\"query\":\"alpha\"}"});
  EXPECT_NE(found.out.find("02-notes/a.md"), std::string::npos) << found.err;
}

}  // namespace
