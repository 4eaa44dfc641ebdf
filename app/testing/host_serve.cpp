// zarni-host serve: the page and the real dispatcher over HTTP and a WebSocket on 127.0.0.1.
// Calls are POSTed to <token>/invoke ({"name", "args": JSON text} or {"name", "bytes": true}) and
// answered in the response ("1" or "0" and the JSON text); events go to the page over the
// WebSocket <token>/ws. The injected shell.js is the page bridge the web view injects too.
//
// Guarantees:
// - It listens on the IPv4 loopback only, on a free port chosen at start, with a deep backlog.
// - Every HTTP request must carry the per-start random token as the first path segment and the
//   loopback Host (a target in absolute form must name that same host); calls and the WebSocket
//   must also come from the page's own Origin. Anything else is refused, from the request line
//   and headers alone, before any body is read.
// - Only a call carries a body, of a declared length up to MAX_CALL_BYTES (the largest legal call,
//   a picture of the largest size as JSON); any other body, or one without a declared length, is
//   refused before it is read. So memory stays bounded by the connection cap times that size.
// - At most `max_connections` connections are open at once; more wait in the listen backlog. A
//   connection idle for `idle_seconds` (no request, or a request that stalls), or whose request
//   head is not wholly in within that time however slowly it trickles, is closed; a call
//   waiting for its command's answer is not idle, and the WebSocket is kept alive by pings. Running
//   out of file descriptors pauses accepting until a connection ends or a short retry. Each answer
//   ends its connection ("Connection: close"): the soup server keeps none it did not accept itself.
// - index.html is served with the shell script injected and the page's strict Content-Security-Policy,
//   so the page runs here exactly as in the web view: `window.__zarni` = { window, invoke, listen, asset_url }
//   and events arriving through `window.__event(name, payload)`.
// - Synchronous commands run on the main loop, as in the windowed shell; answers and events from
//   other threads are handed to the main loop before they touch a connection.
// - The asset address serves what the web view's asset protocol serves: the pictures and sound of
//   the open vault (the same AssetScope; opening a vault replaces it), with the type from its fixed
//   table, nosniff and a policy under which nothing runs.
// - stderr gets one line per call ("call NAME ARGS"), event ("event[@WINDOW] NAME PAYLOAD"), window
//   change ("window show|hide LABEL") and opened address ("open URI"), for the tests to read.
#include "testing/host_serve.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app.h"
#include "commands.h"
#include "lib.h"
#include "testing/serve_hooks.h"
#include "zq/base/json.h"
#include "zq/base/text.h"
#include "zq/platform/asset_scope.h"
#include "zq/platform/main_thread.h"
#include "zq/platform/page_bridge.h"
#include "zq/vault/vault.h"

namespace zarni {
namespace {

namespace fs = std::filesystem;

using zq::platform::on_main_thread;

// A 20 MiB picture as a JSON array of numbers is at most four bytes a byte ("255,"); the rest of
// the call (its name, the envelope) is small.
constexpr goffset MAX_CALL_BYTES = 4 * static_cast<goffset>(zq::MAX_IMAGE_BYTES) + 1024 * 1024;
constexpr int LISTEN_BACKLOG = 1024;
constexpr guint IDLE_SECONDS = 20;
constexpr int MAX_CONNECTIONS = 64;
constexpr guint RETRY_ACCEPT_MS = 100;
constexpr guint WEBSOCKET_PING_SECONDS = 15;
// What the asset address answers may show but never run.
constexpr const char* ASSET_POLICY = "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

std::mutex err_lock;
void log_line(const std::string& line) {
  std::lock_guard l(err_lock);
  std::cerr << line << std::endl;
}

class ListDialogs : public Dialogs {
 public:
  std::deque<std::string> answers;  // an empty entry stands for a cancelled dialog
  std::mutex lock;

