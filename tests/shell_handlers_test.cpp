// The window, tray and instance handlers and the application commands against a recording shell:
// which windows are shown, hidden and raised, what the page is sent, the texts of the tray and
// titles in each language, and the settings file the commands write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "app.h"
#include "commands.h"
#include "lib.h"
#include "commands/settings.h"
#include "zq/i18n.h"
#include "zq/base/json.h"

namespace zarni {
namespace {

namespace fs = std::filesystem;

// Runs the window, tray and start-up handlers directly, and the application commands through a
// CommandTable, then checks what reached an in-memory shell. RecordingShell stands in for the
// desktop: it keeps window flags, titles and tray contents, and can be told to fail chosen calls.
// Each test gets its own shell, App, table and folder from ShellTest, and most tests then call
// setup(), which reads settings.json and builds the tray and titles. The interface language
// belongs to the whole process, not to the App, so the fixture resets it before every test.
class NoDialogs : public Dialogs {
 public:
  std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<fs::path> pick_file(const std::string&, const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  std::vector<fs::path> pick_files(const std::string&, const std::vector<FileFilter>&) override { return {}; }
  std::optional<fs::path> save_file(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
};

// Two windows and a tray, as the windowed program has them; every call is recorded in order.
class RecordingShell : public ShellHooks {
 public:
  struct Window {
    bool visible = false;
    bool on_top = false;
    std::string title;
  };
  // The transparent comparator lets find() look up a string_view without building a string. "main"
  // starts visible with a placeholder title, so a test can tell that a title was set; "capture"
  // starts hidden and untitled.
  std::map<std::string, Window, std::less<>> windows{{"main", {true, false, "initial"}}, {"capture", {}}};
  std::vector<std::string> calls;
  std::vector<std::tuple<std::string, std::string, std::string>> events;  // name, payload, window
  std::vector<TrayMenuItem> tray;
  std::string tooltip;
  bool tray_built = false;
  // When one of these holds a text, the matching call returns it as its error. create_tray and
  // set_window_title then change nothing, while open_uri still records the address before it
  // fails.
  std::optional<std::string> fail_tray, fail_open, fail_title;
  // Empty until quit() is called, so a test can tell "never quit" from "quit with status 0".
  std::optional<int> quit_status;
  std::vector<std::string> opened;
  NoDialogs no_dialogs;

  // Events may come from the open vault's index thread too, so they are kept under a lock.
  std::mutex events_lock;
  void emit(std::string_view e, const std::string& payload, std::string_view w) override {
    std::lock_guard l(events_lock);
    events.emplace_back(std::string(e), payload, std::string(w));
  }
  // Returns copies made under the lock, so the caller can examine them while another thread goes
  // on emitting.
  std::vector<std::tuple<std::string, std::string, std::string>> events_named(std::string_view name) {
    std::lock_guard l(events_lock);
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& e : events)
      if (std::get<0>(e) == name) out.push_back(e);
    return out;
  }
  Dialogs& dialogs() override { return no_dialogs; }
  // Gives null for an unknown label. The pointer stays valid while other windows are added or
  // removed, because map entries do not move, but not after its own entry is erased.
  Window* find(std::string_view l) {
    auto it = windows.find(l);
    return it == windows.end() ? nullptr : &it->second;
  }
  bool has_window(std::string_view l) override { return find(l) != nullptr; }
  // The call is recorded even when no such window exists; only the flag needs a real entry. A test
  // can therefore see that a handler called the shell for a missing window.
  void show_window(std::string_view l) override {
    calls.push_back("show " + std::string(l));
    if (auto* w = find(l)) w->visible = true;
  }
  void hide_window(std::string_view l) override {
    calls.push_back("hide " + std::string(l));
    if (auto* w = find(l)) w->visible = false;
  }
  bool window_visible(std::string_view l) override { return find(l) && find(l)->visible; }
  void unminimize_window(std::string_view l) override { calls.push_back("unminimize " + std::string(l)); }
  void focus_window(std::string_view l) override { calls.push_back("focus " + std::string(l)); }
  void set_always_on_top(std::string_view l, bool on) override {
    calls.push_back(std::string(on ? "top " : "untop ") + std::string(l));
    if (auto* w = find(l)) w->on_top = on;
  }
  ShellStatus set_window_title(std::string_view l, const std::string& t) override {
    if (fail_title) return std::unexpected(*fail_title);
    if (auto* w = find(l)) w->title = t;
    return {};
  }
  // The menu callback is dropped, so choosing a tray item is simulated by calling on_tray_menu
  // with its id.
  ShellStatus create_tray(const std::vector<TrayMenuItem>& menu, const std::string& tip,
                          std::function<void(const std::string&)>) override {
    if (fail_tray) return std::unexpected(*fail_tray);
    tray_built = true;
    tray = menu;
    tooltip = tip;
    return {};
  }
  bool has_tray() override { return tray_built; }
  ShellStatus set_tray_menu(const std::vector<TrayMenuItem>& m) override {
    tray = m;
    return {};
  }
  ShellStatus set_tray_tooltip(const std::string& t) override {
    tooltip = t;
    return {};
  }
  void quit(int status) override { quit_status = status; }
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (fail_open) return std::unexpected(*fail_open);
    return {};
  }
};

class ShellTest : public testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time in separate processes
  // out of each other's folders.
  fs::path root = fs::path(testing::TempDir()) /
                  ("shell-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
  RecordingShell shell;
  // Members are destroyed in reverse order: the table first, then the App it was built from, then
  // the shell the App was built from. Keep this order of declaration.
  std::unique_ptr<App> app;
  std::unique_ptr<CommandTable> table;

  void SetUp() override {
    // Clears what an earlier run with the same process id may have left, since a stale
    // settings.json would change what setup() reads.
    fs::remove_all(root);
    // The folder must exist before write_settings runs, because an ofstream does not create
    // missing folders.
    fs::create_directories(root / "config");
    app = std::make_unique<App>(shell, Folders{root / "config", root / "data", root / "data", root / "docs"});
    table = std::make_unique<CommandTable>(*app);
    register_all_commands(*table);
    // Back to Bengali, as an earlier test in this process may have left English on.
    zq::i18n::set_language(false);
  }
  void TearDown() override { fs::remove_all(root); }

  void write_settings(const std::string& text) {
    std::ofstream(root / "config" / "settings.json") << text;
  }

  // Runs a command and blocks until it is answered, returning the success flag and the raw JSON
  // text. Exactly one answer is expected: with none, get() would wait forever, and a second
  // set_value would throw.
  std::pair<bool, std::string> call(const std::string& name, Json args = Json::object()) {
    std::promise<std::pair<bool, std::string>> p;
    auto f = p.get_future();
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [&p](bool ok, std::string json) { p.set_value({ok, std::move(json)}); };
    // The invocation is moved into the table, so a copy is kept to answer through when no command
    // has that name. Both share the same promise, so an unknown name also ends the wait.
    Invocation copy = inv;
    if (!table->invoke_handler(std::move(inv))) reject_unknown(copy);
    return f.get();
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [n, p, w] : shell.events) out.push_back(n);
    return out;
  }
};

TEST_F(ShellTest, SecondStartWithWebAddressOpensCaptureWithItAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string text;  // the capture-open payload's text
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/zarni", "https://example.org/x"}, "https://example.org/x"},
      {{"/usr/bin/zarni", "word", "http://a/b"}, "http://a/b"},
      {{"/usr/bin/zarni", "  https://example.org/x  "}, "  https://example.org/x  "},
      {{"/usr/bin/zarni", "https://", "https://first", "https://second"}, "https://first"},
  };
  fs::create_directories(root / "vault");
  write_settings("{\"vault\": " + zq::quote((root / "vault").string()) + "}");
  ASSERT_TRUE(setup(*app));
  for (const auto& c : cases) {
    {
      std::lock_guard l(shell.events_lock);
      shell.events.clear();
    }
    // Hidden again before each case, otherwise the window shown by the previous case would satisfy
    // the check.
    shell.windows["capture"].visible = false;
    on_second_instance(*app, c.args, "/home/u");
    EXPECT_TRUE(shell.windows["capture"].visible) << c.text;
    // The open vault's index may report meanwhile; the hand-over sends exactly one capture-open.
    auto opened = shell.events_named("capture-open");
    ASSERT_EQ(opened.size(), 1u) << c.text;
    // The payload is JSON, so the address arrives as a quoted string.
    EXPECT_EQ(opened[0], std::make_tuple(std::string("capture-open"), zq::quote(c.text), std::string()));
  }
}

