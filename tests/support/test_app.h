// An in-process application for tests: temp folders for settings, data and documents, a shell
// that records every event and answers folder and file dialogs from a queue, and the real command
// table with every area registered. Nothing here reads the user's real folders.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app.h"
#include "commands.h"
#include "shell_hooks.h"
#include "zq/base/json.h"
#include "zq/export/pdf.h"

namespace zarni::test {

// Dialogs answered in order from `answers`; an empty queue or a none entry is a cancel.
class QueueDialogs : public Dialogs {
 public:
  void push(std::optional<std::filesystem::path> answer) {
    std::lock_guard l(lock_);
    answers_.push_back(std::move(answer));
  }
  std::vector<std::string> titles() const {
    std::lock_guard l(lock_);
    return titles_;
  }
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override { return next(title); }
  std::optional<std::filesystem::path> pick_file(const std::string& title, const std::vector<FileFilter>&) override {
    return next(title);
  }
  std::vector<std::filesystem::path> pick_files(const std::string& title, const std::vector<FileFilter>&) override {
    std::vector<std::filesystem::path> out;
    if (auto a = next(title)) out.push_back(*a);
    return out;
  }
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string&,
                                                 const std::vector<FileFilter>&) override {
    return next(title);
  }

 private:
  std::optional<std::filesystem::path> next(const std::string& title) {
    std::lock_guard l(lock_);
    titles_.push_back(title);
    if (answers_.empty()) return std::nullopt;
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  mutable std::mutex lock_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<std::string> titles_;
};

struct Event {
  std::string name;
  zq::Json payload;
};

class TestShell : public ShellHooks {
 public:
  QueueDialogs queue;

  void emit(std::string_view event, const std::string& payload, std::string_view) override {
    {
      std::lock_guard l(lock_);
      auto parsed = zq::parse_strict(payload);
      events_.push_back({std::string(event), parsed ? *parsed : zq::Json(payload)});
    }
    changed_.notify_all();
  }
  Dialogs& dialogs() override { return queue; }
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
  // Prints as the windowed program does (the test initialises GTK on its display first).
  std::expected<void, std::string> print_pdf(const std::string& html, const std::string& base_uri,
                                             const std::filesystem::path& out) override {
    return zq::book::print_pdf(html, base_uri, out);
  }

  std::vector<Event> events(std::string_view name = {}) const {
    std::lock_guard l(lock_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (name.empty() || e.name == name) out.push_back(e);
    return out;
  }
  void clear_events() {
    std::lock_guard l(lock_);
    events_.clear();
  }
  // Waits until some event satisfies `match`; false on time-out.
  bool wait_for(const std::function<bool(const Event&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(lock_);
    return changed_.wait_for(l, timeout, [&] {
      for (const auto& e : events_)
        if (match(e)) return true;
      return false;
    });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarni-app-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Reply {
  bool ok;
  std::string json;
  zq::Json value() const { return zq::parse_strict(json).value_or(zq::Json("unparsable")); }
};

// One application over scratch folders: config/, data/, local/ and documents/.
class TestApp {
 public:
  ScratchDir root;
  TestShell shell;
  App app;
  CommandTable table;

  TestApp()
      : app(shell, Folders{root.path() / "config" / "app.zarni.desktop", root.path() / "data" / "app.zarni.desktop",
                           root.path() / "local" / "app.zarni.desktop", root.path() / "documents"}),
        table(app) {
    register_all_commands(table);
  }

  // Invokes a command through the real dispatcher and waits for its answer.
  Reply invoke(const std::string& name, zq::Json args = zq::Json::object()) {
    auto answered = std::make_shared<std::promise<Reply>>();
    auto answer = answered->get_future();
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [answered](bool ok, std::string json) { answered->set_value({ok, std::move(json)}); };
    if (!table.invoke_handler(inv)) reject_unknown(inv);
    return answer.get();
  }
};

}  // namespace zarni::test