  std::optional<std::string> next(const char* what) {
    std::lock_guard l(lock);
    log_line(std::string("dialog ") + what);
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    if (a.empty()) return std::nullopt;
    return a;
  }
  std::optional<fs::path> pick_folder(const std::string&) override { return next("folder"); }
  std::optional<fs::path> pick_file(const std::string&, const std::vector<FileFilter>&) override {
    return next("file");
  }
  std::vector<fs::path> pick_files(const std::string&, const std::vector<FileFilter>&) override {
    std::vector<fs::path> out;
    if (auto a = next("files")) out.push_back(*a);
    return out;
  }
  std::optional<fs::path> save_file(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
    return next("save");
  }
};

struct Connection {
  SoupWebsocketConnection* ws = nullptr;
  std::string window;
};

// Main-loop state of the server: everything here is touched on the main loop only.
struct Server {
  SoupServer* soup = nullptr;
  GSocket* listener = nullptr;
  bool accepting = false;   // the listener's watch is attached
  guint retry_accept = 0;   // a timer that attaches it again after running out of descriptors
  int open_connections = 0;
  std::map<std::string, GSocket*> sockets;  // each open connection's socket by its peer's address
  std::map<std::string, guint> head_deadlines;  // the timer of each connection whose head is not in yet
  int max_connections = MAX_CONNECTIONS;
  guint idle_seconds = IDLE_SECONDS;
  std::string token;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  fs::path page;
  std::map<int, Connection> connections;  // WebSockets
  int next_connection = 1;
  CommandTable* table = nullptr;

  // The socket under a request (the soup server, given our streams, knows none).
  GSocket* socket_of(SoupServerMessage* msg) const {
    auto it = sockets.find(peer_key(soup_server_message_get_remote_address(msg)));
    return it == sockets.end() ? nullptr : it->second;
  }
  static std::string peer_key(GSocketAddress* peer) {
    if (!peer || !G_IS_INET_SOCKET_ADDRESS(peer)) return {};
    auto* inet = G_INET_SOCKET_ADDRESS(peer);
    gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    std::string key = std::string(ip) + ":" + std::to_string(g_inet_socket_address_get_port(inet));
    g_free(ip);
    return key;
  }

  // Whether a request is addressed to this server: its Host header, and the authority of its
  // target (taken from Host for an origin-form target, from the target itself for an absolute one).
  bool addressed_here(SoupServerMessage* msg) const {
    const char* header = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
    if (!header || host != header) return false;
    GUri* uri = soup_server_message_get_uri(msg);
    if (!uri || !g_uri_get_host(uri)) return false;
    return host == std::string(g_uri_get_host(uri)) + ":" + std::to_string(g_uri_get_port(uri));
  }

  // The request head of a connection is in: its deadline no longer holds.
  void head_arrived(SoupServerMessage* msg) {
    drop_head_deadline(peer_key(soup_server_message_get_remote_address(msg)));
  }
  void drop_head_deadline(const std::string& peer) {
    auto it = head_deadlines.find(peer);
    if (it == head_deadlines.end()) return;
    g_source_remove(it->second);
    head_deadlines.erase(it);
  }

  void send(int conn, const std::string& text) {
    auto it = connections.find(conn);
    if (it == connections.end()) return;
    if (soup_websocket_connection_get_state(it->second.ws) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_send_text(it->second.ws, text.c_str());
  }
};

class ServeShell : public ShellHooks {
 public:
  explicit ServeShell(Server& server) : server_(server) {}
  ListDialogs list;

  void emit(std::string_view event, const std::string& payload, std::string_view window) override {
    std::string line = "event";
    if (!window.empty()) line += "@" + std::string(window);
    log_line(line + " " + std::string(event) + " " + payload);
    std::string text = "{\"kind\":\"event\",\"event\":" + zq::quote(event) + ",\"payload\":" + payload + "}";
    on_main_thread([this, text, label = std::string(window)] {
      for (auto& [id, c] : server_.connections)
        if (label.empty() || c.window == label) server_.send(id, text);
    });
  }
  Dialogs& dialogs() override { return list; }
  void allow_asset_folder(const fs::path& folder) override { scope.allow_only(folder); }
  zq::platform::AssetScope scope;
  // Both windows of the program exist here as names: "main" and "capture".
  bool has_window(std::string_view label) { return label == "main" || label == "capture"; }
  void show_window(std::string_view label) override { set_visible(label, true); }
  void hide_window(std::string_view label) override { set_visible(label, false); }
  bool window_visible(std::string_view label) override {
    std::lock_guard l(lock_);
    auto it = visible_.find(std::string(label));
    return it != visible_.end() && it->second;
  }
  std::expected<void, std::string> open_uri(const std::string& uri) override {
    log_line("open " + uri);
    return {};
  }

