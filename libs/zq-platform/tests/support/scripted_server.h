// A loopback HTTP/1.1 server for tests that answers each request with a script of raw bytes, so a
// test can speak any service's wire format exactly: replies of any status, event streams written
// piece by piece, bodies cut before their announced end, and a peer that falls silent.
// It records every request as received (headers in their order, raw body). Each connection runs
// on its own thread; `hold` parks a script until the test calls `release` (or the server stops),
// which is how a test waits on a condition instead of sleeping.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_listener.h"

namespace zq::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i]))) same = false;
      if (same) return v;
    }
    return {};
  }
};

class ScriptedServer;

class Connection {
 public:
  Connection(int fd, ScriptedServer& server) : fd_(fd), server_(server) {}
  // Writes bytes at once (one send each); false when the client has gone.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }
  // Parks until the test releases one hold, or the server stops.
  void hold();

 private:
  int fd_;
  ScriptedServer& server_;
};

using Script = std::function<void(const RecordedRequest&, Connection&)>;

// A whole reply with its length; the connection closes after it.
inline std::string http_reply(int status, std::string_view content_type, std::string_view body,
                              std::string_view extra_headers = {}) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  r += extra_headers;
  r += "\r\n";
  r += body;
  return r;
}

// The head of an event stream whose body ends when the connection closes.
inline std::string event_stream_head(int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
}

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    auto listener = zq::testing::listen_on_loopback();
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedServer() {
    {
      std::lock_guard l(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard l(lock_);
    return requests_;
  }
  // Lets one parked (or future) hold go on.
  void release() {
    {
      std::lock_guard l(lock_);
      ++permits_;
    }
    changed_.notify_all();
  }
  // Waits until `count` requests have been received.
  void wait_for_requests(std::size_t count) {
    std::unique_lock l(lock_);
    changed_.wait(l, [&] { return requests_.size() >= count || stopping_; });
  }

 private:
  friend class Connection;

  void hold() {
    std::unique_lock l(lock_);
    changed_.wait(l, [&] { return permits_ > 0 || stopping_; });
    if (permits_ > 0) --permits_;
  }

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
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    RecordedRequest request;
    if (read_request(fd, request)) {
      {
        std::lock_guard l(lock_);
        requests_.push_back(request);
      }
      changed_.notify_all();
      Connection c(fd, *this);
      script_(request, c);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  static bool read_request(int fd, RecordedRequest& out) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, std::size_t(n));
    }
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    out.method = first.substr(0, sp1);
    out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers.emplace_back(name, value);
        std::string lower = name;
        for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "content-length") length = std::stoul(value);
      }
      pos = e + 2;
    }
    while (rest.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      rest.append(buf, std::size_t(n));
    }
    out.body = rest.substr(0, length);
    return true;
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only, joined after it
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  int permits_ = 0;
  bool stopping_ = false;
};

inline void Connection::hold() { server_.hold(); }

}  // namespace zq::testing
