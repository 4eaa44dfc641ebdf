// The program's one HTTP client (libcurl underneath): one request per call, a blocking pull
// interface over the reply. `http_send` returns once the reply's status line and headers have
// arrived (or fails); the body is then read by the caller as a whole text up to a byte limit,
// line by line (event streams), or in raw chunks (downloads).
// Invariants: each request owns its own curl handles (no connection is reused); only http and
// https are spoken, redirects included; TLS peers are verified against the system's roots; every
// failure is a plain text that names what went wrong and never holds a header value (keys travel
// in headers); the common failures (no name, no connection, no secure connection, a broken
// connection, a time-out) are told in the interface's language with the technical text after it
// in brackets; replies of every status are handed back, not turned into failures; with the
// local-address rule on, no connection after an outside one goes to a local address.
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

// Why a request or a read failed, for callers that answer each case in their own words.
enum class HttpFailure {
  None,
  Transport,
  Cancelled,
  HeadTimeout,
  BodyTimeout,
  Stalled,
  TotalTimeout,
  BodyCap,
  LocalAddress
};

// No limit is written as zero for the byte caps and for the body, stall and total time-outs.
struct HttpOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(20)};
  // From the start of the request until the final status line and headers have arrived.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(300)};
  // From the arrival of the head until the whole body has arrived.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(600)};
  // The longest silence inside the body (downloads of any length that must not hang).
  std::chrono::milliseconds stall_timeout{0};
  // From the start of the request until the whole body has arrived, name lookup included.
  std::chrono::milliseconds total_timeout{0};
  long max_redirects = 0;           // 0: a redirect is handed back as a reply
  bool https_only_redirects = false;  // a redirect may not leave https for http
  // The transfer stops with a failure past this size; a larger announced length stops it before
  // its first byte (the head is still handed back).
  std::uint64_t max_body_bytes = 0;
  // The longest line `read_line` hands on: a longer one, its end arrived or not, fails the read
  // and stops the transfer, so a stream that never sends a line feed holds no more than this.
  std::size_t max_line_bytes = std::size_t(1) << 20;
  bool decompress = false;           // ask for and undo gzip/deflate/br encodings
  std::string user_agent;            // none sent when empty
  // Set from another thread: the transfer stops at its next wake-up and reads fail with
  // HTTP_CANCELLED. Borrowed; must outlive the reply.
  const std::atomic<bool>* cancel = nullptr;
  // Refuses a connection to a loopback, link-local, private or other local address once an
  // earlier connection of the same request went to an outside address: a page out there cannot
  // redirect the client into the user's own machine or network. A request that starts at a
  // local address may go on to anything. The address actually connected to is checked, after
  // the name lookup, so a name that resolves to a local address is caught too.
  bool refuse_local_after_outside = false;
  // Peers, written "address:port" ("127.0.0.1:8080", "[::1]:8080"), that count as outside
  // addresses for that rule. Only for tests that play an outside server on loopback.
  std::vector<std::string> outside_peers;
  // Borrowed; when set, receives the kind of the failure that ended the request or a read.
  HttpFailure* failure = nullptr;
};

// A failure told in the interface's language, the technical text after it in brackets for whoever
// needs the detail: "the server could not be reached (Failed to connect to …)". `key` names one of
// the network texts of the message table.
std::string told_failure(std::string_view key, std::string_view detail);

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
  // The headers of the first reply of a redirect chain: the answer of the host first asked, which
  // may name what it redirects to (the same as headers() when nothing was followed).
  const std::vector<HttpHeader>& first_headers() const;
  // The address that answered, after redirects.
  std::string url() const;
  // The body's length as announced (Content-Length), when it was.
  std::optional<std::uint64_t> content_length() const;

  // The rest of the body as UTF-8 text; fails when it is longer than `limit` bytes, is not UTF-8,
  // or the transfer fails.
  std::expected<std::string, std::string> read_text(std::size_t limit);
  // The next line without its line feed (a carriage return before it is dropped); a last line
  // without a line feed counts. Gives false at the end of the body. A line that is not UTF-8
  // or longer than the options' `max_line_bytes` fails.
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

// Whether a numeric address ("127.0.0.1", "::1", "fe80::1", "::ffff:10.0.0.1") lies in a
// loopback, link-local, private, shared, unspecified, multicast or broadcast range; text that is
// not an address counts as local.
bool is_local_address(std::string_view address);

// Whether every byte of `text` forms valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace zq::platform