 private:
  void set_visible(std::string_view label, bool on) {
    {
      std::lock_guard l(lock_);
      visible_[std::string(label)] = on;
    }
    log_line(std::string("window ") + (on ? "show " : "hide ") + std::string(label));
  }
  Server& server_;
  std::mutex lock_;
  std::map<std::string, bool> visible_{{"main", true}, {"capture", false}};
};

std::string random_token() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(rd() & 0xFF);
  return zq::hex_text(bytes);
}

const char* mime_of(const fs::path& p) {
  static const std::map<std::string, const char*> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
      {".ttf", "font/ttf"},                  {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},                {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},                 {".md", "text/markdown; charset=utf-8"},
      {".map", "application/json"}};
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string csp(const Server& s) {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
         "media-src 'self' blob:; connect-src " +
         s.origin + " ws://" + s.host;
}

void respond_text(SoupServerMessage* msg, guint status, const std::string& text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
}

// A refused request's connection, taken from the soup server before its body was read: the
// refusal is written, our side shut, and what the peer still sends is read and dropped, a bounded
// amount, so that the refusal reaches it before the connection closes (a close with unread input
// would reset it).
struct Refused {
  GIOStream* stream;
  GSocket* socket;
  std::size_t dropped = 0;
};
constexpr std::size_t MAX_DROPPED_BYTES = 1 << 20;

gboolean drop_input(GSocket* socket, GIOCondition, gpointer data) {
  auto* r = static_cast<Refused*>(data);
  char buffer[16384];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_socket_receive_with_blocking(socket, buffer, sizeof buffer, FALSE, nullptr, &error);
    const bool later = n < 0 && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    if (error) g_error_free(error);
    if (later) return G_SOURCE_CONTINUE;
    if (n <= 0) break;  // the end, a failure, or idle past the time-out
    r->dropped += static_cast<std::size_t>(n);
    if (r->dropped > MAX_DROPPED_BYTES) break;
  }
  g_socket_close(r->socket, nullptr);
  g_object_unref(r->socket);
  g_object_unref(r->stream);
  delete r;
  return G_SOURCE_REMOVE;
}

void refuse(Server& s, SoupServerMessage* msg, guint status, const std::string& text) {
  GSocket* socket = s.socket_of(msg);
  if (!socket) return respond_text(msg, status, text);
  g_object_ref(socket);
  GIOStream* stream = soup_server_message_steal_connection(msg);
  const std::string response = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  // A few hundred bytes fit an empty send buffer; a peer that does not read loses the text.
  g_socket_send_with_blocking(socket, response.data(), response.size(), FALSE, nullptr, nullptr);
  g_socket_shutdown(socket, FALSE, TRUE, nullptr);
  auto* refused = new Refused{stream, socket};
  GSource* source = g_socket_create_source(socket, G_IO_IN, nullptr);
  g_source_set_callback(source, G_SOURCE_FUNC(drop_input), refused, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// The token, Host, Origin and body checks, made once the request line and headers are in and
// before any of the body is read; a request they refuse is answered here and its body never read.
void check_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto& s = *static_cast<Server*>(data);
  s.head_arrived(msg);
  auto* headers = soup_server_message_get_request_headers(msg);
  if (!s.addressed_here(msg)) return refuse(s, msg, 403, "forbidden");
  const std::string p = path ? path : "";
  const std::string prefix = "/" + s.token + "/";
  if (p.rfind(prefix, 0) != 0) return refuse(s, msg, 403, "forbidden");
  const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  const goffset length =
      encoding == SOUP_ENCODING_CONTENT_LENGTH ? soup_message_headers_get_content_length(headers) : 0;
  if (p.substr(prefix.size()) == "invoke" && std::string_view(soup_server_message_get_method(msg)) == "POST") {
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (!origin || s.origin != origin) return refuse(s, msg, 403, "forbidden");
    if (encoding != SOUP_ENCODING_CONTENT_LENGTH) return refuse(s, msg, 411, "a call needs its length");
    if (length > MAX_CALL_BYTES) return refuse(s, msg, 413, "the call is too large");
    return;
  }
  if (encoding == SOUP_ENCODING_NONE || (encoding == SOUP_ENCODING_CONTENT_LENGTH && length == 0)) return;
  refuse(s, msg, 413, "only a call carries a body");
}

void respond_bytes(Server& s, SoupServerMessage* msg, const char* type, const std::string& body) {
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Content-Security-Policy", csp(s).c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// A picture or sound of the open vault, mapped rather than read, under a policy that runs nothing.
void respond_asset(SoupServerMessage* msg, const fs::path& file) {
  GMappedFile* mapped = g_mapped_file_new(file.c_str(), FALSE, nullptr);
  if (!mapped) return respond_text(msg, 404, "not found");
  GBytes* bytes = g_mapped_file_get_bytes(mapped);
  g_mapped_file_unref(mapped);
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Content-Security-Policy", ASSET_POLICY);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  const std::string type(*zq::platform::asset_content_type(file));
  soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
  soup_server_message_set_status(msg, 200, nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
  g_bytes_unref(bytes);
}

// A relative path made only of plain names (no "..", no root).
std::optional<fs::path> plain_relative(std::string_view rel) {
  fs::path p(rel);
  if (p.is_absolute()) return std::nullopt;
  for (const auto& part : p)
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  return p;
}

// One call of a command: the answer comes back in the response, which waits (paused) for it.
// A page that went away meanwhile simply drops its answer.
struct PendingCall {
  SoupServerMessage* msg;
  gulong finished_handler = 0;
  bool gone = false;
};

void handle_invoke(Server& s, SoupServerMessage* msg, std::string window) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  auto parsed = zq::parse_strict(std::string_view(data ? data : "", size));
  g_bytes_unref(bytes);
  if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string())
    return respond_text(msg, 400, "expected {\"name\": text, \"args\": JSON text} or {\"name\": text, \"bytes\": true}");
  Invocation inv;
  inv.name = (*parsed)["name"].get<std::string>();
  // As in the web view: the arguments arrive as JSON text; text that is no object reads as none.
  if (auto args = parsed->find("args"); args != parsed->end() && args->is_string()) {
    auto payload = zq::parse_strict(args->get<std::string>());
    if (payload) inv.payload = std::move(*payload);
  }
  if (auto bytes = parsed->find("bytes"); bytes != parsed->end() && bytes->is_boolean())
    inv.bytes_payload = bytes->get<bool>();
  inv.window = std::move(window);
  // API keys never reach the log: a "key" argument is shown as hidden.
  zq::Json shown = inv.payload;
  if (shown.is_object() && shown.contains("key")) shown["key"] = "(hidden)";
  log_line("call " + inv.name + " " + zq::compact(shown));

  auto* pending = new PendingCall{static_cast<SoupServerMessage*>(g_object_ref(msg))};
  pending->finished_handler = g_signal_connect(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer d) { static_cast<PendingCall*>(d)->gone = true; }),
      pending);
  // A call waiting for a long command is not idle; the time-out holds again for the answer.
  if (GSocket* socket = s.socket_of(msg)) g_socket_set_timeout(socket, 0);
  soup_server_message_pause(msg);
  inv.respond = [pending, &s](bool ok, std::string json) {
    std::string text = (ok ? "1" : "0") + json;  // the bridge's answer form
    on_main_thread([pending, text, &s] {
      if (!pending->gone) {
        if (GSocket* socket = s.socket_of(pending->msg)) g_socket_set_timeout(socket, s.idle_seconds);
        soup_server_message_set_status(pending->msg, 200, nullptr);
        soup_server_message_set_response(pending->msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(),
                                         text.size());
        soup_server_message_unpause(pending->msg);
      }
      g_signal_handler_disconnect(pending->msg, pending->finished_handler);
      g_object_unref(pending->msg);
      delete pending;
    });
  };
  if (!s.table->invoke_handler(inv)) reject_unknown(inv);
}

