// The program's one HTTP client (libcurl underneath): one request per call, a blocking pull
// interface over the reply. `http_send` returns once the reply's status line and headers have
// arrived (or fails); the body is then read by the caller as a whole text up to a byte limit,
// line by line (event streams), or in raw chunks (downloads).
// Invariants: each request owns its own curl handles (no connection is reused); only http and
// https are spoken, redirects included; TLS peers are verified against the system's roots; every
// failure is a plain text that names what went wrong and never holds a header value (keys travel
// in headers); replies of every status are handed back, not turned into failures.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, HEAD, PUT, DELETE, ...
  std::string url;
  std::vector<HttpHeader> headers;         // sent in this order
  std::string body;                        // sent when not empty, or always for POST and PUT
  std::optional<std::uint64_t> range_from;  // "Range: bytes=N-"
};

// No limit is written as zero for the byte caps.
struct HttpOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  // From the start of the request until the final status line and headers have arrived.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(300)};
  // From the arrival of the head until the whole body has arrived.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(600)};
  long max_redirects = 0;           // 0: a redirect is handed back as a reply
  bool https_only_redirects = false;  // a redirect may not leave https for http
  std::uint64_t max_body_bytes = 0;  // the transfer stops with a failure past this size
  bool decompress = false;           // ask for and undo gzip/deflate/br encodings
  std::string user_agent;            // none sent when empty
  // Set from another thread: the transfer stops at its next wake-up and reads fail with
  // HTTP_CANCELLED. Borrowed; must outlive the reply.
  const std::atomic<bool>* cancel = nullptr;
};

// The failure text of a transfer stopped by the cancel flag.
inline constexpr std::string_view HTTP_CANCELLED = "the request was cancelled";

class HttpReply {
 public:
  struct State;
  explicit HttpReply(std::unique_ptr<State> state);
  HttpReply(HttpReply&&) noexcept;
  HttpReply& operator=(HttpReply&&) noexcept;
  ~HttpReply();

  long status() const;
  // The final reply's headers in the order received (those of redirects are dropped).
  const std::vector<HttpHeader>& headers() const;
  // The last value of a header, names compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The address that answered, after redirects.
  std::string url() const;
  // The body's length as announced (Content-Length), when it was.
  std::optional<std::uint64_t> content_length() const;

  // The rest of the body as UTF-8 text; fails when it is longer than `limit` bytes, is not UTF-8,
  // or the transfer fails.
  std::expected<std::string, std::string> read_text(std::size_t limit);
  // The next line without its line feed (a carriage return before it is dropped); a last line
  // without a line feed counts. Gives false at the end of the body. A line that is not UTF-8
  // fails.
  std::expected<bool, std::string> read_line(std::string& line);
  // Up to `size` bytes of the body as they arrive; 0 at the end of the body.
  std::expected<std::size_t, std::string> read_some(char* out, std::size_t size);
  // Bytes of body received so far.
  std::uint64_t received() const;

 private:
  std::unique_ptr<State> state_;
};

// Sends the request and waits for the reply's head. Fails on transport failures (name lookup,
// connection, TLS, a time-out, a refused scheme, the cancel flag).
std::expected<HttpReply, std::string> http_send(const HttpRequest& request, const HttpOptions& options = {});

// Whether every byte of `text` forms valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace zq::platform
