// A recursive file watcher on Linux inotify: every folder below the root gets a watch (hidden
// folders, ".git" among them, are not watched: nothing in them is ever a note), folders that
// appear later are watched as they come, and each reported change is handed to the callback as
// an absolute path. A queue overflow reports the root itself, which the index takes as "compare
// everything", and so does an event of a folder whose watch was already dropped (a folder moved
// while its events were queued): no change is ever lost, at worst it costs a full comparison.
// The callback runs on the watcher's own thread.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace zq::index {

class Watcher {
 public:
  using Callback = std::function<void(const std::filesystem::path&)>;
  // None when inotify cannot be had or the root cannot be watched.
  static std::unique_ptr<Watcher> start(const std::filesystem::path& root, Callback on_change);
  ~Watcher();  // stops the thread; no callback runs afterwards
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // True while events wait in the kernel queue unread or are being handed to the callback (used to
  // tell a settled index).
  bool has_unread() const;

 private:
  Watcher(int fd, int stop_fd, std::filesystem::path root, Callback cb);
  void add_tree(const std::filesystem::path& dir);
  void drop_tree(const std::filesystem::path& dir);
  void run();
  int fd_, stop_fd_;
  std::filesystem::path root_;
  Callback cb_;
  std::mutex lock_;  // guards wds_
  std::unordered_map<int, std::filesystem::path> wds_;
  std::atomic<bool> busy_{false};
  std::thread thread_;
};

}  // namespace zq::index