void handle_http(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  auto& s = *static_cast<Server*>(data);
  auto& shell = *static_cast<ServeShell*>(&s.table->app().shell);
  // The soup server, handed our connections rather than listening itself, keeps none alive past
  // one request: say so, so that no client sends a second request into a closing connection.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
  std::string method = soup_server_message_get_method(msg);
  auto* request_headers = soup_server_message_get_request_headers(msg);
  if (!s.addressed_here(msg)) return respond_text(msg, 403, "forbidden");
  std::string p = path ? path : "";
  std::string prefix = "/" + s.token + "/";
  if (p.rfind(prefix, 0) != 0) return respond_text(msg, 403, "forbidden");
  std::string rel = p.substr(prefix.size());
  if (rel.empty()) rel = "index.html";
  if (rel == "invoke") {
    if (method != "POST") return respond_text(msg, 405, "method not allowed");
    const char* origin = soup_message_headers_get_one(request_headers, "Origin");
    if (!origin || s.origin != origin) return respond_text(msg, 403, "forbidden");
    const char* window = query ? static_cast<const char*>(g_hash_table_lookup(query, "window")) : nullptr;
    return handle_invoke(s, msg, window && std::string_view(window) == "capture" ? "capture" : "main");
  }
  if (method != "GET" && method != "HEAD") return respond_text(msg, 405, "method not allowed");

  if (rel == "shell.js") return respond_bytes(s, msg, mime_of("x.js"), zq::platform::http_bridge_script());
  if (rel == "asset") {
    const char* want = query ? static_cast<const char*>(g_hash_table_lookup(query, "path")) : nullptr;
    if (!want) return respond_text(msg, 404, "not found");
    auto file = shell.scope.resolve_file(fs::path(want));
    if (!file) return respond_text(msg, 404, "not found");
    return respond_asset(msg, *file);
  }
  auto relp = plain_relative(rel);
  if (!relp) return respond_text(msg, 404, "not found");
  fs::path file = s.page / *relp;
  if (!fs::is_regular_file(file)) return respond_text(msg, 404, "not found");
  auto bytes = zq::read_file(file);
  if (!bytes) return respond_text(msg, 500, bytes.error());
  if (rel == "index.html") {
    // The shell script must run before the page's module scripts, which are deferred.
    std::string html = *bytes;
    auto at = html.find("<head>");
    std::string tag = "<script src=\"shell.js\"></script>";
    if (at == std::string::npos)
      html = tag + html;
    else
      html.insert(at + 6, tag);
    return respond_bytes(s, msg, mime_of(file), html);
  }
  respond_bytes(s, msg, mime_of(file), *bytes);
}

