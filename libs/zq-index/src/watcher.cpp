// The recursive inotify watcher (see zq/index/watcher.h).
#include "zq/index/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zq::index {
namespace {

constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR;

bool hidden(const std::filesystem::path& p) {
  auto n = p.filename().string();
  return !n.empty() && n[0] == '.';
}

}  // namespace

std::unique_ptr<Watcher> Watcher::start(const std::filesystem::path& root, Callback on_change) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    ::close(fd);
    return nullptr;
  }
  if (inotify_add_watch(fd, root.c_str(), MASK) < 0) {
    ::close(fd);
    ::close(stop_fd);
    return nullptr;
  }
  std::unique_ptr<Watcher> w(new Watcher(fd, stop_fd, root, std::move(on_change)));
  w->add_tree(root);
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

Watcher::Watcher(int fd, int stop_fd, std::filesystem::path root, Callback cb)
    : fd_(fd), stop_fd_(stop_fd), root_(std::move(root)), cb_(std::move(cb)) {}

Watcher::~Watcher() {
  std::uint64_t one = 1;
  if (::write(stop_fd_, &one, sizeof one) < 0) { /* the thread also ends when the fd closes */ }
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(stop_fd_);
}

void Watcher::add_tree(const std::filesystem::path& dir) {
  int wd = inotify_add_watch(fd_, dir.c_str(), MASK);
  if (wd < 0) return;
  {
    std::lock_guard l(lock_);
    wds_[wd] = dir;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec) && !it->is_symlink(tec) && !hidden(it->path())) add_tree(it->path());
  }
}

void Watcher::drop_tree(const std::filesystem::path& dir) {
  std::lock_guard l(lock_);
  const std::string prefix = dir.native() + "/";
  for (auto it = wds_.begin(); it != wds_.end();) {
    if (it->second == dir || it->second.native().starts_with(prefix)) {
      inotify_rm_watch(fd_, it->first);
      it = wds_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Watcher::has_unread() const {
  if (busy_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void Watcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    busy_ = true;  // from the read until every event of it is handed on (see has_unread)
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      busy_ = false;
      continue;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        cb_(root_);  // changes were lost: the root stands for "compare everything"
        continue;
      }
      std::filesystem::path dir;
      {
        std::lock_guard l(lock_);
        auto it = wds_.find(ev->wd);
        if (it == wds_.end()) {
          // A folder's watch dropped while its events were still queued (it was moved or
          // renamed): the change happened, only its path is no longer known, so it stands for
          // "compare everything" rather than being lost.
          if (!(ev->mask & IN_IGNORED) && ev->wd >= 0) cb_(root_);
          continue;
        }
        dir = it->second;
        if (ev->mask & IN_IGNORED) {
          wds_.erase(it);
          continue;
        }
      }
      std::filesystem::path path = ev->len ? dir / ev->name : dir;
      // A folder moved away keeps its watches (they follow the inode): drop them so no stale path
      // is reported; a folder moved in (or renamed in place) is watched afresh under its new path.
      if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) drop_tree(path);
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && !hidden(path)) add_tree(path);
      cb_(path);
    }
    busy_ = false;
  }
}

}  // namespace zq::index
