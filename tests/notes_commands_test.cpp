// The open vault and the note commands through the real dispatcher, and the acceptance lines
// of the headless host.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/notes.h"
#include "support/notes_fixture.h"

using namespace zarni;
using namespace zarni::testing;
using zq::Json;

namespace {

// Drives the commands by name through `call`, inherited from the fixture. No vault is open when a
// test body starts, so a test that needs one runs create_default_vault first. `ok` and `code` wrap
// `call` for the expected outcome: the first yields the answer, the second the error code.
class NotesCommands : public AppFixture {
 protected:
  // A refusal is a non-fatal failure here: the error value is still returned and the test goes on,
  // so a caller that indexes the result may report follow-on failures.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << " " << r.value.dump();
    return r.value;
  }
  // Command errors are objects with a "code" field, but a badly shaped argument is answered with a
  // plain string. That string is returned dumped, so a comparison with an expected code fails and
  // prints the real message.
  std::string code(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << " " << r.value.dump();
    return r.value.is_object() ? r.value.value("code", "") : r.value.dump();
  }
};

TEST_F(NotesCommands, WithoutVault) {
  const std::pair<const char*, Json> calls[] = {
      {"list_tree", Json::object()},
      {"read_note", {{"path", "a.md"}}},
      {"save_note", {{"path", "a.md"}, {"body", "x"}, {"tags", Json::array()}}},
      {"checkpoint_note", {{"path", "a.md"}}},
      {"create_note", {{"folder", ""}, {"title", "t"}}},
      {"delete_folder", {{"path", "x"}}},
      {"note_history", {{"path", "a.md"}}},
      {"save_image", {{"bytes", {1, 2}}, {"extension", "png"}}},
  };
  // The arguments are well formed, so the missing vault is the one thing left to refuse.
  for (const auto& [name, args] : calls) EXPECT_EQ(code(name, args), "err.vault.none") << name;
  // Having no vault is a normal state for these two queries, so they succeed with null where the
  // commands above fail.
  EXPECT_EQ(ok("vault_info"), Json(nullptr));
  EXPECT_EQ(ok("image_file", {{"path", "a.md"}, {"src", "x.png"}}), Json(nullptr));
  commit_pending_edits(*app);  // nothing open: nothing to do, nothing thrown
  EXPECT_TRUE(shell.take_events().empty());
}

