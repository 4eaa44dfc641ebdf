// The HTTP client on libcurl's multi interface with one easy handle per request: the caller pulls
// the body, and each pull drives the transfer only until enough bytes are buffered, so an event
// stream is handed on line by line as it arrives and a silent peer is bounded by the deadlines.
// Bytes curl delivers go into one buffer that is consumed from its front (no copy per line of the
// whole body). The cancel flag is looked at whenever the transfer has to wait. Each connection is
// opened by our own socket callback, which is where the address actually connected to is checked.
#include "zq/platform/http_client.h"

#include "zq/base/shared_library.h"
#include "zq/base/text.h"
#include "zq/i18n.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zq::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the network lasts before the cancel flag and the deadlines are looked at
// again.
constexpr std::chrono::milliseconds WAKE_UP{50};

// libcurl's functions, opened with the library on the first request: linked, libcurl and the
// libraries it brings would be loaded at every start of every program.
struct Curl {
  // decltype takes only the signatures from curl's header and does not call or reference the
  // functions, so these pointers need no linking against libcurl.
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

const EngineTable<Curl>& curl_engine() {
  auto bind = [](const std::vector<SharedLibrary>& libs, Curl& t, std::string& error) {
    libs[0].bind(t.global_init, "curl_global_init", error);
    libs[0].bind(t.easy_init, "curl_easy_init", error);
    libs[0].bind(t.easy_setopt, "curl_easy_setopt", error);
    libs[0].bind(t.easy_getinfo, "curl_easy_getinfo", error);
    libs[0].bind(t.easy_strerror, "curl_easy_strerror", error);
    libs[0].bind(t.easy_cleanup, "curl_easy_cleanup", error);
    libs[0].bind(t.multi_init, "curl_multi_init", error);
    libs[0].bind(t.multi_add_handle, "curl_multi_add_handle", error);
    libs[0].bind(t.multi_remove_handle, "curl_multi_remove_handle", error);
    libs[0].bind(t.multi_perform, "curl_multi_perform", error);
    libs[0].bind(t.multi_poll, "curl_multi_poll", error);
    libs[0].bind(t.multi_info_read, "curl_multi_info_read", error);
    libs[0].bind(t.multi_strerror, "curl_multi_strerror", error);
    libs[0].bind(t.multi_cleanup, "curl_multi_cleanup", error);
    libs[0].bind(t.slist_append, "curl_slist_append", error);
    libs[0].bind(t.slist_free_all, "curl_slist_free_all", error);
    // Runs only when every name was bound, since the pointer could otherwise be unset. http_send
    // passes through here before it makes its first handle.
    if (error.empty()) t.global_init(CURL_GLOBAL_DEFAULT);
  };
  return engine_table<Curl>(std::array<std::string, 1>{ZARNI_CURL_SONAME}, bind);
}

// The table once http_send found it loaded: no handle exists before that.
const Curl& curl() { return curl_engine().fns; }

// The deleters go through the table too, because libcurl is not linked. They run only on handles
// that http_send made after it found the table loaded.
struct EasyFree {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* s) const { curl().slist_free_all(s); }
};

// Compares header names, folding ASCII letters only, so the locale has no influence.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Carriage return and line feed count as space here, which turns the blank line that ends a head
// into an empty string for on_header.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// 30000 ms reads "30 s", while 1500 ms stays "1500 ms" rather than being rounded.
std::string seconds_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// The interface's words for the transport failures people meet (offline, a server that is down,
// a broken certificate or connection); none for the rest, which keep curl's text alone.
std::string_view transport_key(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "native.net.name";
    case CURLE_COULDNT_CONNECT:
      return "native.net.connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "native.net.timeout";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "native.net.secure";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "native.net.broken";
    default:
      return {};
  }
}

std::string timed_out(std::string detail) { return told_failure("native.net.timeout", detail); }

}  // namespace

std::string told_failure(std::string_view key, std::string_view detail) {
  return zq::i18n::translate(key) + " (" + std::string(detail) + ")";
}

