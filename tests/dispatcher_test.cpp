// The command layer end to end in one process: dispatch by exact name, the argument readers and
// their rejection texts, sync and async answers, the error object of a failed body, registration
// mistakes stopping the program, and an App that ends while its tasks are still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/capture.h"

#include "app.h"
#include "commands.h"
#include "zq/i18n.h"

namespace zarni {
namespace {

// Drives a CommandTable against a real App without a window: the shell drops events, and its
// dialogs answer as if cancelled. In the fixture tests call() builds an Invocation, hands it to
// invoke_handler, falls back to reject_unknown when no body took it, and waits on a future, so
// sync and async answers are read the same way. Bodies are registered under listed names, since
// add() stops the program for an unlisted one. The tests outside the fixture cover the full
// registration, the end of an App with tasks waiting, and the list itself.
class NullDialogs : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_file(const std::string&, const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> pick_files(const std::string&, const std::vector<FileFilter>&) override {
    return {};
  }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&,
                                                 const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
};

class QuietShell : public ShellHooks {
 public:
  NullDialogs d;
  void emit(std::string_view, const std::string&, std::string_view) override {}
  Dialogs& dialogs() override { return d; }
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
};

struct Reply {
  bool handled;
  bool ok;
  std::string json;
};

class Dispatch : public testing::Test {
 protected:
  // Members are destroyed in reverse order: first the table, then the App, then the shell both
  // depend on. Keep this order when adding members.
  QuietShell shell;
  App app{shell, Folders{"/nonexistent", "/nonexistent", "/nonexistent", "/nonexistent"}};
  CommandTable table{app};