// Without a vault two presses are made on purpose: if the shortcut toggled the main window, the
// second press would hide it again. With a vault, the press, release, press sequence gives shown,
// still shown, hidden.
TEST_F(ShellTest, CaptureShortcutTogglesTheCaptureWindowOnlyWithAVault) {
  shell.windows["main"].visible = false;
  on_capture_shortcut(*app, true);  // no vault: the main window instead, every time
  on_capture_shortcut(*app, true);
  EXPECT_TRUE(shell.windows["main"].visible);
  EXPECT_FALSE(shell.windows["capture"].visible);

  fs::create_directories(root / "vault");
  // The vault path goes through quote() so that any character in it that JSON must escape still
  // gives a valid file. setup() has to come after this write, as it is what reads the file.
  write_settings("{\"vault\": " + zq::quote((root / "vault").string()) + "}");
  ASSERT_TRUE(setup(*app));
  on_capture_shortcut(*app, true);
  EXPECT_TRUE(shell.windows["capture"].visible);
  on_capture_shortcut(*app, false);  // the release changes nothing
  EXPECT_TRUE(shell.windows["capture"].visible);
  on_capture_shortcut(*app, true);
  EXPECT_FALSE(shell.windows["capture"].visible);
}

// The last list holds near misses that must not count as web addresses: a bare scheme, a space
// after the slashes, an upper-case scheme, a host that starts with a dot and an empty host. The
// arguments are then sent whole, including the program path. setup() is not called, so no vault is
// open and the events can be read without the lock.
TEST_F(ShellTest, SecondStartWithoutWebAddressShowsMainAndSendsArgsAndFolder) {
  const std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/zarni"},
      {"/usr/bin/zarni", "notes.md", "--flag"},
      {"/usr/bin/zarni", "https://", "http:// x", "/", ".", "HTTPS://a", "https://.x", "https:///x"},
  };
  for (const auto& args : cases) {
    shell.events.clear();
    shell.windows["main"].visible = false;
    on_second_instance(*app, args, "/work/dir");
    EXPECT_TRUE(shell.windows["main"].visible);
    ASSERT_EQ(shell.events.size(), 1u);
    const auto& [name, payload, window] = shell.events[0];
    EXPECT_EQ(name, "second-instance");
    EXPECT_EQ(window, "");  // every window
    Json expected = Json::object();
    expected["args"] = args;
    expected["cwd"] = "/work/dir";
    EXPECT_EQ(payload, zq::compact(expected));
  }
}

