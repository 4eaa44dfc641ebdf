// zarni-host serve against hostile and careless clients, over real sockets: requests refused from
// their headers before any body is read, a bounded memory under a huge body, idle connections
// closed, a flood of connections and running out of descriptors survived, parallel calls answered,
// and the asset address serving only the open vault's pictures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every wait below is bounded by this, a limit for a stuck server, never a measure of speed.
constexpr int WAIT_SECONDS = 90;

// A running `zarni-host serve` on temp folders, optionally under a lower descriptor limit.
class Serve {
 public:
  // Starts the server through a shell and returns once its first output line has given the port
  // and the token. An fd_limit of 0 keeps the inherited limit; the picks are passed on in order,
  // one --pick each.
  explicit Serve(const std::vector<std::string>& extra, int fd_limit = 0, std::vector<std::string> picks = {}) {
    char tmpl[] = "/tmp/zarni-serve-XXXXXX";
    home = ::mkdtemp(tmpl);
    for (auto d : {"page", "config", "data", "cache", "Documents"}) fs::create_directories(home / d);
    std::ofstream(home / "page" / "index.html") << "<html><head></head><body>page</body></html>";
    std::string cmd;
    if (fd_limit) cmd += "ulimit -n " + std::to_string(fd_limit) + " && ";
    // exec replaces the shell with the server, so pid is the server itself: the kill, the memory
    // reading and the descriptor count all reach it and not a shell around it.
    cmd += "exec '" + std::string(ZARNI_HOST) + "' serve --page '" + (home / "page").string() + "'";
    for (const auto& p : picks) cmd += " --pick '" + p + "'";
    // Extra arguments are not quoted, so the shell splits them at spaces; the paths above are in
    // single quotes and must not contain one.
    for (const auto& a : extra) cmd += " " + a;
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      ::setenv("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
      ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
      ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
      // Drops what the child inherited, including both original pipe ends. Sockets left open from
      // the test would otherwise count in open_fds() and use up part of a low descriptor limit.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now, so a server that exits early ends this loop
    // with an end of file instead of leaving it waiting for ever.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::smatch m;
    // The whole line must match. An early exit gives an empty or partial line, which throws here
    // rather than failing later with port 0.
    if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/index\.html)")))
      throw std::runtime_error("no address from serve: " + line);
    port = std::stoi(m[1]);
    token = m[2];
  }
  // Waits for the killed process before deleting its folders, so that nothing is still writing
  // into them.
  ~Serve() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(home);
  }

  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string origin_header() const { return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // The arguments travel as a JSON string inside the JSON body, hence quote(). For Nope and {} the
  // body is {"name":"Nope","args":"{}"}, so Content-Length is 27. The name is not escaped and must
  // need no escaping.
  std::string call_request(const std::string& name, const std::string& args_json) const {
    const std::string body = R"({"name":")" + name + R"(","args":)" + quote(args_json) + "}";
    return "POST /" + token + "/invoke HTTP/1.1\r\n" + host_header() + origin_header() +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Puts rel into the request line as it stands, so it must hold no spaces or other characters
  // that a URL would escape.
  std::string get_request(const std::string& rel) const {
    return "GET /" + token + "/" + rel + " HTTP/1.1\r\n" + host_header() + "Connection: close\r\n\r\n";
  }

  long resident_kib() const { return status_field("VmRSS:"); }
  // Counts the entries of the process's fd folder in /proc. If that folder cannot be opened the
  // result is 0, which a waiting caller sees as "not yet".
  int open_fds() const {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }

  fs::path home;
  pid_t pid = -1;
  int port = 0;
  std::string token;

 private:
  // Escapes only quotes and backslashes: {"a":1} becomes "{\"a\":1}". Control characters pass
  // unchanged, so callers must not use them.
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // Finds the line that starts with key; stol skips the blanks before the number and stops at the
  // unit, so "VmRSS:   5120 kB" gives 5120. A process that is gone gives -1.
  long status_field(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
  }
};

// The result of connect is not checked: a non-blocking connect normally returns before it is
// complete, and a failed one shows up in the caller's first send or receive.
int connect_to(int port, bool blocking = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  // With these time-outs a blocked send or receive fails after the wait instead of hanging the
  // test.
  timeval tv{WAIT_SECONDS, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a connection closed by the
// server a false result instead of a SIGPIPE that would end the test program. Empty data sends
// nothing and returns true.
bool send_all(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// One response: its status line and headers, and its body when it declares a length. Empty when
// the server closed or stayed silent past the wait.
std::string read_response(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::smatch m;
      std::string head = got.substr(0, end);
      // Without a declared length there is no telling where the body ends, so whatever has arrived
      // with the headers is returned.
      if (!std::regex_search(head, m, std::regex("Content-Length: *(\\d+)", std::regex::icase))) return got;
      // The 4 is the blank line's own "\r\n\r\n". With 100 bytes of headers and a length of 5, the
      // response is complete at 109 bytes.
      if (got.size() >= end + 4 + std::stoul(m[1])) return got;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close, an error and a time-out all end here, and a response cut short is returned as far
    // as it came.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Gives 0 for an empty or malformed response, which equals no expected status, so a missing answer
// fails the comparison.
int status_of(const std::string& response) {
  std::smatch m;
  if (!std::regex_search(response, m, std::regex("^HTTP/1\\.1 (\\d{3})"))) return 0;
  return std::stoi(m[1]);
}

std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Uses a new connection for each request. A failed send gives an empty response, which status_of()
// turns into 0.
std::string round_trip(int port, const std::string& request) {
  int fd = connect_to(port);
  std::string r = send_all(fd, request) ? read_response(fd) : "";
  ::close(fd);
  return r;
}

// Waits, bounded, for a condition on the server; false when it never held.
bool eventually(const std::function<bool()>& holds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_SECONDS);
  while (std::chrono::steady_clock::now() < until) {
    if (holds()) return true;
    std::this_thread::yield();
    ::poll(nullptr, 0, 20);
  }
  // One last look after the deadline, so a condition that came true during the final pause still
  // counts.
  return holds();
}

// A length that is only declared; no test sends that much. It ends its own line, so it can be
// appended to any head.
const std::string HUGE = "Content-Length: 1500000000\r\n";

TEST(ServeLimits, RefusesFromTheHeadersBeforeReadingABody) {
  Serve s({});
  const std::string t = "/" + s.token + "/";
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  // Several heads that expect 403 declare the huge length too. Getting 403 rather than 413 shows
  // that the token, Host and Origin are judged before the size.
  const std::vector<Case> cases = {
      {"no token", "POST /invoke HTTP/1.1\r\n" + s.host_header() + s.origin_header() + HUGE, 403},
      {"a wrong token", "POST /" + std::string(32, '0') + "/invoke HTTP/1.1\r\n" + s.host_header() + s.origin_header() + HUGE, 403},
      {"another Host", "POST " + t + "invoke HTTP/1.1\r\nHost: example.org\r\n" + s.origin_header() + HUGE, 403},
      {"an absolute target on another host", "GET http://other.example" + t + "index.html HTTP/1.1\r\n" + s.host_header(), 403},
      {"an absolute call on another host",
       "POST http://other.example" + t + "invoke HTTP/1.1\r\n" + s.host_header() + s.origin_header() + HUGE, 403},
      {"an absolute target on another port",
       "GET http://127.0.0.1:1" + t + "index.html HTTP/1.1\r\n" + s.host_header(), 403},
      {"another Origin", "POST " + t + "invoke HTTP/1.1\r\n" + s.host_header() + "Origin: http://example.org\r\n" + HUGE, 403},
      {"no Origin", "POST " + t + "invoke HTTP/1.1\r\n" + s.host_header() + HUGE, 403},
      {"a call too large", "POST " + t + "invoke HTTP/1.1\r\n" + s.host_header() + s.origin_header() + HUGE, 413},
      {"a call of no declared length",
       "POST " + t + "invoke HTTP/1.1\r\n" + s.host_header() + s.origin_header() + "Transfer-Encoding: chunked\r\n", 411},
      {"a body on a page file", "GET " + t + "index.html HTTP/1.1\r\n" + s.host_header() + "Content-Length: 10\r\n", 413},
      {"a body on the asset address", "POST " + t + "asset?path=/etc/passwd HTTP/1.1\r\n" + s.host_header() + HUGE, 413},
      {"a body on the WebSocket", "GET " + t + "ws HTTP/1.1\r\n" + s.host_header() + s.origin_header() + HUGE, 413},
  };
  for (const auto& c : cases) {
    // Only the head is sent: an answer proves the body was never waited for.
    int fd = connect_to(s.port);
    // The added line break is the blank line that ends the head.
    ASSERT_TRUE(send_all(fd, c.head + "\r\n")) << c.what;
    EXPECT_EQ(status_of(read_response(fd)), c.status) << c.what;
    ::close(fd);
  }
  // After all the refusals the server still answers. The body's first character tells the outcome:
  // 0 for an error as here, 1 for a success.
  EXPECT_EQ(body_of(round_trip(s.port, s.call_request("Nope", "{}"))), "0\"Command Nope not found\"");
}

TEST(ServeLimits, AHugeBodyWithoutATokenLeavesMemoryAsItWas) {
  Serve s({});
  // One call is answered before memory is measured, so that what the server allocates for its
  // first request is not counted as growth.
  ASSERT_EQ(status_of(round_trip(s.port, s.call_request("app_version", "{}"))), 200);
  const long before = s.resident_kib();
  int fd = connect_to(s.port);
  ASSERT_TRUE(send_all(fd, "POST /invoke HTTP/1.1\r\n" + s.host_header() + s.origin_header() + HUGE + "\r\n"));
  // Push up to 512 MiB of the declared body; the server may stop taking it at any point.
  const std::string chunk(1 << 20, 'x');
  // A failed send just ends the loop, since the server may close early; the test judges only the
  // memory and the call that follows.
  for (int i = 0; i < 512 && send_all(fd, chunk); ++i) {
  }
  ::close(fd);
  // A head that never ends is no better.
  fd = connect_to(s.port);
  // No line break follows, so every chunk below lengthens one header value, up to 256 MiB.
  ASSERT_TRUE(send_all(fd, "GET /" + s.token + "/index.html HTTP/1.1\r\nX-Long: "));
  for (int i = 0; i < 256 && send_all(fd, chunk); ++i) {
  }
  ::close(fd);
  // Both figures are in KiB, so the bound is 64 MiB, against up to 768 MiB offered by the two
  // loops.
  EXPECT_LT(s.resident_kib() - before, 64 * 1024) << "KiB before: " << before;
  // Also catches a server that died: its memory would read as -1 and pass the check above.
  EXPECT_EQ(status_of(round_trip(s.port, s.call_request("app_version", "{}"))), 200);
}

TEST(ServeLimits, TakesACallLargerThanTheLargestPicture) {
  Serve s({});
  const std::string pad(24 << 20, 'a');  // 24 MiB of arguments, beyond a plain 20 MiB picture
  // The padding needs no escaping, so the body is only slightly larger than the padding itself.
  const std::string r = round_trip(s.port, s.call_request("app_version", R"({"pad":")" + pad + "\"}"));
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(body_of(r).substr(0, 1), "1");
}

TEST(ServeLimits, ClosesIdleConnections) {
  Serve s({"--idle-seconds", "1"});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nothing sent", ""},
      {"half a request line", "GET /" + s.token},
      {"headers never ended", "GET /" + s.token + "/index.html HTTP/1.1\r\n" + s.host_header()},
  };
  for (const auto& [what, sent] : cases) {
    int fd = connect_to(s.port);
    ASSERT_TRUE(send_all(fd, sent)) << what;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // Zero is an orderly close and ECONNRESET an abrupt one; both count. A receive that timed out
    // on a connection still open leaves a different errno and fails.
    const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
    EXPECT_TRUE(closed) << what << ": still open after " << WAIT_SECONDS << " s";
    ::close(fd);
  }
  // An answer says that the connection ends with it, and it does.
  int fd = connect_to(s.port);
  // This request has no Connection header, so ending the connection is the server's own doing.
  ASSERT_TRUE(send_all(fd, s.call_request("app_version", "{}")));
  const std::string r = read_response(fd);
  EXPECT_EQ(status_of(r), 200);
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
  char c;
  // read_response() has taken the whole declared body, so the next receive must find the end of
  // the stream and no further bytes.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST(ServeLimits, SlowRequestHeadsHoldNoConnectionPastTheIdleTimeOut) {
  // Every connection the server takes trickles its head a byte at a time, each byte well within
  // the per-read time-out; a good request waits behind them in the backlog.
  Serve s({"--idle-seconds", "2"});
  // Counted before the slow clients connect, so that the wait below can tell their 64 descriptors
  // from the server's own.
  const int before = s.open_fds();
  const std::string head = "GET /" + s.token + "/index.html HTTP/1.1\r\n" + s.host_header() + "X-Slow: ";
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(connect_to(s.port));
    // Sends the first byte, head[0]; the rounds below therefore start at head[1].
    send_all(slow.back(), head.substr(0, 1));
  }
  // The good request may start only when the server holds all the slow connections, otherwise it
  // could slip in ahead of them.
  ASSERT_TRUE(eventually([&] { return s.open_fds() >= before + 64; })) << s.open_fds();
  // Set after response is written. The main thread polls only this flag and reads response after
  // the join, so the string is never shared while it is written.
  std::atomic<bool> answered{false};
  std::string response;
  std::thread good([&] {
    response = round_trip(s.port, s.get_request("index.html"));
    answered = true;
  });
  // The slow senders go on until the good request is answered or they have sent 60 more bytes
  // each; only the server's deadline on the whole head lets the good request in before that.
  bool gave_up = true;
  // 60 rounds with a pause of 500 ms last about 30 s, well inside the good client's 90 s wait. A
  // server that restarted its time-out at each byte would keep the slow connections all that time.
  for (int round = 1; round <= 60; ++round) {
    if (answered) {
      gave_up = false;
      break;
    }
    for (int fd : slow) {
      // The request line is 59 bytes with its line break, so 61 bytes end just inside the Host
      // header and the head is never complete. MSG_DONTWAIT keeps one full socket from holding up
      // the others, and errors on connections already closed are ignored.
      const char c = round < static_cast<int>(head.size()) ? head[round] : 'a';
      ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::poll(nullptr, 0, 500);
  }
  // Joined while the slow sockets are still open, so the answer depends on the server dropping
  // them and not on this side closing them.
  good.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(status_of(response), 200);
  EXPECT_FALSE(gave_up) << "the good request was answered only once the slow senders stopped";
}

TEST(ServeLimits, AnswersACallAfterAThousandIdleConnections) {
  rlimit fds{};
  ::getrlimit(RLIMIT_NOFILE, &fds);
  // The test itself holds 1000 sockets at once, so it raises its own soft limit where the hard
  // limit allows.
  if (fds.rlim_cur < 2048 && fds.rlim_max >= 2048) {
    fds.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int fd_limit;
    bool exhaust;  // wait until the server has run out of descriptors
  };
  // In the first case the server's default connection cap is to hold under a limit of 256. In the
  // second the cap of 5000 is beyond the 1000 clients, so the limit of 128 descriptors is reached
  // first.
  const std::vector<Case> cases = {
      {"under the connection cap", {}, 256, false},
      {"out of descriptors", {"--max-connections", "5000"}, 128, true},
  };
  for (const auto& c : cases) {
    Serve s(c.args, c.fd_limit);
    std::vector<int> idle;
    // Non-blocking, because the server stops taking connections at some point and a blocking
    // connect could then wait a long time.
    for (int i = 0; i < 1000; ++i) idle.push_back(connect_to(s.port, false));
    // Running out means that as many descriptors are open as the limit allows; otherwise 64 are
    // enough to show that the flood has arrived.
    if (c.exhaust)
      EXPECT_TRUE(eventually([&] { return s.open_fds() >= c.fd_limit; })) << c.what << ": " << s.open_fds();
    else
      EXPECT_TRUE(eventually([&] { return s.open_fds() >= 64; })) << c.what << ": " << s.open_fds();
    // All idle clients leave before the call, so it tests whether the server starts accepting
    // again after the flood.
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(body_of(round_trip(s.port, s.call_request("Nope", "{}"))), "0\"Command Nope not found\"") << c.what;
  }
}

TEST(ServeLimits, AnswersTwoHundredParallelCalls) {
  Serve s({});
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i)
    clients.emplace_back([&] {
      // The threads only count successes, and the total is checked once after the joins. They use
      // s by reference, so they must be joined before it goes out of scope.
      if (status_of(round_trip(s.port, s.call_request("app_version", "{}"))) == 200) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 200);
}

TEST(ServeAssets, ServesOnlyTheOpenVaultsPictures) {
  char tmpl[] = "/tmp/zarni-vaults-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  for (auto v : {"a", "b"}) {
    fs::create_directories(root / v / "attachments");
    std::ofstream(root / v / "attachments" / "pic.png") << "\x89PNG\r\n";
    std::ofstream(root / v / "page.html") << "<script>alert(1)</script>";
  }
  // Each choose_vault call is meant to take the next pick: first vault a, then vault b.
  Serve s({}, 0, {(root / "a").string(), (root / "b").string()});
  // The path goes into the query unescaped, which works because the folder names used here contain
  // only plain characters.
  auto asset = [&](const fs::path& p) { return round_trip(s.port, s.get_request("asset?path=" + p.string())); };
  auto choose = [&] { return body_of(round_trip(s.port, s.call_request("choose_vault", "{}"))); };

  ASSERT_EQ(choose().substr(0, 1), "1");
  // Makes sure that the file exists, so that the 404 for it below is a refusal and not merely a
  // missing file.
  ASSERT_TRUE(fs::exists(root / "a" / ".git" / "config"));
  const std::string pic = asset(root / "a" / "attachments" / "pic.png");
  EXPECT_EQ(status_of(pic), 200);
  EXPECT_EQ(body_of(pic), "\x89PNG\r\n");
  for (const char* header : {"Content-Type: image/png", "X-Content-Type-Options: nosniff", "sandbox",
                             "Content-Security-Policy: default-src 'none'"})
    EXPECT_NE(pic.find(header), std::string::npos) << header << " in " << pic.substr(0, pic.find("\r\n\r\n"));
  // Inside the open vault, yet refused: a file under .git, an HTML page, a folder, and a path that
  // starts in attachments and leaves it through "..".
  for (auto p : {root / "a" / ".git" / "config", root / "a" / "page.html", root / "a" / "attachments",
                 root / "a" / "attachments" / ".." / "page.html"})
    EXPECT_EQ(status_of(asset(p)), 404) << p;

  // The second call switches the same running server to vault b, so the picture served a moment
  // ago must now be refused.
  ASSERT_EQ(choose().substr(0, 1), "1");
  EXPECT_EQ(status_of(asset(root / "a" / "attachments" / "pic.png")), 404);  // the vault switched away from
  EXPECT_EQ(status_of(asset(root / "b" / "attachments" / "pic.png")), 200);
  fs::remove_all(root);
}

}  // namespace
