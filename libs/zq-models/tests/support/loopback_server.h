// A small HTTP/1.1 server on 127.0.0.1 for tests of the download client: one thread per
// connection, "Connection: close" on every answer, and a handler that decides the status, the
// headers and how the body is sent (paced, cut short, stalled). It records every request so tests
// can check what the client asked for. Range handling is done by `serve_file`, so tests can make a
// server that honours ranges, ignores them, or answers a wrong range; `hub_digest` adds the headers
// in which the model hub names a file's content digest. A HEAD request gets the head alone.
// Waits inside a reply (a held head, a stall) end early when the server stops, so a test never
// depends on how long they last.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../../zq-platform/tests/support/loopback_listener.h"

namespace zq::test {

class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::uint64_t> content_length;  // declared length; the body's size when unset
    std::size_t chunk = 16 * 1024;                // bytes per write
    std::chrono::milliseconds pace{0};            // pause after each chunk
    std::size_t stall_after = std::string::npos;  // go silent after this many body bytes
    std::chrono::milliseconds stall_for{0};       // ... for this long (or until the server stops)
    bool hold_head = false;                       // send nothing at all until the server stops
    bool body_omitted = false;                    // the head declares the body but none follows (HEAD)
  };

  using Handler = std::function<Reply(const Request&)>;

  enum class Ranges { Honour, Ignore, WrongStart };

  static Reply status_only(int status) {
    Reply r;
    r.status = status;
    return r;
  }

  // The body of `bytes` for a GET, with "range: bytes=N-" handled as the mode says.
  static Reply serve_file(const Request& req, const std::string& bytes, Ranges mode = Ranges::Honour) {
    Reply r;
    std::string range = req.header("range");
    if (mode != Ranges::Ignore && range.rfind("bytes=", 0) == 0 && range.back() == '-') {
      std::uint64_t from = std::stoull(range.substr(6, range.size() - 7));
      if (mode == Ranges::WrongStart) from = from > 0 ? from - 1 : 0;
      if (from >= bytes.size()) {
        r.status = 416;
        return r;
      }
      r.status = 206;
      r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) +
                                                "/" + std::to_string(bytes.size())});
      r.body = bytes.substr(from);
      return r;
    }
    r.body = bytes;
    return r;
  }

  // The model hub's digest headers: a large (LFS) file's SHA-256 in "X-Linked-Etag" and "ETag",
  // a small file's git blob SHA-1 in "ETag" alone. `sha256` / `git_sha1` are the digests to name.
  static void hub_digest(Reply& r, const std::string& sha256) {
    r.headers.push_back({"X-Linked-Etag", "\"" + sha256 + "\""});
    r.headers.push_back({"ETag", "\"" + sha256 + "\""});
  }
  static void hub_git_etag(Reply& r, const std::string& git_sha1) {
    r.headers.push_back({"ETag", "\"" + git_sha1 + "\""});
  }

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    auto listener = zq::testing::listen_on_loopback();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard l(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    stalled_.notify_all();
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard l(lock_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard l(lock_);
    return requests_;
  }
  // Waits until `n` replies have gone silent (a stall began); false when the server stops first.
  bool wait_stalls(std::size_t n) {
    std::unique_lock l(lock_);
    stalled_.wait(l, [&] { return stalls_ >= n || stopping_; });
    return stalls_ >= n;
  }
  void clear_requests() {
    std::lock_guard l(lock_);
    requests_.clear();
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard l(lock_);
        if (stopping_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard l(lock_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  bool stopped() {
    std::lock_guard l(lock_);
    return stopping_;
  }

  static bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= std::size_t(w);
    }
    return true;
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stopped()) break;
        continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, std::size_t(n));
    }
    if (head.find("\r\n\r\n") == std::string::npos) {
      ::close(fd);
      return;
    }
    Request req;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        req.headers[name] = line.substr(v);
      }
      pos = e + 2;
    }
    {
      std::lock_guard l(lock_);
      requests_.push_back(req);
    }
    Reply r = handler_(req);
    if (r.hold_head) {
      std::unique_lock l(lock_);
      wake_.wait(l, [this] { return stopping_; });
      l.unlock();
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      return;
    }
    if (req.method == "HEAD") r.body_omitted = true;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.content_length.value_or(r.body.size())) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool ok = send_all(fd, out.data(), out.size());
    if (r.body_omitted) r.body.clear();
    std::size_t sent = 0;
    while (ok && sent < r.body.size()) {
      if (sent >= r.stall_after) {
        std::unique_lock l(lock_);
        ++stalls_;
        stalled_.notify_all();
        wake_.wait_for(l, r.stall_for, [this] { return stopping_; });
        r.stall_after = std::string::npos;
        if (stopping_) break;
      }
      std::size_t n = std::min(r.chunk, r.body.size() - sent);
      if (r.stall_after != std::string::npos && sent < r.stall_after) n = std::min(n, r.stall_after - sent);
      ok = send_all(fd, r.body.data() + sent, n);
      sent += n;
      if (r.pace.count() > 0) {
        std::unique_lock l(lock_);
        if (wake_.wait_for(l, r.pace, [this] { return stopping_; })) break;
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable stalled_;
  std::size_t stalls_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<Request> requests_;
};

}  // namespace zq::test