TEST_F(ShellTest, ShowMainWindowRestoresShowsAndRaises) {
  shell.windows["main"].visible = false;
  show_main_window(*app);
  // The window is put on top only around the focus call, to lift it over other windows, and must
  // be released afterwards or it would stay above everything.
  const std::vector<std::string> expected = {"unminimize main", "show main", "top main", "focus main", "untop main"};
  EXPECT_EQ(shell.calls, expected);
  EXPECT_FALSE(shell.windows["main"].on_top);

  // With the window gone not one call may be made. The shell records calls for missing labels too,
  // so the empty list shows that the handler checks before it acts.
  shell.windows.erase("main");
  shell.calls.clear();
  show_main_window(*app);
  EXPECT_TRUE(shell.calls.empty());
}

// One click arrives as a press and a release, so acting on both would raise the window twice. The
// other cases change the button or the kind of event and keep the state at Up, so each shows that
// this one difference is enough to be ignored.
TEST_F(ShellTest, OnlyALeftClickReleaseOnTheTrayShowsMain) {
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::State;
  const std::vector<std::pair<TrayEvent, bool>> cases = {
      {{K::Click, B::Left, S::Up}, true},       {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},     {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},       {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& [event, shows] : cases) {
    shell.windows["main"].visible = false;
    on_tray_click(*app, event);
    EXPECT_EQ(shell.windows["main"].visible, shows);
  }
}

TEST_F(ShellTest, TrayMenuShowQuitAndUnknownIds) {
  shell.windows["main"].visible = false;
  on_tray_menu(*app, "show");
  EXPECT_TRUE(shell.windows["main"].visible);
  EXPECT_FALSE(shell.quit_status);

  // An id that is not known is ignored: in particular it must not fall through to quitting.
  on_tray_menu(*app, "nonsense");
  EXPECT_FALSE(shell.quit_status);

  on_tray_menu(*app, "quit");
  EXPECT_EQ(shell.quit_status, 0);
}

TEST_F(ShellTest, ClosingAWindowHidesItAndNeverQuits) {
  for (const char* label : {"main", "capture"}) {
    shell.windows[label].visible = true;
    on_window_close(*app, label);
    EXPECT_FALSE(shell.windows[label].visible) << label;
  }
  EXPECT_FALSE(shell.quit_status);
}

// An unfinished load of "main" and a finished load of "capture" come first, to show that neither
// raises anything nor uses up the single raise. If either did, the third call would leave the list
// empty.
TEST_F(ShellTest, OnlyTheFirstFinishedLoadOfMainRaisesIt) {
  on_page_load(*app, "main", false);
  on_page_load(*app, "capture", true);
  EXPECT_TRUE(shell.calls.empty());
  on_page_load(*app, "main", true);
  const std::vector<std::string> raised = {"top main", "focus main", "untop main"};
  EXPECT_EQ(shell.calls, raised);  // raised only: neither restored nor shown
  on_page_load(*app, "main", true);  // a reload
  EXPECT_EQ(shell.calls, raised);
}

// No vault is set, so a press here would bring up the main window. Empty calls therefore show that
// the release is dropped before the handler decides what to show.
TEST_F(ShellTest, CaptureShortcutIgnoresRelease) {
  on_capture_shortcut(*app, false);
  EXPECT_TRUE(shell.calls.empty());
  EXPECT_TRUE(shell.events.empty());
}

// The match is exact: "EN", "en-US" and " en" all give Bengali. English comes first in the list,
// so the second round also proves that texts already set are replaced.
TEST_F(ShellTest, SetupSetsLanguageFromExactlyEnAndTranslatesTrayAndTitles) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"en", true}, {"bn", false}, {"", false}, {"EN", false}, {"en-US", false}, {" en", false}};
  for (const auto& [locale, english] : cases) {
    write_settings("{\"locale\": " + zq::quote(locale) + "}");
    // Each round begins without a tray, as a newly started program does.
    shell.tray_built = false;
    ASSERT_TRUE(setup(*app)) << locale;
    EXPECT_EQ(zq::i18n::is_english(), english) << locale;
    EXPECT_EQ(shell.windows["main"].title, zq::i18n::translate_in(english, "native.window.title"));
    EXPECT_EQ(shell.windows["capture"].title, zq::i18n::translate_in(english, "native.capture.title"));
    EXPECT_EQ(shell.tooltip, zq::i18n::translate_in(english, "native.tray.tooltip"));
    ASSERT_EQ(shell.tray.size(), 3u);
    const char* ids[] = {"show", "capture", "quit"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(shell.tray[i].id, ids[i]);
      // The text key is built from the item's id, for example "native.tray.quit" for "quit", so an
      // id and its translation key must be renamed together.
      EXPECT_EQ(shell.tray[i].label, zq::i18n::translate_in(english, std::string("native.tray.") + ids[i]));
    }
  }
}