void on_closed(SoupWebsocketConnection* ws, gpointer data);

struct ConnRef {
  Server* server;
  int id;
};

void handle_websocket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* ws, gpointer data) {
  auto& s = *static_cast<Server*>(data);
  if (!s.addressed_here(msg)) {
    soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "forbidden");
    return;
  }
  std::string label = "main";
  if (GUri* uri = soup_server_message_get_uri(msg)) {
    if (const char* q = g_uri_get_query(uri)) {
      if (std::string(q).find("window=capture") != std::string::npos) label = "capture";
    }
  }
  // The page's channel stays open while it lives: pings, not the idle time-out, find a dead peer.
  if (GSocket* socket = s.socket_of(msg)) g_socket_set_timeout(socket, 0);
  soup_websocket_connection_set_keepalive_interval(ws, WEBSOCKET_PING_SECONDS);
  soup_websocket_connection_set_keepalive_pong_timeout(ws, WEBSOCKET_PING_SECONDS);
  int id = s.next_connection++;
  s.connections[id] = Connection{static_cast<SoupWebsocketConnection*>(g_object_ref(ws)), label};
  auto* ref = new ConnRef{&s, id};
  g_signal_connect_data(ws, "closed", G_CALLBACK(on_closed), ref,
                        [](gpointer d, GClosure*) { delete static_cast<ConnRef*>(d); }, G_CONNECT_DEFAULT);
}

