// Scan commands end to end through the real dispatcher: a real vault, the root's Tesseract with
// its Bengali and English data (linked into a models folder of the test's own), pages the build
// drew, and a shell whose file dialog answers several files. Handwriting and page checks run
// against a fake of the AI core's page operations. Waits are on events, never on time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "app.h"
#include "commands.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/scan.h"
#include "zq/base/files.h"
#include "zq/base/json.h"
#include "zq/i18n.h"
#include "zq/models/catalogue.h"
#include "zq/ocr/record.h"
#include "zq/vault/vault.h"

namespace zarni {
namespace {
namespace fs = std::filesystem;
using zq::Json;

// Root of the page files the tests hand to the dialog hook. The folder is in the build tree, so
// the build has to have drawn the pages before these tests can run.
const fs::path FIX = fs::path(ZARNI_BUILD_DIR) / "fixtures/ocr";

// Distribution packages keep the language data one level down, in a folder named for the release,
// so each subfolder is probed for the English file. The Bengali file is not probed here. An empty
// path means no data was found, and SetUp stops the test on it.
fs::path tessdata() {
  for (const auto& e : fs::directory_iterator("/usr/share/tesseract-ocr"))
    if (fs::exists(e.path() / "tessdata/eng.traineddata")) return e.path() / "tessdata";
  return {};
}

// The payload is kept parsed, so the tests compare events by JSON value and neither key order nor
// spacing matters.
struct Event {
  std::string name;
  Json payload;
};

// A shell without windows: events are kept, and the file dialog runs the test's hook.
class ScanShell : public ShellHooks, public Dialogs {
 public:
  // Runs on whichever thread calls pick_files. The default answer, an empty list, stands for a
  // dialog the user cancelled.
  std::function<std::vector<fs::path>()> on_pick = [] { return std::vector<fs::path>{}; };
  std::function<void(const Event&)> on_event = [](const Event&) {};  // runs on the emitting thread