// Lives on the heap at a fixed address, since curl keeps raw pointers to it, to its error buffer
// and to its request body. Moving an HttpReply moves only the owning pointer. The easy handle is
// declared after the multi handle and is therefore destroyed before it.
struct HttpReply::State {
  std::unique_ptr<CURLM, MultiFree> multi;
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<curl_slist, ListFree> header_list;
  // curl does not copy the data given as CURLOPT_POSTFIELDS, so the body has to stay here
  // unchanged for as long as the transfer runs.
  std::string request_body;
  HttpOptions options;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Status and headers belong to the latest head received; on_header clears them when a new status
  // line comes in.
  long status = 0;
  std::vector<HttpHeader> headers;
  // Ends the waiting loop in http_send. Set by the end of a head that is not passed over, by the
  // first body bytes, or by a successful end.
  bool head_done = false;
  bool done = false;       // the transfer has ended, well or badly
  std::string failure;     // set when it ended badly
  std::string buffer;      // received and not yet consumed: bytes from `offset` on
  std::size_t offset = 0;
  // Counts the body bytes accepted over the whole transfer; reading them out of the buffer does
  // not lower it.
  std::uint64_t received = 0;
  // The callbacks only raise this flag. The transfer is then ended outside them, by
  // collect_messages or fill.
  bool too_long = false;
  Clock::time_point head_deadline;
  Clock::time_point body_deadline;

  // The head of the first reply that is not a 1xx one, kept because a followed redirect overwrites
  // headers.
  std::vector<HttpHeader> first_headers;
  bool first_kept = false;
  HttpFailure kind = HttpFailure::None;
  // Start of the stall period: moved on by each accepted block of body, and by http_send when it
  // hands over the reply.
  Clock::time_point last_arrival;
  Clock::time_point total_deadline = Clock::time_point::max();
  // The local-address rule: whether a connection was made yet, whether the first went outside,
  // and why a later one was refused.
  bool connected_once = false;
  bool started_outside = false;
  std::string refusal;

  std::size_t available() const { return buffer.size() - offset; }