  // Blocks until the command has answered, because respond captures the local promise and counter
  // by reference. A command that never answers hangs the test here, and a second answer makes
  // set_value throw, since a promise can be set only once.
  Reply call(std::string name, Json payload = Json::object(), bool bytes = false) {
    std::promise<std::pair<bool, std::string>> p;
    auto f = p.get_future();
    Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(payload);
    inv.bytes_payload = bytes;
    int answers = 0;
    inv.respond = [&p, &answers](bool ok, std::string json) {
      ++answers;
      p.set_value({ok, std::move(json)});
    };
    bool handled = table.invoke_handler(inv);
    // An unhandled invocation has had no answer yet. Without this call f.get() would wait forever.
    if (!handled) reject_unknown(inv);
    auto [ok, json] = f.get();
    EXPECT_EQ(answers, 1);
    return {handled, ok, json};
  }
};

TEST_F(Dispatch, UnknownNamesAreRejectedAsNotFound) {
  // A live "ask" makes "Ask", "ASK" and "as" near misses, so folding case or matching prefixes
  // would show up as a handled call.
  table.add("ask", [](Call&) -> Answer { return Json(); });
  for (const char* name : {"Ask", "ASK", "as", "", "set_note_heading_alignx", "no_such_command"}) {
    auto r = call(name);
    EXPECT_FALSE(r.handled) << name;
    EXPECT_FALSE(r.ok);
    // The name goes into the text unchanged: the empty name gives "Command  not found" with two
    // spaces.
    EXPECT_EQ(r.json, zq::quote(std::string("Command ") + name + " not found"));
  }
  // A listed command whose body has not been registered answers the same way.
  EXPECT_EQ(call("vault_info").json, "\"Command vault_info not found\"");
}

TEST_F(Dispatch, ArgumentsAreReadByKeyInOrder) {
  // The readers do not stop the body when one fails; bad() is asked once after all of them, and
  // the Json() returned then is replaced by the rejection. The first failed read decides the text:
  // with a bytes payload no key can be read, yet the answer names only `path`.
  table.add("save_note", [](Call& c) -> Answer {
    auto path = c.text("path");
    auto body = c.text("body");
    auto tags = c.text_list("tags");
    if (c.bad()) return Json();
    return Json{{"path", path}, {"body", body}, {"tags", tags}};
  });
  // The keys arrive in another order and with one too many. The answer still starts with path, so
  // Json keeps the order in which the body inserted the keys, and the unknown `extra` is ignored.
  auto ok = call("save_note", {{"tags", {"a"}}, {"body", "b"}, {"path", "p"}, {"extra", 1}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, R"({"path":"p","body":"b","tags":["a"]})");

  struct Case {
    Json payload;
    bool bytes;
    std::string rejection;
  } cases[] = {
      {{{"path", "p"}, {"tags", Json::array()}}, false,
       "invalid args `body` for command `save_note`: command save_note missing required key body"},
      {{{"path", nullptr}, {"body", "b"}, {"tags", Json::array()}}, false,
       "invalid args `path` for command `save_note`: invalid type: null, expected a string"},
      {{{"path", "p"}, {"body", "b"}, {"tags", {1}}}, false,
       "invalid args `tags` for command `save_note`: invalid type: integer `1`, expected a string"},
      {Json::object(), true,
       "invalid args `path` for command `save_note`: command save_note expected a value for key path but the IPC "
       "call used a bytes payload"},
  };
  for (const auto& k : cases) {
    auto r = call("save_note", k.payload, k.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, zq::quote(k.rejection));
  }
}

TEST_F(Dispatch, NumberAndOptionalReaders) {
  table.add("cancel_ask", [](Call& c) -> Answer {
    // u64 converts nothing. -1 is an integer out of range and gives "invalid value", while 1.5 and
    // the string "1" are the wrong kind and give "invalid type".
    auto id = c.u64("id");
    if (c.bad()) return Json();
    return Json(id);
  });
  table.add("ask_help", [](Call& c) -> Answer {
    // A null and an absent key both come back as an empty optional, so both calls below answer
    // null and neither is a rejection.
    auto q = c.opt_text("question");
    if (c.bad()) return Json();
    return q ? Json(*q) : Json();
  });
  EXPECT_EQ(call("cancel_ask", {{"id", 7}}).json, "7");
  EXPECT_EQ(call("cancel_ask", {{"id", -1}}).json,
            "\"invalid args `id` for command `cancel_ask`: invalid value: integer `-1`, expected u64\"");
  EXPECT_EQ(call("cancel_ask", {{"id", 1.5}}).json,
            "\"invalid args `id` for command `cancel_ask`: invalid type: floating point `1.5`, expected u64\"");
  EXPECT_EQ(call("cancel_ask", {{"id", "1"}}).json,
            "\"invalid args `id` for command `cancel_ask`: invalid type: string \\\"1\\\", expected u64\"");
  EXPECT_EQ(call("ask_help", {{"question", nullptr}}).json, "null");
  EXPECT_EQ(call("ask_help").json, "null");
}

TEST_F(Dispatch, AlignmentArguments) {
  table.add("set_note_align", [](Call& c) -> Answer {
    // Two spellings are accepted, the bare string and an object with the name as key and null as
    // value. Both are read to the same "justify". Case counts, and a value other than null under
    // the key is refused.
    auto a = c.align("align");
    if (c.bad()) return Json();
    return Json(a);
  });
  EXPECT_EQ(call("set_note_align", {{"align", "justify"}}).json, "\"justify\"");
  EXPECT_EQ(call("set_note_align", {{"align", {{"justify", nullptr}}}}).json, "\"justify\"");
  EXPECT_FALSE(call("set_note_align", {{"align", "Justify"}}).ok);
  EXPECT_FALSE(call("set_note_align", {{"align", {{"justify", 1}}}}).ok);
  EXPECT_FALSE(call("set_note_align", {{"align", 1}}).ok);
}

TEST_F(Dispatch, FailedBodyAnswersTheErrorObject) {
  // The message is looked up in the current language, and true selects the English text expected
  // below.
  zq::i18n::set_language(true);
  table.add("list_tree", [](Call&) -> Answer { return std::unexpected(zq::AppError("err.vault.none")); });
  auto r = call("list_tree");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, R"({"code":"err.vault.none","message":"No vault has been chosen yet.","params":{}})");
}

TEST_F(Dispatch, AsyncCommandsAnswerLaterFromTheRuntime) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The body blocks until the test releases it. Were it run on the caller's thread, invoke_handler
  // would never return and release.set_value() would never be reached. call() cannot be used here,
  // because it waits for the answer.
  table.add("search_notes", [released](Call& c) -> Answer {
    auto q = c.text("query");
    if (c.bad()) return Json();
    released.wait();
    return c.app.runtime.blocking([q] { return Json::array({q}); });
  });
  std::promise<std::string> p;
  auto f = p.get_future();
  Invocation inv;
  inv.name = "search_notes";
  inv.payload = {{"query", "x"}};
  inv.respond = [&p](bool, std::string json) { p.set_value(json); };
  EXPECT_TRUE(table.invoke_handler(inv));  // returned before the body could finish
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(f.get(), R"(["x"])");
}

TEST_F(Dispatch, RegistrationMistakesStopTheProgramNamingTheCommand) {
  // The App has threads of its own, so the death tests start a fresh process instead of going on
  // from a bare fork. That child runs this test again from the top, which is how it too has
  // list_tree registered before the second add.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [](Call&) -> Answer { return Json(); };
  EXPECT_DEATH(table.add("list_treee", body), "command `list_treee` is registered but missing from COMMAND_LIST");
  table.add("list_tree", body);
  EXPECT_DEATH(table.add("list_tree", body), "command `list_tree` is registered twice");
}

TEST(CommandList, EveryAreaRegistersOnlyListedNamesOnce) {
  QuietShell shell;
  App app{shell, Folders{"/nonexistent", "/nonexistent", "/nonexistent", "/nonexistent"}};
  CommandTable table{app};
  register_all_commands(table);  // a mistake would have stopped the program here
  EXPECT_TRUE(table.registered("read_note"));
}

TEST(AppEnd, QueuedTasksFinishBeforeTheStateObjectsGo) {
  QuietShell shell;
  std::atomic<int> ran{0};
  constexpr int TASKS = 64;
  std::promise<void> release;
  auto released = release.get_future().share();
  {
    auto app = std::make_unique<App>(shell, Folders{"/nonexistent", "/nonexistent", "/nonexistent", "/nonexistent"});
    for (int i = 0; i < TASKS; ++i) {
      // The raw pointer is copied now because reset() empties the unique_ptr before it deletes the
      // App, so a task reading `app` during the shutdown would find null.
      app->runtime.spawn([&, a = app.get(), released] {
        released.wait();
        // Touches a state object: destroyed state here is a use after free.
        std::lock_guard l(a->capture().lock);
        a->capture().shortcut += "x";
        ++ran;
      });
    }
    // Ending the App has to wait for tasks that are blocked on `released`. On this thread it would
    // never get to set_value, so another thread does it. The release may come before or during the
    // destructor; both must give 64 runs.
    std::thread ender([&] { app.reset(); });
    release.set_value();
    ender.join();
  }
  EXPECT_EQ(ran.load(), TASKS);
}

TEST(CommandList, NamesAndKinds) {
  size_t async = 0;
  for (const auto& c : COMMAND_LIST) {
    EXPECT_GE(c.name.size(), MIN_COMMAND_NAME);
    EXPECT_LE(c.name.size(), MAX_COMMAND_NAME);
    async += c.async;
  }
  // Each async entry adds one, so this number changes with the list whenever a command becomes
  // async or sync.
  EXPECT_EQ(async, 22u);
}

}  // namespace
}  // namespace zarni
