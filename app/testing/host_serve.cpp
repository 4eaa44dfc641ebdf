// zarni-host serve: the page and the real dispatcher over HTTP and a WebSocket on 127.0.0.1.
// Calls are POSTed to <token>/invoke ({"name", "args": JSON text} or {"name", "bytes": true}) and
// answered in the response ("1" or "0" and the JSON text); events go to the page over the
// WebSocket <token>/ws. The injected shell.js is the page bridge the web view injects too.
//
// Guarantees:
// - It listens on the IPv4 loopback only, on a free port chosen at start.
// - Every HTTP request must carry the per-start random token as the first path segment and the
//   loopback Host; calls and the WebSocket must also come from the page's own Origin. Anything
//   else is refused.
// - index.html is served with the shell script injected and the page's strict Content-Security-Policy,
//   so the page runs here exactly as in the web view: `window.__zarni` = { window, invoke, listen, asset_url }
//   and events arriving through `window.__event(name, payload)`.
// - Synchronous commands run on the main loop, as in the windowed shell; answers and events from
//   other threads are handed to the main loop before they touch a connection.
// - Vault files are served only below folders that a vault opening allowed (allow_asset_folder).
// - stderr gets one line per call ("call NAME ARGS"), event ("event[@WINDOW] NAME PAYLOAD"), window
//   change ("window show|hide LABEL") and opened address ("open URI"), for the tests to read.
#include "testing/host_serve.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app.h"
#include "commands.h"
#include "lib.h"
#include "zq/base/json.h"
#include "zq/platform/main_thread.h"
#include "zq/platform/page_bridge.h"

namespace zarni {
namespace {

namespace fs = std::filesystem;

using zq::platform::on_main_thread;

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

// Main-loop state of the server. `connections` is touched on the main loop only.
struct Server {
  SoupServer* soup = nullptr;
  std::string token;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  fs::path page;
  std::map<int, Connection> connections;
  int next_connection = 1;
  CommandTable* table = nullptr;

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
  void allow_asset_folder(const fs::path& folder) override {
    std::error_code ec;
    auto canon = fs::weakly_canonical(folder, ec);
    std::lock_guard l(lock_);
    allowed_.insert(ec ? folder : canon);
  }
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

  // Whether a file lies inside a folder that an opened vault allowed.
  bool asset_allowed(const fs::path& file) {
    std::lock_guard l(lock_);
    const std::string f = file.string();
    for (const auto& root : allowed_) {
      std::string r = root.string();
      while (r.size() > 1 && r.back() == '/') r.pop_back();
      if (f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/') return true;
    }
    return false;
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
  std::set<fs::path> allowed_;
  std::map<std::string, bool> visible_{{"main", true}, {"capture", false}};
};

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() & 15];
  return t;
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

void respond_bytes(Server& s, SoupServerMessage* msg, const char* type, const std::string& body) {
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "Content-Security-Policy", csp(s).c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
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
  log_line("call " + inv.name + " " + zq::compact(inv.payload));

  auto* pending = new PendingCall{static_cast<SoupServerMessage*>(g_object_ref(msg))};
  pending->finished_handler = g_signal_connect(
      msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer d) { static_cast<PendingCall*>(d)->gone = true; }),
      pending);
  soup_server_message_pause(msg);
  inv.respond = [pending](bool ok, std::string json) {
    std::string text = (ok ? "1" : "0") + json;  // the bridge's answer form
    on_main_thread([pending, text] {
      if (!pending->gone) {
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
  std::string method = soup_server_message_get_method(msg);
  auto* request_headers = soup_server_message_get_request_headers(msg);
  const char* host = soup_message_headers_get_one(request_headers, "Host");
  if (!host || s.host != host) return respond_text(msg, 403, "forbidden");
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
    std::error_code ec;
    fs::path file = fs::weakly_canonical(fs::path(want), ec);
    if (ec || !shell.asset_allowed(file) || !fs::is_regular_file(file))
      return respond_text(msg, 404, "not found");
    auto bytes = zq::read_file(file);
    if (!bytes) return respond_text(msg, 404, "not found");
    return respond_bytes(s, msg, mime_of(file), *bytes);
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
  const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  if (!host || s.host != host) {
    soup_websocket_connection_close(ws, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "forbidden");
    return;
  }
  std::string label = "main";
  if (GUri* uri = soup_server_message_get_uri(msg)) {
    if (const char* q = g_uri_get_query(uri)) {
      if (std::string(q).find("window=capture") != std::string::npos) label = "capture";
    }
  }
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

int usage() {
  std::cerr << "usage: zarni-host serve [--page DIR] [--pick PATH | --pick-cancel]...\n";
  return 2;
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
    App app(shell, user_folders());
    CommandTable table(app);
    register_all_commands(table);
    setup_state(app);
    server.table = &table;

    server.soup = soup_server_new("server-header", "zarni-host", nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server.soup, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::cerr << "cannot listen on 127.0.0.1: " << (error ? error->message : "unknown") << "\n";
      if (error) g_error_free(error);
      g_object_unref(server.soup);
      return 1;
    }
    GSList* uris = soup_server_get_uris(server.soup);
    int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    server.host = "127.0.0.1:" + std::to_string(port);
    server.origin = "http://" + server.host;

    soup_server_add_handler(server.soup, nullptr, handle_http, &server, nullptr);
    std::string ws_path = "/" + server.token + "/ws";
    soup_server_add_websocket_handler(server.soup, ws_path.c_str(), server.origin.c_str(), nullptr,
                                      handle_websocket, &server, nullptr);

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
    soup_server_disconnect(server.soup);
    g_object_unref(server.soup);
    g_main_loop_unref(loop);
    server.table = nullptr;
  }
  return status;
}

}  // namespace zarni