  // Drops the consumed front only once it makes up at least half of the buffer, so no more bytes
  // are moved than were consumed. With 1000 bytes and offset 400 nothing happens; at offset 600
  // the last 400 move to the front. Pointers into the buffer do not survive this.
  void compact() {
    if (offset > 0 && offset >= buffer.size() / 2) {
      buffer.erase(0, offset);
      offset = 0;
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    std::size_t n = size * count;
    // The block that would cross the cap is refused whole. With a cap of 1000 and 900 received, a
    // block of 200 is dropped and the 900 stay buffered.
    if (s->too_long || (s->options.max_body_bytes != 0 && s->received + n > s->options.max_body_bytes)) {
      s->too_long = true;
      return 0;  // makes curl stop with a write error
    }
    s->head_done = true;
    s->last_arrival = Clock::now();
    s->compact();
    s->buffer.append(data, n);
    s->received += n;
    return n;
  }

  // curl calls this once for each complete header line, including the status line and the blank
  // line at the end. Returning n tells curl that the line was taken; a smaller number would abort
  // the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new reply begins (the first, a redirect's successor, or the one after "100 Continue").
      s->headers.clear();
      s->status = 0;
      auto sp = line.find(' ');
      // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2
      // 404" both give 404.
      if (sp != std::string_view::npos) s->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
      return n;
    }
    std::string_view t = trim_space(line);
    if (t.empty()) {
      bool informational = s->status >= 100 && s->status < 200;
      // A redirect that curl is going to follow is not the answer yet. head_done stays false and
      // http_send goes on waiting for the next head.
      bool followed = s->options.max_redirects > 0 && s->status >= 300 && s->status < 400 && has_location(*s);
      if (!informational && !s->first_kept) {
        s->first_headers = s->headers;
        s->first_kept = true;
      }
      if (!informational && !followed) {
        s->head_done = true;
        s->last_arrival = Clock::now();
        // An announced length past the cap stops the transfer before its first byte.
        if (s->options.max_body_bytes != 0)
          for (const auto& h : s->headers)
            if (iequals(h.name, "content-length") && !h.value.empty() &&
                h.value.find_first_not_of("0123456789") == std::string::npos &&
                (h.value.size() > 19 || std::stoull(h.value) > s->options.max_body_bytes))
              s->too_long = true;
      }
      return n;
    }
    // Only the first colon divides, so a value may hold colons itself. A line without one is
    // ignored.
    auto colon = t.find(':');
    if (colon != std::string_view::npos)
      s->headers.push_back({std::string(trim_space(t.substr(0, colon))), std::string(trim_space(t.substr(colon + 1)))});
    return n;
  }

  // curl calls this before each new connection, with the address the name resolved to, so a
  // redirect is judged by its real target and not by its host name. The first call settles whether
  // the request started outside. Returning CURL_SOCKET_BAD makes the connection fail, and
  // collect_messages then reports the text in refusal.
  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* s = static_cast<State*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN && s->options.refuse_local_after_outside) {
      // Stays empty for other address families, and is_local_address takes an empty text as local.
      char text[INET6_ADDRSTRLEN] = {};
      std::string peer;
      if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        peer = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
      } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        peer = "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
      }
      // A peer listed in outside_peers counts as outside even when its address is local. The
      // comparison is on text, so an entry needs the exact form built above: address and port,
      // with IPv6 in square brackets.
      bool outside = !is_local_address(text) ||
                     std::find(s->options.outside_peers.begin(), s->options.outside_peers.end(), peer) !=
                         s->options.outside_peers.end();
      if (!s->connected_once) {
        s->connected_once = true;
        s->started_outside = outside;
      } else if (s->started_outside && !outside) {
        s->refusal = "a redirect from an outside address to the local address " + std::string(text) + " was refused";
        return CURL_SOCKET_BAD;
      }
    }
    // SOCK_CLOEXEC keeps the connection from leaking into programs this process starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static bool has_location(const State& s) {
    return std::any_of(s.headers.begin(), s.headers.end(), [](const HttpHeader& h) { return iequals(h.name, "location"); });
  }

  // Drives the transfer once: runs what is ready, then waits at most until `deadline` (or one
  // wake-up) for the network. Records the end of the transfer.
  void pump(Clock::time_point deadline) {
    int running = 0;
    // The body, header and socket callbacks run inside this call, so buffer, head_done and
    // too_long may have changed when it returns.
    CURLMcode mc = curl().multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      finish(curl().multi_strerror(mc));
      return;
    }
    // Comes before the look at the cancel flag, so a transfer that has already ended keeps its own
    // result.
    collect_messages();
    if (done) return;
    if (options.cancel && options.cancel->load()) {
      finish(std::string(HTTP_CANCELLED), HttpFailure::Cancelled);
      return;
    }
    auto now = Clock::now();
    if (now >= deadline) return;
    auto wait = std::min<Clock::duration>(deadline - now, WAKE_UP);
    // The cast cuts off fractions, so one is added: with 0.4 ms left the wait would otherwise be 0
    // and the caller would spin until the deadline. The longest wait is therefore 51 ms.
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
    curl().multi_poll(multi.get(), nullptr, 0, ms, nullptr);
  }

  void collect_messages() {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Copied out first, because finish removes the handle and curl's message is not valid after
      // that.
      CURLcode rc = msg->data.result;
      if (rc == CURLE_OK) {
        finish({});
      } else if (!refusal.empty()) {
        finish(refusal, HttpFailure::LocalAddress);
      } else if (too_long) {
        finish("the reply is longer than " + std::to_string(options.max_body_bytes) + " bytes", HttpFailure::BodyCap);
      } else {
        // The error buffer holds the more detailed text when curl filled it; otherwise the general
        // text for the code is used.
        std::string why = error_buffer[0] ? std::string(error_buffer) : std::string(curl().easy_strerror(rc));
        if (auto key = transport_key(rc); !key.empty()) why = told_failure(key, why);
        finish(why, HttpFailure::Transport);
      }
    }
  }

  // The first call decides the outcome and later ones change nothing. An empty reason means
  // success. options.failure is written here, so reads made long after http_send returned can
  // still set it.
  void finish(std::string why, HttpFailure why_kind = HttpFailure::None) {
    if (done) return;
    done = true;
    failure = std::move(why);
    kind = failure.empty() ? HttpFailure::None : why_kind;
    if (options.failure && !failure.empty()) *options.failure = kind;
    // Stops the transfer. With done set, the destructor of HttpReply does not remove the handle a
    // second time.
    curl().multi_remove_handle(multi.get(), easy.get());
    // A success always yields a reply. A failure leaves head_done as it was, by which http_send
    // tells a request without an answer from a body that broke off.
    if (failure.empty()) head_done = true;
  }

  // Waits until at least one byte beyond what is buffered has arrived, or the transfer ended.
  // Gives the failure text, if any, that stops the read.
  std::optional<std::string> fill() {
    std::size_t before = available();
    // An announced length past the cap: the bytes that did come are refused without waiting.
    if (too_long && !done)
      finish("the reply is longer than " + std::to_string(options.max_body_bytes) + " bytes", HttpFailure::BodyCap);
    // The deadlines are checked before each pump, and each pump waits one wake-up at most, so a
    // silent server cannot hold the loop much past the nearest of them.
    while (!done && available() == before) {
      auto now = Clock::now();
      if (now >= body_deadline) {
        finish(timed_out("the reply's body did not arrive within " + seconds_text(options.body_timeout)),
               HttpFailure::BodyTimeout);
        break;
      }
      if (now >= total_deadline) {
        finish(timed_out("the request did not finish within " + seconds_text(options.total_timeout)),
               HttpFailure::TotalTimeout);
        break;
      }
      // The largest time point stands for no limit and drops out of the minimum below.
      auto stall_deadline = Clock::time_point::max();
      if (options.stall_timeout.count() > 0) {
        stall_deadline = last_arrival + options.stall_timeout;
        if (now >= stall_deadline) {
          finish(timed_out("the server sent nothing for " + seconds_text(options.stall_timeout)), HttpFailure::Stalled);
          break;
        }
      }
      pump(std::min({body_deadline, total_deadline, stall_deadline}));
    }
    // New bytes win over a failure that came with them: they are handed on first, and the caller
    // meets the failure later. No bytes and no failure mean that the body ended normally.
    if (available() > before) return std::nullopt;
    if (!failure.empty()) return failure;
    return std::nullopt;
  }
};