TEST_F(NotesCommands, DefaultVaultIsOpenedAndRemembered) {
  fs::create_directories(base / "Documents/Zarni/02-notes");
  // The note is written before the vault exists, to show that creating the default vault adopts a
  // folder already in place and leaves its files byte for byte as they were.
  ASSERT_TRUE(zq::write_file_atomic(base / "Documents/Zarni/02-notes/Kept.md", "---\ntitle: Kept\n---\n\nold words\n"));
  Json choice = ok("create_default_vault");
  EXPECT_EQ(choice, (Json{{"path", (base / "Documents/Zarni").string()}, {"name", "Zarni"}}));
  EXPECT_EQ(file(base / "Documents/Zarni/02-notes/Kept.md"), "---\ntitle: Kept\n---\n\nold words\n");
  for (const char* top : {"00-inbox", "01-daily", "02-notes", "03-projects", "04-sources", "05-wiki", ".git"})
    EXPECT_TRUE(fs::is_directory(base / "Documents/Zarni" / top)) << top;
  auto settings = zq::parse_strict(file(base / "config/settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["vault"], (base / "Documents/Zarni").string());
  // The shell is given access to exactly one folder, the opened vault; a second entry or a wider
  // folder would fail this.
  EXPECT_EQ(shell.allowed, std::vector<fs::path>{base / "Documents/Zarni"});
  EXPECT_EQ(ok("vault_info"), choice);

  // A restart opens the saved vault without rewriting the settings.
  close_vault(*app);
  EXPECT_EQ(ok("vault_info"), Json(nullptr));
  // The vault was closed in memory above, so the path can come back only from the saved settings.
  load_vault_at_start(*app);
  EXPECT_EQ(ok("vault_info"), choice);
}

TEST_F(NotesCommands, MissingSavedVaultGivesNoVault) {
  ok("create_default_vault");
  close_vault(*app);
  fs::remove_all(base / "Documents/Zarni");
  // The saved path now points at nothing. Starting must neither fail nor recreate the folder,
  // which would present an empty vault in place of the lost one.
  load_vault_at_start(*app);
  EXPECT_EQ(ok("vault_info"), Json(nullptr));
  EXPECT_FALSE(fs::exists(base / "Documents/Zarni"));
}

TEST_F(NotesCommands, NotesFoldersPicturesAndHistory) {
  ok("create_default_vault");
  Json note = ok("create_note", {{"folder", "02-notes"}, {"title", "Plan"}});
  ASSERT_EQ(note["path"], "02-notes/Plan.md");
  Json saved = ok("save_note", {{"path", "02-notes/Plan.md"}, {"body", "First\n"}, {"tags", {"work"}}});
  EXPECT_EQ(saved["changed"], true);
  EXPECT_EQ(saved["note"]["tags"], Json({"work"}));
  EXPECT_EQ(ok("checkpoint_note", {{"path", "02-notes/Plan.md"}}), true);
  // Checkpoint answers whether it committed something. The first call stored the saved body; with
  // no edit in between, the second finds nothing new and answers false.
  EXPECT_EQ(ok("checkpoint_note", {{"path", "02-notes/Plan.md"}}), false);
  Json history = ok("note_history", {{"path", "02-notes/Plan.md"}});
  ASSERT_GE(history.size(), 2u);
  // Entry 0 is the newest version, the one holding the saved text. The body comes back without the
  // tags that were saved along with it.
  EXPECT_EQ(ok("version_body", {{"id", history[0]["id"]}, {"path", "02-notes/Plan.md"}}), "First\n");

  EXPECT_EQ(ok("set_note_align", {{"path", "02-notes/Plan.md"}, {"align", "justify"}})["align"], "justify");
  EXPECT_EQ(ok("set_note_heading_align", {{"path", "02-notes/Plan.md"}, {"headingAlign", "center"}})["heading_align"],
            "center");
  // A note is addressed by its path, so rename and move answer with the new one, and the steps
  // below must use it: "Plan.md" becomes "Plan B.md", then moves under "03-projects/Site".
  Json renamed = ok("rename_note", {{"path", "02-notes/Plan.md"}, {"title", "Plan B"}});
  EXPECT_EQ(renamed["path"], "02-notes/Plan B.md");
  EXPECT_EQ(ok("create_folder", {{"parent", "03-projects"}, {"name", "Site"}}), "03-projects/Site");
  Json moved = ok("move_note", {{"path", "02-notes/Plan B.md"}, {"folder", "03-projects/Site"}});
  EXPECT_EQ(moved["path"], "03-projects/Site/Plan B.md");
  EXPECT_EQ(ok("read_note", {{"path", "03-projects/Site/Plan B.md"}})["body"], "First\n");

  // These eight bytes are the PNG signature with no image after it, which is enough for save_image
  // to accept them. The extension is passed in capitals to show that case does not matter.
  const Json png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  Json link = ok("save_image", {{"bytes", png}, {"extension", "PNG"}});
  ASSERT_TRUE(link.is_string());
  Json image = ok("image_file", {{"path", "03-projects/Site/Plan B.md"}, {"src", link}});
  ASSERT_TRUE(image.is_string()) << image.dump();
  EXPECT_TRUE(fs::exists(image.get<std::string>()));
  // The Windows extended-length prefix must not leak into a path handed to the page.
  EXPECT_FALSE(image.get<std::string>().starts_with("\\\\?\\"));
  // A web address, an inline data URI and a missing file all name no file in the vault; the answer
  // is null, not an error.
  for (const char* src : {"https://example.org/a.png", "data:image/png;base64,AAAA", "missing.png"})
    EXPECT_EQ(ok("image_file", {{"path", "03-projects/Site/Plan B.md"}, {"src", src}}), Json(nullptr)) << src;

  // 256 is one above the largest byte value. It must be refused with the argument's name, not
  // wrapped round to 0.
  auto bad_byte = call("save_image", {{"bytes", {1, 256}}, {"extension", "png"}});
  EXPECT_FALSE(bad_byte.ok);
  EXPECT_NE(bad_byte.value.dump().find("`bytes`"), std::string::npos) << bad_byte.value.dump();

  EXPECT_EQ(ok("delete_note", {{"path", "03-projects/Site/Plan B.md"}}), Json(nullptr));
  EXPECT_EQ(ok("delete_folder", {{"path", "03-projects/Site"}}), Json(nullptr));
  Json tree = ok("list_tree");
  ASSERT_TRUE(tree.is_array());
  EXPECT_EQ(tree[0]["name"], "00-inbox");

  EXPECT_EQ(code("read_note", {{"path", "../outside.md"}}), "err.vault.outside");

  // Pending typing is committed as "Edit notes".
  ok("create_note", {{"folder", "01-daily"}, {"title", "Today"}});
  ok("save_note", {{"path", "01-daily/Today.md"}, {"body", "typed"}, {"tags", Json::array()}});
  commit_pending_edits(*app);
  // False means the pending commit already took the typed text; had it been skipped, this
  // checkpoint would have committed it and answered true.
  EXPECT_EQ(ok("checkpoint_note", {{"path", "01-daily/Today.md"}}), false);
}

TEST_F(NotesCommands, PathArgumentsWithControlCharactersChangeNothing) {
  ok("create_default_vault");
  fs::path root = base / "Documents/Zarni";
  ok("create_note", {{"folder", "02-notes"}, {"title", "base"}});
  ok("save_note", {{"path", "02-notes/base.md"}, {"body", "kept"}, {"tags", Json::array()}});
  ok("checkpoint_note", {{"path", "02-notes/base.md"}});
  std::string before = file(root / "02-notes/base.md");
  Json tree_before = ok("list_tree");
  // The length is explicit because a C string would end at the NUL: 16 characters for
  // "02-notes/base.md", 1 for the NUL and 9 for "/other.md" make 26. Cut at the NUL by a system
  // call, it would name the existing note.
  const std::string cut("02-notes/base.md\0/other.md", 26);
  const std::string nul_folder("a\0b", 3);
  // The escape is U+202E, right-to-left override, which makes "dm.esab" display as "base.md". The
  // literal is split because "d" is a hex digit and would be read as part of the escape.
  const std::string rlo = "02-notes/\xE2\x80\xAE" "dm.esab";
  // Besides the NUL and the override, the list holds a trailing newline and a path into ".git",
  // which has no control character but is refused with the same code.
  const std::pair<const char*, Json> calls[] = {
      {"delete_note", {{"path", cut}}},
      {"read_note", {{"path", cut}}},
      {"save_note", {{"path", cut}, {"body", "lost"}, {"tags", Json::array()}}},
      {"rename_note", {{"path", cut}, {"title", "x"}}},
      {"move_note", {{"path", "02-notes/base.md"}, {"folder", nul_folder}}},
      {"create_note", {{"folder", nul_folder}, {"title", "x"}}},
      {"create_folder", {{"parent", nul_folder}, {"name", "x"}}},
      {"delete_folder", {{"path", std::string("02-notes\0", 9)}}},
      {"set_note_align", {{"path", cut}, {"align", "justify"}}},
      {"note_history", {{"path", cut}}},
      {"restore_note", {{"path", cut}, {"id", std::string(40, '0')}, {"pathThen", "02-notes/base.md"}}},
      {"checkpoint_note", {{"path", cut}}},
      {"read_note", {{"path", rlo}}},
      {"read_note", {{"path", "02-notes/base.md\n"}}},
      {"read_note", {{"path", ".git/HEAD.md"}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(code(name, args), "err.vault.outside") << name << " " << args.dump();
  // image_file reports a refused note path as it does a missing picture, with null.
  EXPECT_EQ(ok("image_file", {{"path", cut}, {"src", "x.png"}}), Json(nullptr));
  EXPECT_EQ(file(root / "02-notes/base.md"), before);
  // "a" is what the folder "a\0b" would have become if its name had been cut at the NUL.
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_EQ(ok("list_tree"), tree_before);
  EXPECT_EQ(ok("checkpoint_note", {{"path", "02-notes/base.md"}}), false);  // nothing was committed or changed
  // A new folder's name goes through the title rule: the NUL becomes a space.
  EXPECT_EQ(ok("create_folder", {{"parent", "03-projects"}, {"name", nul_folder}}), "03-projects/a b");
  // "com1" is a reserved device name on Windows, so it is refused on other platforms too.
  EXPECT_EQ(code("create_folder", {{"parent", ""}, {"name", "com1"}}), "err.note.title_reserved");
}

TEST_F(NotesCommands, ArgumentsAreReadInOrder) {
  // No vault is open, yet the complaint is about an argument: arguments are read before the vault
  // is looked up. With all of them absent, the one named is the first one read, `id` here and
  // `path` for restore_note.
  auto v = call("version_body", Json::object());
  EXPECT_FALSE(v.ok);
  EXPECT_NE(v.value.get<std::string>().find("`id`"), std::string::npos) << v.value.dump();
  auto r = call("restore_note", Json::object());
  EXPECT_NE(r.value.get<std::string>().find("`path`"), std::string::npos) << r.value.dump();
}

TEST_F(NotesCommands, ChooseVault) {
  // Cancelled: nothing changes.
  shell.list.answers.push_back(std::nullopt);
  // Folder choices are scripted: an answer is queued before each call, and an empty one stands for
  // a cancelled dialog.
  EXPECT_EQ(ok("choose_vault"), Json(nullptr));
  EXPECT_FALSE(fs::exists(base / "config/settings.json"));
  ASSERT_EQ(shell.list.titles.size(), 1u);

  fs::path chosen = base / "picked" / "My Notes";
  shell.list.answers.push_back(chosen);
  EXPECT_EQ(ok("choose_vault"), (Json{{"path", chosen.string()}, {"name", "My Notes"}}));
  EXPECT_TRUE(fs::is_directory(chosen / "00-inbox"));
  EXPECT_EQ(ok("vault_info")["path"], chosen.string());

  // The file-system root and the home folder are refused before anything is created.
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && *home);
  // Home is tried with and without a trailing slash, since the two spellings differ as paths but
  // mean the same folder. The error echoes the spelling that was chosen.
  for (fs::path broad : {fs::path("/"), fs::path(home), fs::path(std::string(home) + "/")}) {
    shell.list.answers.push_back(broad);
    auto r = call("choose_vault");
    ASSERT_FALSE(r.ok) << broad;
    EXPECT_EQ(r.value["code"], "err.vault.too_broad") << broad;
    EXPECT_EQ(r.value["params"]["path"], broad.string());
  }
  EXPECT_FALSE(fs::exists(fs::path(home) / "00-inbox"));
  EXPECT_FALSE(fs::exists(fs::path(home) / ".git"));
  // A folder inside home is fine.
  shell.list.answers.push_back(fs::path(home) / "Vault");
  EXPECT_TRUE(call("choose_vault").ok);

  shell.list.answers.push_back(fs::path("relative/place"));
  auto rel = call("choose_vault");
  ASSERT_FALSE(rel.ok);
  EXPECT_EQ(rel.value["code"], "err.vault.create");
  // A relative folder is reported as "?" and not echoed, unlike the broad folders above.
  EXPECT_EQ(rel.value["params"]["path"], "?");
  // The refused choice leaves the previously chosen vault open.
  EXPECT_EQ(ok("vault_info")["path"], (fs::path(home) / "Vault").string());
  fs::remove_all(fs::path(home) / "Vault");
}

TEST_F(NotesCommands, SettingsThatCannotBeWrittenKeepTheOpenVault) {
  Json first = ok("create_default_vault");
  fs::remove_all(base / "config");
  // A plain file now sits where the settings folder belongs, so "config/settings.json" cannot be
  // created under it. The default vault had to be made first, while saving still worked.
  ASSERT_TRUE(zq::write_file_atomic(base / "config", "not a folder"));
  shell.list.answers.push_back(base / "other");
  auto r = call("choose_vault");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "err.settings.save");
  // Settings are saved before the switch, so a failed save leaves the old vault open and in step
  // with what the next start will load.
  EXPECT_EQ(ok("vault_info"), first);
  EXPECT_TRUE(fs::is_directory(base / "other/.git"));  // prepared on disk, not opened
}

// Runs the host through `run_host`, with `base` holding its home, documents and settings. Separate
// runs share nothing but these folders, so what one run sees of an earlier one has come from disk.
class NotesHost : public ::testing::Test {
 protected:
  fs::path base;
  void SetUp() override {
    // The process id and test name keep parallel runs apart; leftovers under the same name are
    // removed before the folders are made.
    base = fs::temp_directory_path() / ("zarni-notes-host-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    fs::create_directories(base / "home");
    fs::create_directories(base / "Documents");
    fs::create_directories(base / "config-home/app.zarni.desktop");
  }
  void TearDown() override { fs::remove_all(base); }
  // Fixes the language so that message texts can be compared. It must be called before the host
  // runs, as it writes the whole settings file.
  void english() {
    ASSERT_TRUE(zq::write_file_atomic(base / "config-home/app.zarni.desktop/settings.json", "{\"locale\":\"en\"}"));
  }
};

TEST_F(NotesHost, WithoutVaultInEnglish) {
  english();
  const std::pair<const char*, const char*> calls[] = {
      {"list_tree", "{}"},
      {"read_note", R"({"path":"a.md"})"},
      {"save_note", R"({"path":"a.md","body":"","tags":[]})"},
      {"checkpoint_note", R"({"path":"a.md"})"},
  };
  for (auto [name, args] : calls) {
    auto r = run_host(base, {"invoke", name, args});
    // An error goes to standard output as JSON with exit status 1. The code is the same in any
    // language, while the message follows the locale.
    EXPECT_EQ(r.status, 1) << name;
    auto j = zq::parse_strict(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_EQ((*j)["code"], "err.vault.none") << name;
    EXPECT_EQ((*j)["message"], "No vault has been chosen yet.") << name;
  }
  for (auto [name, args] : {std::pair{"vault_info", "{}"}, std::pair{"image_file", R"({"path":"a.md","src":"b.png"})"}}) {
    auto r = run_host(base, {"invoke", name, args});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, "null\n") << name;
  }
}

TEST_F(NotesHost, CreateDefaultVault) {
  auto r = run_host(base, {"invoke", "create_default_vault", "{}"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto j = zq::parse_strict(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ(*j, (Json{{"path", (base / "Documents/Zarni").string()}, {"name", "Zarni"}}));
  auto settings = zq::parse_strict(zq::read_file(base / "config-home/app.zarni.desktop/settings.json").value_or(""));
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["vault"], (base / "Documents/Zarni").string());
  // The next start opens it.
  auto info = run_host(base, {"invoke", "vault_info", "{}"});
  // Unparsable output becomes null, which cannot equal the object from the first run.
  EXPECT_EQ(zq::parse_strict(info.out).value_or(Json()), *j);
}

TEST_F(NotesHost, ANulInAPathFromTheCommandLineIsRefused) {
  ASSERT_EQ(run_host(base, {"invoke", "create_default_vault", "{}"}).status, 0);
  ASSERT_EQ(run_host(base, {"invoke", "create_note", R"({"folder":"02-notes","title":"base"})"}).status, 0);
  fs::path note = base / "Documents/Zarni/02-notes/base.md";
  ASSERT_TRUE(fs::exists(note));
  for (auto [name, args] : {std::pair{"delete_note", R"({"path":"02-notes/base.md\u0000/other.md"})"},
                            std::pair{"read_note", R"({"path":"02-notes/base.md\u0000/other.md"})"},
                            std::pair{"create_note", R"({"folder":"a\u0000b","title":"x"})"},
                            std::pair{"move_note", R"({"path":"02-notes/base.md","folder":"a\u0000b"})"}}) {
    auto r = run_host(base, {"invoke", name, args});
    EXPECT_EQ(r.status, 1) << name << r.out << r.err;
    auto j = zq::parse_strict(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_EQ((*j)["code"], "err.vault.outside") << name;
  }
  // Had the path been cut at the NUL, delete_note would have removed this very note.
  EXPECT_TRUE(fs::exists(note));
  EXPECT_FALSE(fs::exists(base / "Documents/Zarni/a"));
}

}  // namespace
