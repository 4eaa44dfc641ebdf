// zarni-host: the command dispatcher without windows, for tests and scripting.
//   zarni-host invoke [--settle] [--pick PATH | --pick-cancel]... NAME JSON
//   zarni-host serve [--page DIR] [--pick PATH | --pick-cancel]... [--idle-seconds N] [--max-connections N]
//                                                                    (see host_serve.h)
// Loads the settings and the saved vault as start-up does, runs one command, prints its answer as
// one JSON line on stdout (exit 0) or its rejection (exit 1). Events go to stderr as
// "event NAME PAYLOAD" lines. Dialogs are answered from the --pick list, in order.
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "commands.h"
#include "testing/host_serve.h"
#include "lib.h"
#include "commands/search.h"
#include "zq/base/json.h"

namespace zarni {
namespace {

class ListDialogs : public Dialogs {
 public:
  // An empty entry stands for a cancelled dialog.
  std::deque<std::string> answers;
  std::mutex lock;

  std::optional<std::string> next() {
    std::lock_guard l(lock);
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    if (a.empty()) return std::nullopt;
    return a;
  }
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return next(); }
  std::optional<std::filesystem::path> pick_file(const std::string&, const std::vector<FileFilter>&) override {
    return next();
  }
  std::vector<std::filesystem::path> pick_files(const std::string&, const std::vector<FileFilter>&) override {
    std::vector<std::filesystem::path> out;
    if (auto a = next()) out.push_back(*a);
    return out;
  }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&,
                                                 const std::vector<FileFilter>&) override {
    return next();
  }
};

class HostShell : public ShellHooks {
 public:
  ListDialogs list;
  std::mutex out_lock;
  void emit(std::string_view event, const std::string& payload, std::string_view window) override {
    std::lock_guard l(out_lock);
    std::cerr << "event " << event;
    if (!window.empty()) std::cerr << "@" << window;
    std::cerr << " " << payload << std::endl;
  }
  Dialogs& dialogs() override { return list; }
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    std::lock_guard l(out_lock);
    std::cerr << "open " << uri << std::endl;
    return {};
  }
};

int usage() {
  std::cerr << "usage: zarni-host invoke [--settle] [--pick PATH | --pick-cancel]... NAME JSON\n";
  return 2;
}

int invoke(std::vector<std::string> args) {
  HostShell shell;
  bool settle = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--settle") {
      settle = true;
    } else if (args[i] == "--pick" && i + 1 < args.size()) {
      shell.list.answers.push_back(args[++i]);
    } else if (args[i] == "--pick-cancel") {
      shell.list.answers.push_back("");
    } else {
      break;
    }
  }
  if (args.size() - i != 2) return usage();
  Invocation inv;
  inv.name = args[i];
  auto payload = zq::parse_strict(args[i + 1]);
  if (!payload) {
    std::cerr << "the arguments are not JSON: " << payload.error() << "\n";
    return 2;
  }
  inv.payload = std::move(*payload);

  int status = 1;
  {
    App app(shell, user_folders());
    CommandTable table(app);
    register_all_commands(table);
    setup_state(app);
    if (settle) settle_index(app);

    std::promise<std::pair<bool, std::string>> answered;
    auto answer = answered.get_future();
    inv.respond = [&answered](bool ok, std::string json) { answered.set_value({ok, std::move(json)}); };
    if (!table.invoke_handler(inv)) reject_unknown(inv);
    auto [ok, json] = answer.get();
    if (settle) settle_index(app);
    std::cout << json << std::endl;
    status = ok ? 0 : 1;
  }
  return status;
}

}  // namespace
}  // namespace zarni

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return zarni::usage();
  if (args[0] == "invoke") return zarni::invoke({args.begin() + 1, args.end()});
  if (args[0] == "serve") return zarni::serve({args.begin() + 1, args.end()});
  return zarni::usage();
}