HttpReply::HttpReply(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpReply::HttpReply(HttpReply&&) noexcept = default;
HttpReply& HttpReply::operator=(HttpReply&&) noexcept = default;
// Detaches a transfer given up halfway before the handles are destroyed. The first test covers a
// reply that was moved from, whose state is null; the other methods do not test for that.
HttpReply::~HttpReply() {
  if (state_ && state_->multi && state_->easy && !state_->done)
    curl().multi_remove_handle(state_->multi.get(), state_->easy.get());
}

long HttpReply::status() const { return state_->status; }
const std::vector<HttpHeader>& HttpReply::headers() const { return state_->headers; }
const std::vector<HttpHeader>& HttpReply::first_headers() const { return state_->first_headers; }

// When a name occurs more than once, the last value wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& h : state_->headers)
    if (iequals(h.name, name)) found = h.value;
  return found;
}

// The address after redirects. curl owns the string, so it is copied.
std::string HttpReply::url() const {
  char* u = nullptr;
  curl().easy_getinfo(state_->easy.get(), CURLINFO_EFFECTIVE_URL, &u);
  return u ? std::string(u) : std::string();
}

// curl reports -1 when the length is not known. The number is the announced one, so for a
// compressed body it can differ from received(), which counts decoded bytes.
std::optional<std::uint64_t> HttpReply::content_length() const {
  curl_off_t length = -1;
  curl().easy_getinfo(state_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length < 0) return std::nullopt;
  return std::uint64_t(length);
}