void on_closed(SoupWebsocketConnection* ws, gpointer data) {
  auto* ref = static_cast<ConnRef*>(data);
  auto it = ref->server->connections.find(ref->id);
  if (it != ref->server->connections.end()) ref->server->connections.erase(it);
  g_object_unref(ws);
}

// Accepting: our own watch on the listening socket hands each connection to the soup server, so
// that the cap, the idle time-out and running out of descriptors are ours to handle.
void watch_listener(Server& s);

struct Accepted {
  Server* server;
  std::string peer;
};

void connection_ended(gpointer data, GObject*) {
  auto* a = static_cast<Accepted*>(data);
  auto& s = *a->server;
  s.drop_head_deadline(a->peer);
  s.sockets.erase(a->peer);
  delete a;
  --s.open_connections;
  if (!s.accepting && !s.retry_accept && s.listener) watch_listener(s);
}

// A request head not in within the idle time-out: the connection is shut, whatever trickle of
// bytes kept each single read within it (the soup server then ends the connection).
gboolean head_overdue(gpointer data) {
  auto* a = static_cast<Accepted*>(data);
  auto& s = *a->server;
  s.head_deadlines.erase(a->peer);
  if (auto it = s.sockets.find(a->peer); it != s.sockets.end()) g_socket_shutdown(it->second, TRUE, TRUE, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean on_acceptable(GSocket* listener, GIOCondition, gpointer data) {
  auto& s = *static_cast<Server*>(data);
  int failures = 0;
  while (s.open_connections < s.max_connections) {
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(listener, nullptr, &error);
    if (!socket) {
      const bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      const bool exhausted = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES) ||
                             g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
      g_error_free(error);
      if (drained) return G_SOURCE_CONTINUE;
      if (!exhausted && ++failures < 16) continue;  // a connection reset while queued
      // Out of descriptors: the connection stays queued; watching now would spin. Try again when
      // a connection ends or shortly.
      s.accepting = false;
      s.retry_accept = g_timeout_add(RETRY_ACCEPT_MS, [](gpointer d) -> gboolean {
        auto& server = *static_cast<Server*>(d);
        server.retry_accept = 0;
        watch_listener(server);
        return G_SOURCE_REMOVE;
      }, &s);
      return G_SOURCE_REMOVE;
    }
    g_socket_set_timeout(socket, s.idle_seconds);
    GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    const std::string peer = Server::peer_key(remote);
    ++s.open_connections;
    s.sockets[peer] = g_socket_connection_get_socket(connection);
    g_object_weak_ref(G_OBJECT(connection), connection_ended, new Accepted{&s, peer});
    s.drop_head_deadline(peer);
    s.head_deadlines[peer] = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, s.idle_seconds, head_overdue,
                                                        new Accepted{&s, peer},
                                                        [](gpointer d) { delete static_cast<Accepted*>(d); });
    if (!local || !remote ||
        !soup_server_accept_iostream(s.soup, G_IO_STREAM(connection), local, remote, &error)) {
      if (error) g_error_free(error);  // a peer gone before it was taken
    }
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    g_object_unref(connection);
  }
  // At the cap: the next connections wait in the backlog until one ends.
  s.accepting = false;
  return G_SOURCE_REMOVE;
}

