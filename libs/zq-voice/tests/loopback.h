// A loopback HTTP server for the online voice tests: records every request and answers with the
// handler the test sets. Runs on its own thread on 127.0.0.1 and a free port.
#pragma once
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq::voice::testing {

// The server side and the test side meet in two members under one lock: the handler that answer()
// stores and the list of requests that seen() copies out. A request is turned into a Seen and
// recorded first, then passed to the current handler, which fills the response. The constructor
// returns once the server is ready, so base() can be used at once. Only GET and POST are routed.
// base64 stands apart, for tests that wrap bytes in JSON.
struct Seen {
  std::string method, path, target, body;  // target: the raw path and query
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class Loopback {
 public:
  using Handler = std::function<void(const Seen&, httplib::Response&)>;
  Loopback() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, req.target, req.body, req.headers};
      Handler h;
      {
        std::lock_guard l(lock_);
        seen_.push_back(s);
        h = handler_;
      }
      // The handler runs on a copy after the lock is released, so it may call seen() or answer()
      // without deadlocking on the non-recursive mutex. With no handler set the response is left
      // as the library made it.
      if (h) h(s, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~Loopback() {
    // Stopping must come before the join: it makes listen_after_bind() return, and without that
    // the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(Handler h) {
    std::lock_guard l(lock_);
    handler_ = std::move(h);
  }
  std::vector<Seen> seen() const {
    std::lock_guard l(lock_);
    return seen_;
  }
  void forget() {
    std::lock_guard l(lock_);
    seen_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  Handler handler_;
  std::vector<Seen> seen_;
};

// The casts to unsigned char keep bytes above 0x7f from sign-extending into the other bits. One
// byte left over gives two symbols and "==": "M" is 77, which gives indexes 19 and 16, so "TQ==".
inline std::string base64(std::string_view in) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += A[n >> 18];
    out += A[(n >> 12) & 63];
    out += A[(n >> 6) & 63];
    out += A[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += A[n >> 18];
    out += A[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += A[n >> 18];
    out += A[(n >> 12) & 63];
    out += A[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace zq::voice::testing