  // The hook runs first, without lock_ held and before the event is stored. A hook that waits in a
  // Gate therefore holds back the sending thread, while the test thread can still call
  // dialogs_shown() or scan_events(), which need the same lock. An event becomes visible to those
  // calls only after its hook has returned.
  void emit(std::string_view event, const std::string& payload, std::string_view) override {
    Event e{std::string(event), Json::parse(payload)};
    on_event(e);
    std::lock_guard l(lock_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  Dialogs& dialogs() override { return *this; }
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
  std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<fs::path> pick_file(const std::string&, const std::vector<FileFilter>&) override { return std::nullopt; }
  std::optional<fs::path> save_file(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return std::nullopt;
  }
  // The title is recorded before the hook runs, so a dialog that is still open is already counted.
  // The lock is released before on_pick, because a hook that blocks would otherwise also block
  // every dialogs_shown() call made meanwhile.
  std::vector<fs::path> pick_files(const std::string& title, const std::vector<FileFilter>& filters) override {
    {
      std::lock_guard l(lock_);
      titles.push_back(title);
      last_filters = filters;
    }
    return on_pick();
  }

  // Answers copies in the order of arrival, leaving out events with other names, so a test can
  // index the result while the shell goes on receiving.
  std::vector<Json> scan_events() {
    std::lock_guard l(lock_);
    std::vector<Json> out;
    for (const auto& e : events_)
      if (e.name == "scan") out.push_back(e.payload);
    return out;
  }
  // Forgets the events so far: a scan started within the same second as a deleted one gets its id.
  void forget_events() {
    std::lock_guard l(lock_);
    events_.clear();
  }
  // Waits for the scan's last event ("done", "stopped" or "failed").
  Json wait_end(const std::string& id) {
    // The predicate searches the whole history, so an end event that came before this call is
    // found at once. Anything but "page" counts as an end. After five minutes without one the
    // answer is a null Json, which makes the caller's comparison fail instead of hanging the run.
    std::unique_lock l(lock_);
    Json found;
    changed_.wait_for(l, std::chrono::minutes(5), [&] {
      for (const auto& e : events_)
        if (e.name == "scan" && e.payload["id"] == id && e.payload["kind"] != "page") {
          found = e.payload;
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t dialogs_shown() {
    std::lock_guard l(lock_);
    return titles.size();
  }

  // Grows by one for each pick_files call and is never cleared, not even by forget_events(), so a
  // test that loops has to compare against a count taken earlier.
  std::vector<std::string> titles;
  std::vector<FileFilter> last_filters;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A one-shot gate: the thread that arrives waits until the test opens it.
class Gate {
 public:
  // Both flags stay set once raised. It makes no difference whether the job arrives before or
  // after the test starts waiting, and once the gate is open later arrivals pass straight through.
  // A test that needs to stop a thread again needs a new Gate.
  void arrive() {
    std::unique_lock l(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void wait_arrived() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false, open_ = false;
};

// The AI core's page operations, answered by the test.
class FakeAi : public zq::ocr::PageAi {
 public:
  bool is_local = false;
  // Number of work handles still alive. It is atomic because a handle may be taken and dropped on
  // the job thread while the test reads the count.
  std::atomic<int> work_running{0};
  std::mutex lock;
  std::vector<bool> read_with_print;
  std::optional<zq::ocr::PageCheckRequest> checked;
  // Lets a test act in the middle of a page reading. It receives the caller's cancel flag, so it
  // can check that a stop has reached the AI side.
  std::function<void(const std::atomic<bool>&)> during_read = [](const std::atomic<bool>&) {};
  bool cancel_check = false;

  bool local() const override { return is_local; }
  // A shared_ptr built with a deleter runs it even for a null pointer, so the count drops when the
  // last copy of the handle goes. The handle keeps a plain pointer to this object, which must
  // outlive it.
  std::shared_ptr<void> begin_work() override {
    ++work_running;
    return std::shared_ptr<void>(nullptr, [this](void*) { --work_running; });
  }
  // The answer carries the picture's byte count, so a 1234-byte file reads as "hand 1234" and a
  // test can tell which bytes arrived. An empty optional means cancelled, which differs from an
  // error.
  zq::Result<std::optional<std::string>> read_page(std::span<const std::uint8_t> picture, bool with_print,
                                                   const std::atomic<bool>& cancel) override {
    {
      std::lock_guard l(lock);
      read_with_print.push_back(with_print);
    }
    // Called without the lock, since a test may block in here. The flag is looked at only
    // afterwards, so a stop given during the hook counts for this page.
    during_read(cancel);
    if (cancel.load()) return std::optional<std::string>();
    return std::optional<std::string>("hand " + std::to_string(picture.size()));
  }
  zq::Result<std::optional<zq::ocr::PageCheck>> check_page(std::span<const std::uint8_t> picture,
                                                           const zq::ocr::PageCheckRequest& request,
                                                           const std::atomic<bool>& cancel) override {
    // The request is recorded before the cancel branch, so a cancelled check can be inspected too.
    // The reply adds "!" to the text it was given, so "now" comes back as "now!" and shows which
    // text was sent.
    std::lock_guard l(lock);
    checked = request;
    if (cancel_check || cancel.load()) return std::optional<zq::ocr::PageCheck>();
    if (picture.empty()) return std::unexpected(zq::AppError("err.test.no_picture"));
    return std::optional(zq::ocr::PageCheck{request.text + "!", "fixed"});
  }
};

// Hands the same fake to every caller and keeps a trail of request ids. forget_request only notes
// the id and leaves its flag in the map, so a test can see afterwards that a request was both
// registered and forgotten.
class FakeAiSource : public zq::ocr::PageAiSource {
 public:
  std::shared_ptr<FakeAi> ai = std::make_shared<FakeAi>();
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> flags;
  std::vector<std::uint64_t> forgotten;

  zq::Result<std::shared_ptr<zq::ocr::PageAi>> choose() override { return ai; }
  std::shared_ptr<std::atomic<bool>> register_request(std::uint64_t id) override {
    auto f = std::make_shared<std::atomic<bool>>(false);
    flags[id] = f;
    return f;
  }
  void forget_request(std::uint64_t id) override { forgotten.push_back(id); }
};

// Gives each test its own temporary root holding the vault, the settings folders and the language
// files, with the real command table on top. Commands go in through invoke(), and progress comes
// back as events in the shell.
class ScanCommands : public ::testing::Test {
 protected:
  fs::path root, vault_dir, ocr_dir;
  ScanShell shell;
  std::unique_ptr<App> app;
  std::unique_ptr<CommandTable> table;
  // The app keeps the address of this member, yet it is declared after app and so would be
  // destroyed first. TearDown resets the app explicitly before that can happen.
  zq::models::Catalogue catalogue = zq::models::builtin_catalogue();

  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a string it can change.
    std::string t = (fs::temp_directory_path() / "zarni-scan-XXXXXX").string();
    root = ::mkdtemp(t.data());
    vault_dir = root / "vault";
    ocr_dir = root / "ocr";
    fs::create_directories(ocr_dir);
    const fs::path data = tessdata();
    // A fatal failure here leaves SetUp and skips the test body, while TearDown still runs. root
    // is already set by then, so the folder is removed as usual.
    ASSERT_FALSE(data.empty());
    // Links instead of copies: a test can take a language away with fs::remove, which deletes the
    // link and leaves the installed file in place.
    for (const char* f : {"ben.traineddata", "eng.traineddata"}) fs::create_symlink(data / f, ocr_dir / f);
    ::setenv("ZARNI_OCR", ocr_dir.c_str(), 1);
    // The root's language files are other builds than the pinned ones: the table takes their sizes.
    catalogue.sources[std::size_t(zq::models::ModelKind::ScanBn)] = {
        {"http://127.0.0.1:9", {{"ben.traineddata", "", fs::file_size(data / "ben.traineddata")}}}};
    catalogue.sources[std::size_t(zq::models::ModelKind::ScanEn)] = {
        {"http://127.0.0.1:9", {{"eng.traineddata", "", fs::file_size(data / "eng.traineddata")}}}};
    // The language is global to the process. The tests compare English titles and messages, so it
    // is set before each one and put back in TearDown after those that switch to Bengali.
    zq::i18n::set_language(true);
    app = std::make_unique<App>(shell, Folders{root / "config", root / "data", root / "local", root / "documents"});
    // Must be in place before the first command runs, so that the model checks compare against the
    // sizes taken from the linked files.
    app->models().catalogue = &catalogue;
    table = std::make_unique<CommandTable>(*app);
    register_all_commands(*table);
    auto v = zq::Vault::open(vault_dir);
    ASSERT_TRUE(v);
    app->app_state().set(*v);
  }
  void TearDown() override {
    // The table was built on a reference to the app, so it goes first. Resetting the app waits for
    // a running scan's thread, and that has to be over before the folders under root are deleted.
    table.reset();
    app.reset();
    ::unsetenv("ZARNI_OCR");
    zq::i18n::set_language(true);
    fs::remove_all(root);
  }

  struct Reply {
    bool ok;
    Json value;
  };
  // Turns a command that answers through a callback into a plain call: it blocks until respond
  // runs, on whatever thread that is. A command that keeps a dialog open must therefore be invoked
  // from a thread of its own.
  Reply invoke(const std::string& name, Json args = Json::object()) {
    // The promise sits in a shared_ptr because it cannot be copied, while the callback it is
    // captured in may have to be. It accepts one answer; a second would throw.
    auto done = std::make_shared<std::promise<Reply>>();
    auto fut = done->get_future();
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [done](bool ok, std::string json) { done->set_value({ok, Json::parse(json)}); };
    EXPECT_TRUE(table->invoke_handler(inv)) << name;
    return fut.get();
  }
  // The list is captured by value, so the hook stays valid after this call and gives the same
  // files for each later import until it is replaced.
  void pick(std::vector<fs::path> files) {
    shell.on_pick = [files] { return files; };
  }
  fs::path scans() const { return vault_dir / "attachments/scans"; }
  // Reads the record from disk, not through a command, and dereferences the result unchecked. Use
  // it only for a scan whose record has been written.
  zq::ocr::Record record(const std::string& id) { return *zq::ocr::read_scan_record(scans() / id); }
  // Imports and waits for the end; answers the id and the final event.
  std::pair<std::string, Json> import_and_wait(Json args) {
    // The reply brings the id while the pages are still to be read; the outcome comes later as an
    // event. A refused import fails the test here, and a cancelled dialog, whose value is null,
    // gives an empty pair without waiting.
    auto r = invoke("import_scan", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    if (!r.ok || !r.value.is_string()) return {};
    std::string id = r.value.get<std::string>();
    return {id, shell.wait_end(id)};
  }
  // Subject lines only, newest first, so the start of the string is the latest commit and an
  // unchanged string means nothing was committed.
  std::string git_log() {
    std::string cmd = "git -C '" + vault_dir.string() + "' log --format=%s";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  }
};

TEST_F(ScanCommands, ImportOfTwoPicturesAndAPdfReadsSevenPagesInOrder) {
  pick({FIX / "en.png", FIX / "en.jpg", FIX / "five.pdf"});
  auto [id, end] = import_and_wait(Json{{"language", "en"}});
  ASSERT_TRUE(id.starts_with("scan-"));
  EXPECT_EQ(end, (Json{{"kind", "done"}, {"id", id}}));
  ASSERT_EQ(shell.titles, std::vector<std::string>{"Choose the scanned pages"});
  ASSERT_EQ(shell.last_filters.size(), 1u);
  EXPECT_EQ(shell.last_filters[0].name, "Pictures or PDF");
  EXPECT_EQ(shell.last_filters[0].extensions, (std::vector<std::string>{"pdf", "png", "jpg", "jpeg"}));

  auto events = shell.scan_events();
  // Two pictures and five PDF pages make seven "page" events, and the end event is the eighth.
  ASSERT_EQ(events.size(), 8u);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(events[i], (Json{{"kind", "page"}, {"id", id}, {"read", i + 1}, {"total", 7}})) << i;

  auto r = record(id);
  EXPECT_EQ(r.title, "en");
  EXPECT_EQ(r.language, "en");
  EXPECT_FALSE(r.handwriting);
  EXPECT_EQ(r.total, 7u);
  ASSERT_EQ(r.pages.size(), 7u);
  // Numbers run on across the files: the pictures take 001 and 002, the PDF's pages 003 to 007. A
  // picture keeps its own extension, while PDF pages are stored as PNG.
  const char* names[] = {"page-001.png", "page-002.jpg", "page-003.png", "page-004.png",
                         "page-005.png", "page-006.png", "page-007.png"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(r.pages[i].image, names[i]);
    EXPECT_FALSE(r.pages[i].approved);
    EXPECT_TRUE(fs::exists(scans() / id / names[i]));
  }
  // A JPEG is stored byte for byte and not encoded again.
  EXPECT_EQ(*zq::read_file(scans() / id / "page-002.jpg"), *zq::read_file(FIX / "en.jpg"));
  EXPECT_NE(r.pages[0].text.find("quick brown fox"), std::string::npos) << r.pages[0].text;
  EXPECT_NE(r.pages[2].text.find("lazy dog"), std::string::npos) << r.pages[2].text;

  auto view = invoke("read_scan", Json{{"id", id}});
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(view.value["reading"], false);
  EXPECT_EQ(view.value["total"], 7);
  EXPECT_EQ(view.value["pages"][1]["image"], (scans() / id / "page-002.jpg").string());
  EXPECT_EQ(view.value["pages"][0]["text"], r.pages[0].text);

  auto info = invoke("scan_info");
  ASSERT_TRUE(info.ok);
  // The whole object is compared, so a field that is added, dropped or renamed fails the test as
  // well as a wrong value.
  EXPECT_EQ(info.value["scans"][0], (Json{{"id", id}, {"title", "en"}, {"read", 7}, {"total", 7}, {"approved", 0},
                                          {"reading", false}, {"note", nullptr}}));
  EXPECT_EQ(info.value["models"][0]["language"], "bn");
  EXPECT_EQ(info.value["models"][0]["name"], "Tesseract (Bengali)");
  EXPECT_EQ(info.value["models"][0]["installed"], true);
  EXPECT_EQ(info.value["models"][1]["language"], "en");
  EXPECT_EQ(info.value["models"][1]["downloading"], false);
}

TEST_F(ScanCommands, BengaliPageIsReadExactlyAndTheLanguageChoiceIsStored) {
  pick({FIX / "bn.png"});
  // "xx" is no known language and falls back to Bengali. The record must hold the language
  // actually used, not the argument.
  auto [id, end] = import_and_wait(Json{{"language", "xx"}});
  EXPECT_EQ(end["kind"], "done");
  auto r = record(id);
  EXPECT_EQ(r.language, "bn");
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].text, "আমার সোনার বাংলা আমি তোমায় ভালোবাসি চিরদিন তোমার আকাশ");
  EXPECT_EQ(shell.dialogs_shown(), 1u);
}

TEST_F(ScanCommands, TheFilesComeFromTheDialogAloneNeverFromThePage) {
  // A cancelled dialog imports nothing, whatever the page names.
  auto r = invoke("import_scan", Json{{"language", "en"}, {"files", {(FIX / "five.pdf").string()}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(shell.dialogs_shown(), 1u);
  EXPECT_FALSE(fs::exists(scans()));
  // With a file chosen, that file is read and the page's list is not.
  pick({FIX / "en.png"});
  auto [id, end] = import_and_wait(Json{{"language", "en"}, {"files", {(FIX / "five.pdf").string()}}});
  EXPECT_EQ(end["kind"], "done");
  // en.png makes one page, where five.pdf would have made five; the title likewise comes from the
  // chosen file.
  EXPECT_EQ(record(id).total, 1u);
  EXPECT_EQ(record(id).title, "en");
}

TEST_F(ScanCommands, CancelledDialogLeavesNothingAndFreesTheSlot) {
  for (int i = 0; i < 2; ++i) {  // the second would be refused as busy if the first kept the slot
    auto r = invoke("import_scan", Json{{"language", "bn"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
  }
  // Not even the parent folder may appear: nothing is created on disk until files have been
  // chosen.
  EXPECT_FALSE(fs::exists(scans()));
  EXPECT_FALSE(app->scan().is_busy());
}

TEST_F(ScanCommands, ASecondImportIsBusyBeforeItsDialogWhileTheFirstOneIsOpen) {
  Gate dialog;
  shell.on_pick = [&] {
    dialog.arrive();
    return std::vector<fs::path>{};
  };
  // invoke() returns only once the dialog closes, so the first import runs on its own thread and
  // leaves this one free to try the second.
  auto first = std::async(std::launch::async, [&] { return invoke("import_scan", Json{{"language", "bn"}}); });
  dialog.wait_arrived();
  auto second = invoke("import_scan", Json{{"language", "en"}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value["code"], "err.scan.busy");
  // Still one: the second import was refused before a dialog could open.
  EXPECT_EQ(shell.dialogs_shown(), 1u);
  // The models area sees the reserved slot too.
  auto del = invoke("delete_model", Json{{"id", "scan-en"}});
  EXPECT_EQ(del.value["code"], "err.scan.busy");
  dialog.open();
  EXPECT_TRUE(first.get().value.is_null());
  EXPECT_FALSE(app->scan().is_busy());
}

// A stop while a page is being read lets that page be stored: during page 3 of 5 the scan ends
// "stopped" with three pages; during the last page it ends "done" with all five.
TEST_F(ScanCommands, StopWhileAPageIsReadKeepsThatPage) {
  struct Case {
    int stop_at;
    std::string end;
    std::size_t pages;
  };
  for (const Case& c : {Case{3, "stopped", 3}, Case{5, "done", 5}}) {
    // A gate stays open once opened, so each round needs a new one.
    Gate inside;
    shell.forget_events();
    shell.on_event = [&](const Event& e) {
      // The hook runs inside emit on the job thread, which stands there until the gate opens. With
      // stop_at 3 the job cannot begin page 4 before the stop is given. With 5 no page is left to
      // skip, so the scan ends as "done" in spite of the stop.
      if (e.name == "scan" && e.payload["kind"] == "page" && e.payload["read"] == c.stop_at) inside.arrive();
    };
    pick({FIX / "five.pdf"});
    const std::size_t dialogs = shell.dialogs_shown();
    auto r = invoke("import_scan", Json{{"language", "en"}});
    ASSERT_TRUE(r.ok);
    const std::string id = r.value.get<std::string>();
    inside.wait_arrived();  // the job thread stands inside the page
    auto again = invoke("import_scan", Json{{"language", "en"}});
    EXPECT_EQ(again.value["code"], "err.scan.busy");
    // The count runs on over both rounds, so it is compared with the value taken at the start of
    // this one.
    EXPECT_EQ(shell.dialogs_shown(), dialogs + 1);
    EXPECT_EQ(invoke("delete_scan", Json{{"id", id}}).value["code"], "err.scan.busy");
    // The stop has to come before the gate opens; the other way round, the job could move on to
    // another page first.
    EXPECT_TRUE(invoke("stop_scan").value.is_null());
    inside.open();
    EXPECT_EQ(shell.wait_end(id), (Json{{"kind", c.end}, {"id", id}}));
    EXPECT_EQ(record(id).pages.size(), c.pages);
    EXPECT_EQ(record(id).total, 5u);
    // Checked straight after the end event, so the job has to free its slot before it sends that
    // event.
    EXPECT_FALSE(app->scan().is_busy());
    EXPECT_TRUE(invoke("stop_scan").value.is_null());  // nothing runs: nothing happens
    ASSERT_TRUE(invoke("delete_scan", Json{{"id", id}}).ok);
    EXPECT_FALSE(fs::exists(scans() / id));
    // The old hook refers to this round's gate and case, so it is replaced before they go out of
    // scope.
    shell.on_event = [](const Event&) {};
  }
}

TEST_F(ScanCommands, ClosingTheProgramStopsARunningScan) {
  Gate first;
  shell.on_event = [&](const Event& e) {
    if (e.name == "scan" && e.payload["kind"] == "page") first.arrive();
  };
  pick({FIX / "fifty.pdf"});
  auto r = invoke("import_scan", Json{{"language", "en"}});
  ASSERT_TRUE(r.ok);
  const std::string id = r.value.get<std::string>();
  first.wait_arrived();
  // Resetting the app waits for the job thread, which is standing at the gate. Done on this
  // thread, it would block before first.open() could be reached.
  std::thread closer([&] {
    table.reset();
    app.reset();  // stops the job and waits for its thread
  });
  first.open();
  closer.join();
  // The shell outlives the app, so the event sent during shutdown can still be found here.
  EXPECT_EQ(shell.wait_end(id)["kind"], "stopped");
  // Fifty pages leave plenty unread when the stop arrives, so a scan that simply ran to its end
  // would show up as a full record.
  EXPECT_LT(zq::ocr::read_scan_record(scans() / id)->pages.size(), 50u);
}

TEST_F(ScanCommands, ModelChecksComeBeforeTheDialog) {
  // Only Bengali is taken away, so "both" must fail and name the one language that is missing.
  fs::remove(ocr_dir / "ben.traineddata");
  auto both = invoke("import_scan", Json{{"language", "both"}});
  EXPECT_EQ(both.value["code"], "err.scan.model_missing");
  EXPECT_EQ(both.value["params"], (Json{{"id", "scan-bn"}, {"name", "Tesseract (Bengali)"}}));
  EXPECT_EQ(both.value["message"], "«Tesseract (Bengali)» has not been downloaded yet.");
  // writing "print" reads by OCR whatever handwriting says; handwriting needs the AI core.
  EXPECT_EQ(invoke("import_scan", Json{{"language", "bn"}, {"handwriting", true}, {"writing", "print"}}).value["code"],
            "err.scan.model_missing");
  // Handwriting goes to the AI back end the settings choose: the local one, whose model is missing here.
  EXPECT_EQ(invoke("import_scan", Json{{"language", "bn"}, {"handwriting", true}}).value["code"], "err.ai.local_missing");
  EXPECT_EQ(shell.dialogs_shown(), 0u);

  auto source = std::make_shared<FakeAiSource>();
  // A local back end that answers is still refused for handwriting here, with an error of its own
  // that differs from the missing model above.
  source->ai->is_local = true;
  app->scan().ai = source;
  EXPECT_EQ(invoke("import_scan", Json{{"language", "bn"}, {"writing", "hand"}}).value["code"],
            "err.scan.vision_missing");
  EXPECT_EQ(shell.dialogs_shown(), 0u);
  // An argument of the wrong kind is refused before anything runs.
  auto bad = invoke("import_scan", Json{{"language", "bn"}, {"handwriting", "yes"}});
  EXPECT_FALSE(bad.ok);
  // A refused argument gives a plain string, not the object with code and params that the
  // commands' own errors carry.
  EXPECT_TRUE(bad.value.is_string());
}

TEST_F(ScanCommands, LanguageFileRemovedAfterTheImportFailsTheJob) {
  // The hook removes the file while the dialog is open, after the model check has passed and
  // before the job needs it. The import thus still answers with an id, and the error arrives in
  // the "failed" event.
  shell.on_pick = [&] {
    fs::remove(ocr_dir / "eng.traineddata");
    return std::vector<fs::path>{FIX / "en.png"};
  };
  auto [id, end] = import_and_wait(Json{{"language", "en"}});
  EXPECT_EQ(end["kind"], "failed");
  EXPECT_EQ(end["error"], (Json{{"code", "err.scan.model_missing"},
                                {"params", {{"id", "scan-en"}, {"name", "Tesseract (English)"}}},
                                {"message", "«Tesseract (English)» has not been downloaded yet."}}));
  EXPECT_FALSE(app->scan().is_busy());
  // The record already exists at this point, with no pages in it.
  EXPECT_TRUE(record(id).pages.empty());
}

TEST_F(ScanCommands, UnreadableFileEndsTheImportWithoutAFolder) {
  // The good picture comes first, so this also shows that one bad file refuses the whole import
  // and leaves nothing of the files before it.
  pick({FIX / "en.png", FIX / "damaged.pdf"});
  auto r = invoke("import_scan", Json{{"language", "en"}});
  EXPECT_EQ(r.value["code"], "err.scan.unreadable");
  EXPECT_EQ(r.value["params"], (Json{{"name", "damaged.pdf"}}));
  pick({FIX / "notes.txt"});
  r = invoke("import_scan", Json{{"language", "en"}});
  EXPECT_EQ(r.value["code"], "err.scan.unsupported");
  EXPECT_FALSE(fs::exists(scans()));
  EXPECT_FALSE(app->scan().is_busy());
  // A PDF without pages adds nothing.
  pick({FIX / "nopages.pdf"});
  auto [id, end] = import_and_wait(Json{{"language", "en"}});
  EXPECT_EQ(end["kind"], "done");
  EXPECT_EQ(record(id).total, 0u);
}

TEST_F(ScanCommands, ImportsNeverShareAFolder) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Ids are made from the clock in seconds, so the names for this second and the next two are
  // taken in advance. An import starting within them has to move on to a free name, and the
  // keep.txt files show that no taken folder was written to.
  for (int k = 0; k < 3; ++k) {
    fs::create_directories(scans() / ("scan-" + std::to_string(now + k)));
    std::ofstream(scans() / ("scan-" + std::to_string(now + k)) / "keep.txt") << "mine";
  }
  pick({FIX / "en.png"});
  auto [a, end_a] = import_and_wait(Json{{"language", "en"}});
  auto [b, end_b] = import_and_wait(Json{{"language", "en"}});
  EXPECT_NE(a, b);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NE(a, "scan-" + std::to_string(now + k));
    EXPECT_NE(b, "scan-" + std::to_string(now + k));
    EXPECT_EQ(*zq::read_file(scans() / ("scan-" + std::to_string(now + k)) / "keep.txt"), "mine");
  }
  EXPECT_EQ(record(a).pages.size(), 1u);
  EXPECT_EQ(record(b).pages.size(), 1u);
}

TEST_F(ScanCommands, HandwritingIsReadByTheAiAndAStopCancelsTheReading) {
  auto source = std::make_shared<FakeAiSource>();
  app->scan().ai = source;
  pick({FIX / "en.png", FIX / "en.jpg"});
  // "both" sets two fields: handwriting, which sends the pages to the AI, and with_print, which is
  // passed on with every page.
  auto [id, end] = import_and_wait(Json{{"language", "en"}, {"writing", "both"}});
  EXPECT_EQ(end["kind"], "done");
  auto r = record(id);
  EXPECT_TRUE(r.handwriting);
  EXPECT_TRUE(r.with_print);
  ASSERT_EQ(r.pages.size(), 2u);
  EXPECT_EQ(r.pages[0].text, "hand " + std::to_string(fs::file_size(FIX / "en.png")));
  EXPECT_TRUE(r.pages[0].doubts.empty());
  EXPECT_EQ(source->ai->read_with_print, (std::vector<bool>{true, true}));
  EXPECT_EQ(source->ai->work_running, 0);

  // A stop while the AI reads the second page: that page is not stored.
  Gate reading;
  int reads = 0;
  source->ai->during_read = [&](const std::atomic<bool>& cancel) {
    // Only the second reading waits at the gate. The first returns at once, so one page is already
    // stored when the stop comes.
    if (++reads != 2) return;
    reading.arrive();
    // stop_scan was called before the gate opened, so the flag must be set by the time this line
    // runs.
    EXPECT_TRUE(cancel.load());
  };
  auto started = invoke("import_scan", Json{{"language", "en"}, {"handwriting", true}});
  ASSERT_TRUE(started.ok);
  const std::string id2 = started.value.get<std::string>();
  reading.wait_arrived();
  EXPECT_EQ(source->ai->work_running, 1);  // the scan counts as one piece of AI work
  invoke("stop_scan");
  reading.open();
  EXPECT_EQ(shell.wait_end(id2)["kind"], "stopped");
  // Unlike a page read by OCR, a page the AI is reading when the stop comes is dropped: the
  // reading was cancelled and there is no text to store.
  EXPECT_EQ(record(id2).pages.size(), 1u);
  EXPECT_FALSE(record(id2).with_print);
  // The work handle must be released before the end event goes out, since the count is read right
  // after that event.
  EXPECT_EQ(source->ai->work_running, 0);
}

// A scan of three pages written straight into the vault, as the job leaves it.
std::string make_scan(const fs::path& scans, const std::string& id, std::vector<zq::ocr::PageRecord> pages,
                      std::string title = "Old letters") {
  zq::ocr::Record r;
  r.title = std::move(title);
  r.language = "bn";
  // Taken before the pages are moved on the next line; afterwards the count would come from an
  // emptied vector. It also makes the scan look completely read.
  r.total = pages.size();
  r.pages = std::move(pages);
  fs::create_directories(scans / id);
  for (const auto& p : r.pages) std::ofstream(scans / id / p.image) << "picture";
  EXPECT_TRUE(zq::ocr::write_scan_record(scans / id, r));
  return id;
}

TEST_F(ScanCommands, ReviewCommands) {
  // The fields are the word, its certainty, then left, top, width and height of its box.
  const zq::ocr::Doubt doubt{"ঐক্য", 42, 0.25f, 0.5f, 0.1f, 0.05f};
  make_scan(scans(), "scan-100", {{"page-001.png", "one", false, {doubt}}, {"page-002.png", "two", false, {}}});
  make_scan(scans(), "scan-200", {{"page-001.png", "x", true, {}}}, "Later");
  make_scan(scans(), "odd_name", {{"page-001.png", "y", false, {}}}, "Odd");
  fs::create_directories(scans() / "scan-300");  // no record: left out

  auto info = invoke("scan_info").value["scans"];
  ASSERT_EQ(info.size(), 3u);
  // Later ids come first and a folder name of another form comes last.
  EXPECT_EQ(info[0]["id"], "scan-200");
  EXPECT_EQ(info[0]["approved"], 1);
  EXPECT_EQ(info[1]["id"], "scan-100");
  EXPECT_EQ(info[2]["id"], "odd_name");
  // The list shows this folder, but opening it by id is refused although its record and picture
  // exist: the name does not have the form of a scan id.
  EXPECT_EQ(invoke("read_scan", Json{{"id", "odd_name"}}).value["code"], "err.scan.missing");

  auto view = invoke("read_scan", Json{{"id", "scan-100"}}).value;
  EXPECT_EQ(view["pages"][0]["doubts"][0],
            (Json{{"word", "ঐক্য"}, {"certainty", 42}, {"left", 0.25}, {"top", 0.5}, {"width", 0.1}, {"height", 0.05}}));
  EXPECT_NE(zq::compact(view).find("\"width\":0.1,"), std::string::npos);  // the float's own shortest form

  // The refused saves that follow must leave the record unchanged to the byte.
  const std::string before = *zq::read_file(scans() / "scan-100/scan.json");
  // Pages count from 0, so a scan of two pages has 0 and 1, and 2 is the first one out of range.
  EXPECT_EQ(invoke("save_scan_page", Json{{"id", "scan-100"}, {"page", 2}, {"text", "t"}, {"approved", true}}).value["code"],
            "err.scan.missing");
  for (Json page : {Json(-1), Json(1.5)})
    EXPECT_FALSE(invoke("save_scan_page", Json{{"id", "scan-100"}, {"page", page}, {"text", "t"}, {"approved", true}}).ok);
  EXPECT_EQ(*zq::read_file(scans() / "scan-100/scan.json"), before);
  ASSERT_TRUE(invoke("save_scan_page", Json{{"id", "scan-100"}, {"page", 0}, {"text", "ONE"}, {"approved", true}}).ok);
  auto r = record("scan-100");
  EXPECT_EQ(r.pages[0].text, "ONE");
  EXPECT_TRUE(r.pages[0].approved);
  EXPECT_EQ(r.pages[0].doubts, std::vector{doubt});  // doubts stay as read

  // Page checks: on the chosen local back end without its model, then with a scripted one, in a
  // Bengali interface.
  EXPECT_EQ(invoke("check_scan_page", Json{{"id", "scan-100"}, {"page", 0}, {"text", "now"}, {"ask", 7}}).value["code"],
            "err.ai.local_missing");
  auto source = std::make_shared<FakeAiSource>();
  app->scan().ai = source;
  zq::i18n::set_language(false);
  auto check = invoke("check_scan_page", Json{{"id", "scan-100"}, {"page", 0}, {"text", "now"}, {"ask", 7}});
  ASSERT_TRUE(check.ok) << check.value.dump();
  EXPECT_EQ(check.value, (Json{{"text", "now!"}, {"summary", "fixed"}}));
  ASSERT_TRUE(source->ai->checked);
  EXPECT_EQ(source->ai->checked->text, "now");  // the argument, not the stored text
  EXPECT_EQ(source->ai->checked->doubts, std::vector{doubt});
  EXPECT_EQ(source->ai->checked->summary_language, "Bengali");
  EXPECT_TRUE(source->flags.contains(7));
  // The id is registered so that the check can be cancelled, and forgotten once it is over. The
  // cancelled check further down must be forgotten too.
  EXPECT_EQ(source->forgotten, std::vector<std::uint64_t>{7});
  source->ai->cancel_check = true;
  // A cancelled check is a success with a null value, not an error.
  EXPECT_TRUE(invoke("check_scan_page", Json{{"id", "scan-100"}, {"page", 1}, {"text", "x"}, {"ask", 8}}).value.is_null());
  EXPECT_EQ(source->forgotten, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(source->ai->work_running, 0);
  EXPECT_EQ(invoke("check_scan_page", Json{{"id", "scan-100"}, {"page", 2}, {"text", "x"}, {"ask", 9}}).value["code"],
            "err.scan.missing");

  app->app_state().set(std::nullopt);
  EXPECT_EQ(invoke("scan_info").value["code"], "err.vault.none");
  EXPECT_EQ(invoke("read_scan", Json{{"id", "scan-100"}}).value["code"], "err.vault.none");
}

TEST_F(ScanCommands, PicturesOutsideTheScanFolderAreNeitherReadSentNorShown) {
  const fs::path outside = root / "outside.png";
  std::ofstream(outside) << "secret";
  auto write = [&](const fs::path& folder, const std::string& image) {
    fs::create_directories(folder);
    zq::ocr::Record r;
    r.title = "T";
    r.language = "en";
    r.total = 1;
    r.pages = {{image, "text", false, {}}};
    ASSERT_TRUE(zq::ocr::write_scan_record(folder, r));
  };
  write(scans() / "scan-1", outside.string());
  // Four steps up from the scan's folder lead through scans, attachments and the vault to root, so
  // the path names the existing outside.png. It has to be refused for where it leads, not because
  // nothing is there.
  write(scans() / "scan-2", "../../../../outside.png");
  write(scans() / "scan-3", "page-001.png");
  // The name in this record is an ordinary one; only the file behind it is a link out of the
  // folder.
  fs::create_symlink(outside, scans() / "scan-3" / "page-001.png");
  write(root / "elsewhere", "page-001.png");
  std::ofstream(root / "elsewhere" / "page-001.png") << "secret";
  // Here the record and the picture are both ordinary files, and the scan folder itself is the
  // link.
  fs::create_directory_symlink(root / "elsewhere", scans() / "scan-4");
  // Record files that are no file of their folder: a link to a record outside, and a named pipe
  // (which would hold a reader forever).
  write(root / "other", "page-001.png");
  fs::create_directories(scans() / "scan-6");
  fs::create_symlink(root / "other" / "scan.json", scans() / "scan-6" / "scan.json");
  fs::create_directories(scans() / "scan-7");
  ASSERT_EQ(::mkfifo((scans() / "scan-7" / "scan.json").c_str(), 0600), 0);
  // The one proper scan, which must still be listed, so a check that refused everything would fail
  // too.
  make_scan(scans(), "scan-5", {{"page-001.png", "kept", false, {}}});
  // A note path kept in the record goes through the vault's path rule before the page sees it.
  auto kept = record("scan-5");
  kept.note = "../../outside.md";
  ASSERT_TRUE(zq::ocr::write_scan_record(scans() / "scan-5", kept));

  auto source = std::make_shared<FakeAiSource>();
  app->scan().ai = source;
  for (std::string id : {"scan-1", "scan-2", "scan-3", "scan-4", "scan-6", "scan-7"}) {
    EXPECT_EQ(invoke("read_scan", Json{{"id", id}}).value["code"], "err.scan.missing") << id;
    EXPECT_EQ(invoke("check_scan_page", Json{{"id", id}, {"page", 0}, {"text", "x"}, {"ask", 1}}).value["code"],
              "err.scan.missing")
        << id;
    EXPECT_EQ(invoke("save_scan_page", Json{{"id", id}, {"page", 0}, {"text", "x"}, {"approved", true}}).value["code"],
              "err.scan.missing")
        << id;
  }
  // No check request reached the AI for any of the six scans.
  EXPECT_FALSE(source->ai->checked);
  auto info = invoke("scan_info").value["scans"];
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["id"], "scan-5");
  // The scan itself stays usable; only its note is withheld, in the list and in the single view
  // alike.
  EXPECT_EQ(info[0]["note"], nullptr);
  EXPECT_EQ(invoke("read_scan", Json{{"id", "scan-5"}}).value["note"], nullptr);
  EXPECT_EQ(*zq::read_file(outside), "secret");
}

TEST_F(ScanCommands, ANewScanIsNeverMadeThroughALinkOutOfTheVault) {
  const fs::path outside = root / "outside";
  for (const char* linked : {"attachments", "attachments/scans"}) {
    // remove_all deletes a link itself and does not follow it, so the outside folder is cleared
    // separately for each round.
    fs::remove_all(vault_dir / "attachments");
    fs::remove_all(outside);
    fs::create_directories(outside);
    // For "attachments" the parent is the vault itself; for "attachments/scans" a real attachments
    // folder is made, so the link then sits one level deeper.
    fs::create_directories((vault_dir / linked).parent_path());
    fs::create_directory_symlink(outside, vault_dir / linked);
    pick({FIX / "en.png"});
    auto r = invoke("import_scan", Json{{"language", "en"}});
    ASSERT_FALSE(r.ok) << linked << " " << r.value.dump();
    EXPECT_EQ(r.value["code"], "err.scan.read") << linked << " " << r.value.dump();
    // It is not enough to report the error: no folder may have been created through the link
    // before it was noticed.
    EXPECT_TRUE(fs::is_empty(outside)) << linked;
  }
  // The slot was given back: with the folder inside the vault again, the scan goes through.
  fs::remove_all(vault_dir / "attachments");
  pick({FIX / "en.png"});
  auto [id, end] = import_and_wait(Json{{"language", "en"}});
  EXPECT_EQ(end, (Json{{"kind", "done"}, {"id", id}}));
}

TEST_F(ScanCommands, ABoxBeyondTheFloatRangeIsHeldAndSavedReadably) {
  make_scan(scans(), "scan-1", {{"page-001.png", "one", false, {{"w", 1, 0.25f, 0.5f, 0.1f, 0.05f}}}});
  // Written by hand (or another program): box numbers a 32-bit float cannot hold.
  std::string text = *zq::read_file(scans() / "scan-1/scan.json");
  // A float ends near 3.4e38, so both numbers are valid JSON and fit a double, but would turn into
  // infinity as floats. JSON cannot express infinity, so a record saved that way could not be read
  // back as numbers.
  for (auto [from, to] : {std::pair{"\"left\": 0.25", "\"left\": 1e39"}, {"\"top\": 0.5", "\"top\": -1e300"}}) {
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, std::string(from).size(), to);
  }
  ASSERT_TRUE(zq::write_file_atomic(scans() / "scan-1/scan.json", text));
  ASSERT_TRUE(invoke("read_scan", Json{{"id", "scan-1"}}).ok);
  // Saving a page writes the record again with its doubts, so the values held in memory now reach
  // the disk; the reads below show they survived.
  ASSERT_TRUE(invoke("save_scan_page", Json{{"id", "scan-1"}, {"page", 0}, {"text", "ONE"}, {"approved", true}}).ok);
  auto view = invoke("read_scan", Json{{"id", "scan-1"}});
  ASSERT_TRUE(view.ok) << view.value.dump();
  EXPECT_EQ(view.value["pages"][0]["text"], "ONE");
  const auto d = record("scan-1").pages[0].doubts.at(0);
  // Out-of-range values are held at the largest float and keep their sign, while the box's other
  // numbers stay as they were.
  EXPECT_EQ(d.left, std::numeric_limits<float>::max());
  EXPECT_EQ(d.top, -std::numeric_limits<float>::max());
  EXPECT_EQ(d.width, 0.1f);
}

TEST_F(ScanCommands, NoScansFolderIsAnEmptyList) {
  auto info = invoke("scan_info");
  ASSERT_TRUE(info.ok);
  // A missing folder is an empty list, not an error, and both models are still reported.
  EXPECT_EQ(info.value["scans"], Json::array());
  EXPECT_EQ(info.value["models"].size(), 2u);
}

TEST_F(ScanCommands, FinishWritesTheApprovedPagesIntoOneNote) {
  // Page 1 has blank lines and spaces around its text and page 2 is not approved, so the note
  // shows both the trimming and the skipping.
  const std::string id = make_scan(scans(), "scan-1766700000",
                                   {{"page-001.png", "\n\n  first page\nline two  ", true, {}},
                                    {"page-002.png", "second", false, {}},
                                    {"page-003.png", "third", true, {}}});
  auto done = invoke("finish_scan", Json{{"id", id}});
  ASSERT_TRUE(done.ok) << done.value.dump();
  const std::string path = done.value["path"];
  EXPECT_TRUE(path.starts_with("04-sources/"));
  EXPECT_EQ(done.value["title"], "Old letters");
  // The headings keep the page's number in the scan: the third page stays "Page 3" although it is
  // only the second one in the note.
  const std::string body = "## Page 1\n\nfirst page\nline two\n\n## Page 3\n\nthird\n\n";
  EXPECT_EQ(done.value["body"], body);
  EXPECT_EQ(record(id).note, path);
  EXPECT_EQ(git_log().substr(0, ("Scan " + id + "\n").size()), "Scan " + id + "\n");

  // Again, unchanged: the same note and nothing new to commit.
  const std::string log = git_log();
  auto again = invoke("finish_scan", Json{{"id", id}});
  EXPECT_EQ(again.value["path"], path);
  // An equal log means the second call made no commit.
  EXPECT_EQ(git_log(), log);

  // In Bengali the headings carry Bengali digits; the same note is rewritten.
  zq::i18n::set_language(false);
  auto bn = invoke("finish_scan", Json{{"id", id}});
  // The path stays the same although the body changed, because the scan's record names the note it
  // belongs to.
  EXPECT_EQ(bn.value["path"], path);
  EXPECT_EQ(bn.value["body"], "## পাতা ১\n\nfirst page\nline two\n\n## পাতা ৩\n\nthird\n\n");

  // A deleted note is made anew and the record names the new one.
  fs::remove(vault_dir / path);
  auto fresh = invoke("finish_scan", Json{{"id", id}});
  ASSERT_TRUE(fresh.ok);
  // Only the file's existence is checked, and below that the record names it; whether the new note
  // gets the old path again is left open.
  EXPECT_TRUE(fs::exists(vault_dir / fresh.value["path"].get<std::string>()));
  EXPECT_EQ(record(id).note, fresh.value["path"].get<std::string>());

  // Deleting the scan keeps its note.
  ASSERT_TRUE(invoke("delete_scan", Json{{"id", id}}).ok);
  EXPECT_FALSE(fs::exists(scans() / id));
  EXPECT_TRUE(fs::exists(vault_dir / fresh.value["path"].get<std::string>()));
}

TEST_F(ScanCommands, FinishWithoutApprovedPagesMakesNoNote) {
  const std::string id = make_scan(scans(), "scan-5", {{"page-001.png", "x", false, {}}});
  EXPECT_EQ(invoke("finish_scan", Json{{"id", id}}).value["code"], "err.scan.none_approved");
  // is_empty throws for a missing path, so this line also needs the vault to have made the folder
  // when it was opened.
  EXPECT_TRUE(fs::is_empty(vault_dir / "04-sources"));
  EXPECT_EQ(invoke("finish_scan", Json{{"id", "scan_5"}}).value["code"], "err.scan.missing");
}

}  // namespace
}  // namespace zarni