void watch_listener(Server& s) {
  if (s.accepting) return;
  s.accepting = true;
  GSource* source = g_socket_create_source(s.listener, G_IO_IN, nullptr);
  g_source_set_callback(source, G_SOURCE_FUNC(on_acceptable), &s, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// A non-blocking socket listening on 127.0.0.1 at a free port, or the reason it cannot be had.
std::expected<GSocket*, std::string> listen_loopback() {
  GError* error = nullptr;
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  auto failed = [&] {
    std::string why = error ? error->message : "unknown";
    if (error) g_error_free(error);
    if (socket) g_object_unref(socket);
    return std::unexpected(why);
  };
  if (!socket) return failed();
  g_socket_set_blocking(socket, FALSE);
  g_socket_set_listen_backlog(socket, LISTEN_BACKLOG);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  const bool bound = g_socket_bind(socket, address, TRUE, &error);
  g_object_unref(address);
  if (!bound || !g_socket_listen(socket, &error)) return failed();
  return socket;
}

int listening_port(GSocket* socket) {
  GSocketAddress* address = g_socket_get_local_address(socket, nullptr);
  if (!address) return 0;
  int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
  g_object_unref(address);
  return port;
}

int usage() {
  std::cerr << "usage: zarni-host serve [--page DIR] [--pick PATH | --pick-cancel]... [--idle-seconds N]"
               " [--max-connections N]\n";
  return 2;
}

// A whole number from 1 to `most`, or nothing.
std::optional<long> count_arg(const std::string& text, long most) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || *end || n < 1 || n > most) return std::nullopt;
  return n;
}

fs::path default_page_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "page-dist";
  return exe.parent_path().parent_path() / "page-dist";
}

}  // namespace

int serve(std::vector<std::string> args) {
  Server server;
  ServeShell shell(server);
  server.page = default_page_dir();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--page" && i + 1 < args.size()) {
      server.page = args[++i];
    } else if (args[i] == "--pick" && i + 1 < args.size()) {
      shell.list.answers.push_back(args[++i]);
    } else if (args[i] == "--pick-cancel") {
      shell.list.answers.push_back("");
    } else if (args[i] == "--idle-seconds" && i + 1 < args.size()) {
      auto n = count_arg(args[++i], 3600);
      if (!n) return usage();
      server.idle_seconds = static_cast<guint>(*n);
    } else if (args[i] == "--max-connections" && i + 1 < args.size()) {
      auto n = count_arg(args[++i], 100000);
      if (!n) return usage();
      server.max_connections = static_cast<int>(*n);
    } else {
      return usage();
    }
  }
  if (!fs::is_regular_file(server.page / "index.html")) {
    std::cerr << "the page is not built: " << (server.page / "index.html").string() << " is missing\n";
    return 1;
  }
  server.token = random_token();

  int status = 0;
  {
    zq::models::Catalogue catalogue;  // outlives the app that may point at it
    App app(shell, user_folders());
    apply_serve_hooks(app, catalogue);
    CommandTable table(app);
    register_all_commands(table);
    setup_state(app);
    server.table = &table;

    auto listener = listen_loopback();
    if (!listener) {
      std::cerr << "cannot listen on 127.0.0.1: " << listener.error() << "\n";
      return 1;
    }
    server.listener = *listener;
    server.soup = soup_server_new("server-header", "zarni-host", nullptr);
    server.host = "127.0.0.1:" + std::to_string(listening_port(server.listener));
    server.origin = "http://" + server.host;

    std::string ws_path = "/" + server.token + "/ws";
    soup_server_add_early_handler(server.soup, nullptr, check_request, &server, nullptr);
    soup_server_add_early_handler(server.soup, ws_path.c_str(), check_request, &server, nullptr);
    soup_server_add_handler(server.soup, nullptr, handle_http, &server, nullptr);
    soup_server_add_websocket_handler(server.soup, ws_path.c_str(), server.origin.c_str(), nullptr,
                                      handle_websocket, &server, nullptr);
    watch_listener(server);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quit = [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);

    std::cout << server.origin << "/" << server.token << "/index.html" << std::endl;
    zq::platform::mark_main_thread();
    g_main_loop_run(loop);

    for (auto& [id, c] : server.connections) {
      if (soup_websocket_connection_get_state(c.ws) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(c.ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    }
    if (server.retry_accept) g_source_remove(server.retry_accept);
    g_socket_close(server.listener, nullptr);
    g_object_unref(server.listener);
    server.listener = nullptr;
    soup_server_disconnect(server.soup);
    g_object_unref(server.soup);
    g_main_loop_unref(loop);
    server.table = nullptr;
  }
  return status;
}

}  // namespace zarni