TEST_F(ShellTest, SetupFailsWhenTheTrayCannotBeBuilt) {
  shell.fail_tray = "no indicator";
  auto r = setup(*app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no indicator");
}

// The middle round asks for the language already in use and must still save, refresh and announce.
// get_locale checks the running language, while load_settings checks what reached the disk. No
// vault is configured, so no index events can disturb the count of one.
TEST_F(ShellTest, SetLocaleSwitchesSavesRefreshesAndTellsEveryWindow) {
  ASSERT_TRUE(setup(*app));
  for (const char* locale : {"en", "en", "bn"}) {  // the language already current still does it all
    shell.events.clear();
    auto [ok, json] = call("set_locale", {{"locale", locale}});
    ASSERT_TRUE(ok) << json;
    EXPECT_EQ(json, "null");
    const bool english = std::string(locale) == "en";
    EXPECT_EQ(call("get_locale").second, zq::quote(locale));
    EXPECT_EQ(load_settings(*app).locale, locale);
    EXPECT_EQ(shell.tooltip, zq::i18n::translate_in(english, "native.tray.tooltip"));
    EXPECT_EQ(shell.tray[2].label, zq::i18n::translate_in(english, "native.tray.quit"));
    ASSERT_EQ(shell.events.size(), 1u);
    EXPECT_EQ(shell.events[0], std::make_tuple(std::string("locale-changed"), zq::quote(locale), std::string()));
  }
}

// A refusal comes before any effect: the language stays Bengali, nothing is written and no window
// is told. The missing settings file also shows that setup() on its own does not create one.
TEST_F(ShellTest, SetLocaleRefusesAnythingButBnAndEn) {
  ASSERT_TRUE(setup(*app));
  for (const char* bad : {"EN", "en-US", "", " bn", "fr"}) {
    auto [ok, json] = call("set_locale", {{"locale", bad}});
    EXPECT_FALSE(ok);
    auto err = zq::parse_strict(json);
    ASSERT_TRUE(err) << json;
    EXPECT_EQ((*err)["code"], "err.locale.unsupported");
    EXPECT_EQ((*err)["params"]["locale"], bad);
  }
  EXPECT_FALSE(zq::i18n::is_english());
  EXPECT_FALSE(fs::exists(root / "config" / "settings.json"));
  EXPECT_TRUE(shell.events.empty());
  // A missing argument is answered with a plain JSON string, unlike an unsupported value, which
  // gives an object with a code and parameters.
  auto [ok, json] = call("set_locale");
  EXPECT_FALSE(ok);
  EXPECT_EQ(json, zq::quote("invalid args `locale` for command `set_locale`: command set_locale missing required key locale"));
}

// Fixes the order of the steps: the language is switched, then the save is tried, and the tray
// refresh and the event come only after a successful save.
TEST_F(ShellTest, SetLocaleWhoseSaveFailsKeepsTheNewLanguageForThisRun) {
  ASSERT_TRUE(setup(*app));
  const std::string bn_tooltip = shell.tooltip;
  fs::remove_all(root / "config");
  // A plain file in the folder's place makes the save fail whatever rights the test runs with,
  // which removing write permission would not do for root.
  std::ofstream(root / "config") << "a file where the folder should be";
  auto [ok, json] = call("set_locale", {{"locale", "en"}});
  EXPECT_FALSE(ok);
  auto err = zq::parse_strict(json);
  ASSERT_TRUE(err) << json;
  EXPECT_EQ((*err)["code"], "err.settings.save");
  EXPECT_TRUE((*err)["params"].contains("reason"));
  // The message is already in English, because the switch happened before the save failed.
  EXPECT_EQ((*err)["message"], zq::i18n::translate_in(true, "err.settings.save",
                                                      {{"reason", (*err)["params"]["reason"].get<std::string>()}}));
  EXPECT_EQ(call("get_locale").second, "\"en\"");
  EXPECT_EQ(shell.tooltip, bn_tooltip);  // not refreshed until a switch succeeds
  EXPECT_TRUE(shell.events.empty());
}

// Here the failure comes one step later, at the window title: language and file have changed by
// then, and only the event is held back.
TEST_F(ShellTest, SetLocaleWhoseRefreshFailsHasSavedAndSwitchedAlready) {
  ASSERT_TRUE(setup(*app));
  shell.fail_title = "the window is gone";
  auto [ok, json] = call("set_locale", {{"locale", "en"}});
  EXPECT_FALSE(ok);
  auto err = zq::parse_strict(json);
  ASSERT_TRUE(err) << json;
  EXPECT_EQ((*err)["code"], "err.native.refresh");
  EXPECT_EQ((*err)["params"]["reason"], "the window is gone");
  EXPECT_TRUE(zq::i18n::is_english());
  EXPECT_EQ(load_settings(*app).locale, "en");
  EXPECT_TRUE(shell.events.empty());  // no "locale-changed" after a failed step

  shell.tray_built = false;
  shell.fail_title = "no title";
  // setup() hands back the shell's own text, without the error code that the command wraps around
  // the same failure.
  auto r = setup(*app);  // at start-up the same failure is fatal
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no title");
}

TEST_F(ShellTest, TourFlagVersionAndMakerSite) {
  EXPECT_EQ(call("tour_seen"), std::make_pair(true, std::string("false")));
  EXPECT_EQ(call("finish_tour"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("tour_seen"), std::make_pair(true, std::string("true")));
  EXPECT_TRUE(load_settings(*app).tour_seen);

  // The expected version is written out, so a change of the program's version has to be made here
  // too.
  EXPECT_EQ(call("app_version"), std::make_pair(true, std::string("\"0.1.34\"")));

  EXPECT_EQ(call("open_maker_site"), std::make_pair(true, std::string("null")));
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_TRUE(shell.opened[0].starts_with("https://"));
  shell.fail_open = "no browser";
  auto [ok, json] = call("open_maker_site");
  EXPECT_FALSE(ok);
  auto err = zq::parse_strict(json);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["code"], "err.site.open");
  EXPECT_EQ((*err)["params"]["reason"], "no browser");
}

// A flag that could not be stored must not be reported as seen, so the last call still answers
// "false".
TEST_F(ShellTest, FinishTourReportsAFailedSave) {
  fs::remove_all(root / "config");
  std::ofstream(root / "config") << "not a folder";
  auto [ok, json] = call("finish_tour");
  EXPECT_FALSE(ok);
  EXPECT_NE(json.find("err.settings.save"), std::string::npos);
  EXPECT_EQ(call("tour_seen").second, "false");
}

}  // namespace
}  // namespace zarni