std::uint64_t HttpReply::received() const { return state_->received; }

// Reads to the end of the body and gives what earlier reads left over. The limit applies to those
// unread bytes: with a limit of 100, exactly 100 pass and 101 are refused. A failed transfer gives
// its error, not the part that arrived.
std::expected<std::string, std::string> HttpReply::read_text(std::size_t limit) {
  State& s = *state_;
  while (!s.done) {
    if (s.available() > limit) break;
    if (auto failure = s.fill()) return std::unexpected(*failure);
  }
  if (s.available() > limit) return std::unexpected("the reply is longer than " + std::to_string(limit) + " bytes");
  if (!s.failure.empty()) return std::unexpected(s.failure);
  std::string text = s.buffer.substr(s.offset);
  s.buffer.clear();
  s.offset = 0;
  if (!is_utf8(text)) return std::unexpected("the reply is not UTF-8 text");
  return text;
}

// Gives true with a line, false at the normal end of the body, or an error. The line feed and one
// carriage return before it are cut off, and a last line without a line feed still counts. A body
// "ab\r\ncd" gives "ab", then "cd", then false.
std::expected<bool, std::string> HttpReply::read_line(std::string& line) {
  State& s = *state_;
  const std::size_t cap = s.options.max_line_bytes;
  // Ends the transfer, or marks an ended one failed, so that no later read hands on a piece of it.
  auto too_long = [&] {
    std::string why = "a line of the reply is longer than " + std::to_string(cap) + " bytes";
    s.finish(why, HttpFailure::BodyCap);
    // finish does nothing once the transfer has ended, so the failure is also set directly. With
    // the buffer emptied, the next call finds an ended, failed transfer and returns this same
    // error.
    s.failure = std::move(why);
    s.kind = HttpFailure::BodyCap;
    if (s.options.failure) *s.options.failure = s.kind;
    s.buffer.clear();
    s.offset = 0;
    return std::unexpected(s.failure);
  };
  // Copies the bytes out, so the buffer may be cleared afterwards. A line that is not UTF-8 is
  // already consumed by the time the error is returned.
  auto hand_on = [&](const char* at, std::size_t length) -> std::expected<bool, std::string> {
    line.assign(at, length);
    if (!zq::valid_utf8(line)) return std::unexpected(std::string("a line of the reply is not UTF-8 text"));
    return true;
  };
  std::size_t scanned = 0;  // bytes after the read position already known to hold no line feed
  for (;;) {
    // Worked out anew in each round, because fill may move or reallocate the buffer. scanned stays
    // right, since it counts from the read position.
    const char* at = s.buffer.data() + s.offset;
    const std::size_t available = s.available();
    // The empty line that ends each event of a stream, without a search.
    if (scanned == 0 && available > 0 && at[0] == '\n') {
      s.offset += 1;
      line.clear();
      return true;
    }
    // Searches only the bytes that are new since the last round, so a long line arriving in small
    // pieces is not scanned again from its start.
    const void* nl = scanned < available ? std::memchr(at + scanned, '\n', available - scanned) : nullptr;
    const std::size_t length = nl ? std::size_t(static_cast<const char*>(nl) - at) : available;
    // A carriage return at the end of what has arrived may be half of a line ending, so it does
    // not count towards the cap: with a cap of 5, "hello\r" still passes.
    const std::size_t reach = length > 0 && at[length - 1] == '\r' ? length - 1 : length;
    // Checked even before a line feed is found, so a line that does not end cannot fill the
    // memory.
    if (cap != 0 && reach > cap) return too_long();
    if (nl) {
      s.offset += length + 1;
      return hand_on(at, reach);
    }
    if (s.done) {
      // The beginning of a line cut off by a failure is not handed on; the complete lines before
      // it already were.
      if (!s.failure.empty()) return std::unexpected(s.failure);
      if (available == 0) return false;
      auto got = hand_on(at, reach);
      s.buffer.clear();
      s.offset = 0;
      return got;
    }
    scanned = available;
    if (auto failure = s.fill()) return std::unexpected(*failure);
  }
}

