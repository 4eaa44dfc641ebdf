// A real App with the real dispatcher over temp folders, and a ShellHooks without windows that
// records events, answers dialogs from a list and keeps a visible flag per window label.
// Also runs zarni-host with the same folders for the acceptance checks of the headless host.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app.h"
#include "commands.h"
#include "zq/base/json.h"
#include "zq/export/pdf.h"

namespace zarni::testing {

namespace fs = std::filesystem;

// Gives tests a working App whose commands are called by name and answered as parsed JSON, with
// its settings, data and documents in a temporary folder. AppFixture builds the App and the table
// on a TestShell, and call() sends a command and waits for its reply. Work that goes on in other
// threads reports through emit(), which wait_event() watches under the shell's lock. Dialog
// answers must be queued before the command that opens the dialog. run_host() needs none of this:
// it starts the host program as a separate process and collects its output.
struct Event {
  std::string name;
  zq::Json payload;
};

class TestDialogs : public Dialogs {
 public:
  std::mutex lock;
  std::deque<std::optional<fs::path>> answers;  // none = cancelled
  std::vector<std::string> titles;

  // All dialog kinds draw from the same queue, in the order they are opened. With the answers {A,
  // none}, the first dialog returns A, the second is cancelled by its entry, and a third is
  // cancelled because the queue is empty.
  std::optional<fs::path> next(const std::string& title) {
    std::lock_guard l(lock);
    titles.push_back(title);
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::optional<fs::path> pick_folder(const std::string& t) override { return next(t); }
  std::optional<fs::path> pick_file(const std::string& t, const std::vector<FileFilter>&) override { return next(t); }
  // At most one path comes back, since each dialog takes a single answer; a cancelled dialog gives
  // an empty list.
  std::vector<fs::path> pick_files(const std::string& t, const std::vector<FileFilter>&) override {
    auto a = next(t);
    return a ? std::vector<fs::path>{*a} : std::vector<fs::path>{};
  }
  std::optional<fs::path> save_file(const std::string& t, const std::string&, const std::vector<FileFilter>&) override {
    return next(t);
  }
};

class TestShell : public ShellHooks {
 public:
  TestDialogs list;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<fs::path> allowed;
  std::set<std::string> windows{"main", "capture"};
  std::map<std::string, bool> visible;

  void emit(std::string_view event, const std::string& payload, std::string_view) override {
    std::lock_guard l(lock);
    events.push_back({std::string(event), zq::Json::parse(payload)});
    changed.notify_all();
  }
  Dialogs& dialogs() override { return list; }
  void allow_asset_folder(const fs::path& p) override {
    std::lock_guard l(lock);
    allowed.push_back(p);
  }
  // Declared without `override` so the fixture builds whatever window questions the shell adds.
  bool has_window(std::string_view label) {
    std::lock_guard l(lock);
    return windows.contains(std::string(label));
  }
  void show_window(std::string_view label) override {
    std::lock_guard l(lock);
    if (windows.contains(std::string(label))) visible[std::string(label)] = true;
  }
  void hide_window(std::string_view label) override {
    std::lock_guard l(lock);
    visible[std::string(label)] = false;
  }
  bool window_visible(std::string_view label) override {
    std::lock_guard l(lock);
    // Looking up a label that was never shown adds it as hidden, so even this query changes the
    // map and needs the lock.
    return visible[std::string(label)];
  }
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
  // Prints as the windowed program does (the test initialises GTK on its display first).
  std::expected<void, std::string> print_pdf(const std::string& html, const std::string& base_uri,
                                             const std::filesystem::path& out) override {
    return zq::book::print_pdf(html, base_uri, out);
  }

  std::vector<Event> take_events() {
    std::lock_guard l(lock);
    return std::exchange(events, {});
  }
  // Waits for an event of this name (removing it), or none after the timeout.
  std::optional<Event> wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(lock);
    std::optional<Event> found;
    // The condition is tested before the first wait, so an event that came before the call is
    // found too. Only the first match is removed, and the others stay for later calls.
    changed.wait_for(l, timeout, [&] {
      for (auto it = events.begin(); it != events.end(); ++it)
        if (it->name == name) {
          found = *it;
          events.erase(it);
          return true;
        }
      return false;
    });
    return found;
  }
};

struct Reply {
  bool ok = false;
  zq::Json value;
};

class AppFixture : public ::testing::Test {
 protected:
  fs::path base;
  TestShell shell;
  std::unique_ptr<App> app;
  std::unique_ptr<CommandTable> table;

  void SetUp() override {
    base = fs::temp_directory_path() / ("zarni-notes-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    for (const char* d : {"config", "data", "Documents", "home"}) fs::create_directories(base / d);
    app = std::make_unique<App>(shell, Folders{base / "config", base / "data", base / "data", base / "Documents"});
    table = std::make_unique<CommandTable>(*app);
    register_all_commands(*table);
  }
  void TearDown() override {
    // The table and the App go before the folder is deleted, so they are not still using files in
    // it, and the table goes first because it was built from the App.
    table.reset();
    app.reset();
    fs::remove_all(base);
  }

  Reply call(const std::string& name, zq::Json args = zq::Json::object()) {
    // The promise is shared with the responder, so it stays alive even if the answer comes from
    // another thread that is still finishing when call() returns.
    auto done = std::make_shared<std::promise<Reply>>();
    auto fut = done->get_future();
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [done](bool ok, std::string json) { done->set_value({ok, zq::Json::parse(json)}); };
    if (!table->invoke_handler(inv)) reject_unknown(inv);
    return fut.get();
  }

  // The marker keeps a file that cannot be read apart from an empty one in comparisons.
  std::string file(const fs::path& p) { return zq::read_file(p).value_or("<missing>"); }
};

struct HostRun {
  int status = -1;
  std::string out;
  std::string err;
};

// zarni-host with HOME and the XDG folders inside `base` (so settings and Documents are the
// test's own), the English or Bengali interface as the settings say.
inline HostRun run_host(const fs::path& base, std::initializer_list<std::string_view> args) {
  std::string cmd = "cd '" + base.string() + "' && env HOME='" + (base / "home").string() + "' XDG_CONFIG_HOME='" +
                    (base / "config-home").string() + "' XDG_DATA_HOME='" + (base / "data-home").string() +
                    "' XDG_CACHE_HOME='" + (base / "cache-home").string() + "' XDG_DOCUMENTS_DIR='" +
                    (base / "Documents").string() + "' " + ZARNI_HOST;
  for (std::string_view a : args) {
    std::string q;
    // Inside single quotes the shell takes everything literally except the quote itself, so each
    // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " '" + q + "'";
  }
  // popen gives only standard output, so errors go to a file and the two stay separate.
  cmd += " 2>'" + (base / "host.err").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  HostRun r;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  // Waits for the shell to end, which is why the error file is read only afterwards. The status
  // stays -1 if that shell was ended by a signal.
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = zq::read_file(base / "host.err").value_or("");
  return r;
}

}  // namespace zarni::testing