// Waits only when nothing is buffered and then gives what is there, which may be less than size.
// Buffered bytes go out before a failure is reported. For a size above 0, a result of 0 means the
// normal end.
std::expected<std::size_t, std::string> HttpReply::read_some(char* out, std::size_t size) {
  State& s = *state_;
  if (s.available() == 0 && !s.done) {
    if (auto failure = s.fill()) return std::unexpected(*failure);
  }
  if (s.available() == 0) {
    if (!s.failure.empty()) return std::unexpected(s.failure);
    return std::size_t(0);
  }
  std::size_t n = std::min(size, s.available());
  std::memcpy(out, s.buffer.data() + s.offset, n);
  s.offset += n;
  if (s.offset == s.buffer.size()) {
    s.buffer.clear();
    s.offset = 0;
  }
  return n;
}

// Returns once the final head has arrived; the body comes in through the read methods, which drive
// the same transfer further. An HTTP error status is still a reply, while the error result is for
// requests that got none.
std::expected<HttpReply, std::string> http_send(const HttpRequest& request, const HttpOptions& options) {
  if (options.failure) *options.failure = HttpFailure::None;
  // Has to stay ahead of the first use of curl(), whose function pointers are usable only after a
  // successful load.
  if (const auto& engine = curl_engine(); !engine.state) {
    if (options.failure) *options.failure = HttpFailure::Transport;
    return std::unexpected("the HTTP library could not be opened: " + engine.state.error());
  }
  // The comparison is case-sensitive, so a scheme in capitals is refused as well.
  if (!request.url.starts_with("http://") && !request.url.starts_with("https://")) {
    if (options.failure) *options.failure = HttpFailure::Transport;
    return std::unexpected(std::string("only http and https addresses are fetched"));
  }
  auto state = std::make_unique<HttpReply::State>();
  HttpReply::State& s = *state;
  s.options = options;
  s.multi.reset(curl().multi_init());
  s.easy.reset(curl().easy_init());
  if (!s.multi || !s.easy) return std::unexpected(std::string("the HTTP client could not be made"));
  CURL* c = s.easy.get();

  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    // A header whose value holds a line break would split into a second header.
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected("the header " + h.name + " holds a line break");
    // curl takes "Name;" as a header with an empty value, whereas "Name:" would remove the header
    // instead.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl().slist_append(list, line.c_str());
  }
  // curl would otherwise add "Expect: 100-continue" to large bodies and wait for it.
  list = curl().slist_append(list, "Expect:");
  s.header_list.reset(list);

  curl().easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(c, CURLOPT_HTTPHEADER, s.header_list.get());
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies to redirect targets only; the first address may still be plain http.
  curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.https_only_redirects ? "https" : "http,https");
  // With max_redirects at 0 a 3xx reply is handed to the caller as it is, and on_header treats it
  // as final for the same reason.
  curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl().easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
  curl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl check that the certificate was issued for the host asked for.
  curl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A status such as 404 stays an ordinary reply whose body can be read.
  curl().easy_setopt(c, CURLOPT_FAILONERROR, 0L);
  curl().easy_setopt(c, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpReply::State::on_body);
  curl().easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpReply::State::on_header);
  curl().easy_setopt(c, CURLOPT_HEADERDATA, &s);
  if (!options.user_agent.empty()) curl().easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  // This option also makes curl decode the body before on_body sees it, so max_body_bytes bounds
  // the decoded size.
  if (options.decompress) curl().easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (options.refuse_local_after_outside) {
    curl().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &HttpReply::State::open_socket);
    curl().easy_setopt(c, CURLOPT_OPENSOCKETDATA, &s);
  }
  std::string range;
  if (request.range_from) {
    // An open range: 500 becomes "500-", everything from byte 500 on. A server may ignore it and
    // send the whole body, which the caller can tell by status 200 instead of 206.
    range = std::to_string(*request.range_from) + "-";
    curl().easy_setopt(c, CURLOPT_RANGE, range.c_str());
  }

  const std::string& method = request.method;
  // POST, PUT and PATCH go this way even with an empty body, so that a length of 0 is sent.
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sends_body) {
    s.request_body = request.body;
    curl().easy_setopt(c, CURLOPT_POSTFIELDS, s.request_body.c_str());
    // Given explicitly because the body may hold zero bytes, at which curl would otherwise stop
    // counting.
    curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.request_body.size()));
    // CURLOPT_POSTFIELDS turns the request into a POST, so another method has to be named again.
    if (method != "POST") curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Tells curl to expect no body. With only the method's name changed, it would wait for the
    // bytes that the length header announces.
    curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (curl().multi_add_handle(s.multi.get(), c) != CURLM_OK)
    return std::unexpected(std::string("the HTTP client could not start the request"));

  auto start = Clock::now();
  // Covers the whole way to the final head, redirects included. Zero is no "no limit" here, unlike
  // for the total, body and stall timeouts: it fails at once.
  s.head_deadline = start + options.head_timeout;
  if (options.total_timeout.count() > 0) s.total_deadline = start + options.total_timeout;
  while (!s.head_done && !s.done) {
    auto now = Clock::now();
    if (now >= s.head_deadline) {
      s.finish(timed_out("no reply arrived within " + seconds_text(options.head_timeout)), HttpFailure::HeadTimeout);
      break;
    }
    if (now >= s.total_deadline) {
      s.finish(timed_out("the request did not finish within " + seconds_text(options.total_timeout)),
               HttpFailure::TotalTimeout);
      break;
    }
    s.pump(std::min(s.head_deadline, s.total_deadline));
  }
  // A transfer that failed after its head still gives the reply; its reads report the failure.
  if (!s.failure.empty() && !s.head_done) return std::unexpected(s.failure);
  if (s.status == 0) curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &s.status);
  // The time for the body starts only now, so a slow head does not use it up.
  s.body_deadline = options.body_timeout.count() > 0 ? Clock::now() + options.body_timeout : Clock::time_point::max();
  s.last_arrival = Clock::now();
  return HttpReply(std::move(state));
}

// Takes an address in number form, not a host name. Text that is neither IPv4 nor IPv6 counts as
// local, so open_socket does not take an unreadable address for an outside one.
bool is_local_address(std::string_view address) {
  std::string text(address);
  unsigned char b[16] = {};
  auto v4_local = [](const unsigned char* a) {
    // The masks test ranges of the second byte: after 100 it is 64 to 127, after 172 it is 16 to
    // 31, after 198 it is 18 or 19. For example, 31 & 0xF0 is 16 and matches, while 32 & 0xF0 is
    // 32 and does not.
    return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 0 && a[2] == 0) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 198 && (a[1] & 0xFE) == 18) || a[0] >= 224;
  };
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return v4_local(b);
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return true;
  // Tests the bytes from "from" up to, but not including, "to".
  auto zeros = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  if (zeros(0, 15) && (b[15] == 0 || b[15] == 1)) return true;  // unspecified and loopback
  if (b[0] == 0xFF) return true;                                 // multicast
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;        // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;        // old site-local
  if ((b[0] & 0xFE) == 0xFC) return true;                        // unique local
  // Addresses that carry an IPv4 address: mapped, NAT64 and the old compatible form.
  bool mapped = zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF;
  bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeros(4, 12);
  // The last four bytes are the IPv4 address and are judged by its rules, so a private address
  // wrapped in IPv6 is still local. The unspecified and loopback addresses also begin with twelve
  // zero bytes but were answered above.
  if (mapped || nat64 || zeros(0, 12)) return v4_local(b + 12);
  return false;
}

bool is_utf8(std::string_view text) { return zq::valid_utf8(text); }

}  // namespace zq::platform
