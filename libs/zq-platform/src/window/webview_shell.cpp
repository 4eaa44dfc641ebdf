// GTK 3 + WebKitGTK 4.1 backend of the web-view application shell.
// Invariants: every page call is answered exactly once (a reply dropped without an answer rejects
// the call); pages load only from zarni://app and the asset scheme, other navigations are refused;
// every page response carries the Content-Security-Policy; GTK and WebKit are touched only on the
// main thread. The web view's media player (GStreamer) opens only web and blob addresses, never a
// scheme of ours, so the page reads a sound through the asset scheme (a CORS request from
// zarni://app) and plays it from a blob address.
#include "zq/platform/webview_shell.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <cstdio>
#include <thread>
#include <utility>

#include "zq/platform/asset_scope.h"
#include "zq/platform/page_assets.h"
#include "zq/platform/page_bridge.h"

namespace zq::platform {
namespace {

constexpr const char* PAGE_SCHEME = "zarni";
constexpr const char* ASSET_SCHEME = "zarni-asset";

// A JavaScript string literal (JSON form) of UTF-8 text.
std::string js_string(std::string_view s) {
  // Invalid UTF-8 is replaced instead of throwing, and non-ASCII text stays as raw bytes, which is
  // why the two line separators have to be searched for below.
  std::string out =
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // U+2028 and U+2029 are fine in JSON but end a line in older JavaScript.
  for (auto [from, to] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}}) {
    // Each separator is three bytes in UTF-8 and gives way to a six-character ASCII escape. The
    // escape cannot contain the sought bytes, so searching from the start again comes to an end.
    for (size_t p; (p = out.find(from)) != std::string::npos;) out.replace(p, 3, to);
  }
  return out;
}

// Takes ownership of the error and frees it, so callers must not use it afterwards. Null is
// accepted and gives the generic text.
std::string error_text(GError* e) {
  std::string t = e && e->message ? e->message : "unknown failure";
  if (e) g_error_free(e);
  return t;
}

// Chooses by the end of the path, without regard to ASCII case: "Photo.JPG" gives image/jpeg, and
// a name with no listed ending gives application/octet-stream. Each ending starts with its dot, so
// ".js" does not match "a.mjs" and the table's order does not matter.
std::string mime_of(std::string_view path) {
  static const std::pair<const char*, const char*> TYPES[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".wasm", "application/wasm"}, {".md", "text/markdown"},
      {".txt", "text/plain"},        {".mp3", "audio/mpeg"},      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},         {".ogg", "audio/ogg"},       {".bmp", "image/bmp"},
      {".tif", "image/tiff"},        {".tiff", "image/tiff"},     {".pdf", "application/pdf"},
  };
  std::string lower(path);
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  for (auto [ext, type] : TYPES)
    if (lower.ends_with(ext)) return type;
  return "application/octet-stream";
}

// Ends a request with a status and an empty body. The request keeps what it needs, so both local
// references are dropped here.
void finish_status(WebKitURISchemeRequest* req, int status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(r, status, reason);
  webkit_uri_scheme_response_set_content_type(r, "text/plain");
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(empty);
}

// The host of a request URI ("app", "localhost"), or empty.
std::string host_of(const char* uri) {
  // A URI that does not parse gives an empty host, which matches neither "app" nor "localhost", so
  // both serving methods answer it with 404.
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!u) return {};
  std::string h = g_uri_get_host(u) ? g_uri_get_host(u) : "";
  g_uri_unref(u);
  return h;
}

// The path of a request URI, still percent-encoded.
std::string raw_path_of(const char* uri) {
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!u) return {};
  std::string p = g_uri_get_path(u);
  g_uri_unref(u);
  return p;
}

// Holds a page call's reply until it is answered; answers a rejection if it never is.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Atomic because a command may answer from any thread; the exchange in the reply function lets
  // only the first answer through.
  std::atomic<bool> used{false};

  // The last holder may let go on any thread, so the release is posted to the main thread. It
  // works on copies of the pointers, because this object is gone by the time the task runs. A
  // posted answer holds the object too, so the release cannot overtake it.
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    const bool answered = used.load();
    on_main_thread([r, c, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(r, "the command ended without an answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

}  // namespace

std::string page_csp() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
         "img-src 'self' data: zarni-asset:; media-src 'self' blob: zarni-asset:; connect-src zarni-asset:; "
         "object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'none'";
}

// One window with its view. Its address is the user data of the signal handlers, so it lives
// behind a unique_ptr and stays put while the list of windows grows.
struct ShellWindow {
  Shell::Impl* shell = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct Shell::Impl {
  ShellConfig cfg;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  // In creation order; the front one is the window whose first load releases the others. Entries
  // are removed only when the Shell is destroyed.
  std::vector<std::unique_ptr<ShellWindow>> windows;
  AssetScope scope;
  bool started = false;
  // The first window's page loads alone: the later windows' pages start once its first load has
  // finished, so the page the user waits for has the web process to itself.
  bool first_load_done = false;
  // Borrowed pointers into windows, filled by create_window and emptied by on_load_changed.
  std::vector<ShellWindow*> waiting;
  // Atomic because quit() may store it from another thread; run() reads it after the main loop has
  // ended.
  std::atomic<int> status{0};

  // Null for an unknown label. If two windows share a label, the one created first is found.
  ShellWindow* find(std::string_view label) const {
    for (const auto& w : windows)
      if (w->config.label == label) return w.get();
    return nullptr;
  }

  void start();
  void create_window(const WindowConfig& wc);
  void serve_page(WebKitURISchemeRequest* req);
  void serve_asset(WebKitURISchemeRequest* req);
};

namespace {

// Turns a page message with the properties name, bytes and args into an Invoke and hands it to the
// configured handler. The answer may come later and from any thread. TRUE tells WebKit that the
// reply is taken care of here.
gboolean on_invoke_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer d) {
  auto* w = static_cast<ShellWindow*>(d);
  Invoke inv;
  inv.window = w->config.label;
  if (!jsc_value_is_object(msg)) {
    webkit_script_message_reply_return_error_message(reply, "a command call needs a name");
    return TRUE;
  }
  JSCValue* name = jsc_value_object_get_property(msg, "name");
  // A name that is not a string leaves inv.name empty; the call still goes to the handler, which
  // has to answer it.
  if (jsc_value_is_string(name)) {
    char* n = jsc_value_to_string(name);
    inv.name = n;
    g_free(n);
  }
  g_object_unref(name);
  JSCValue* bytes = jsc_value_object_get_property(msg, "bytes");
  inv.bytes = jsc_value_to_boolean(bytes);
  g_object_unref(bytes);
  JSCValue* args = jsc_value_object_get_property(msg, "args");
  // An empty object stands in whenever args is absent, empty or not a string, and also when bytes
  // is true, in which case args is not read at all.
  inv.args_json = "{}";
  if (!inv.bytes && jsc_value_is_string(args)) {
    char* json = jsc_value_to_string(args);
    if (json && *json) inv.args_json = json;
    g_free(json);
  }
  g_object_unref(args);

  auto pending = std::make_shared<PendingReply>();
  // The extra references keep the reply and its context alive after this handler returns;
  // PendingReply releases both.
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));
  // Can be copied and called from any thread. The lambda shares ownership of the pending reply, so
  // dropping all copies without a call is what triggers the rejection in the destructor.
  inv.reply = [pending](bool ok, std::string json) {
    if (pending->used.exchange(true)) return;
    on_main_thread([pending, ok, json = std::move(json)] {
      // The first character carries the outcome: success with {"a":1} is sent as 1{"a":1}, and a
      // failure with "no" as 0"no". A command's failure thus also arrives as an ordinary value,
      // and the page side has to look at that character.
      const std::string wrapped = (ok ? "1" : "0") + json;
      JSCValue* v = jsc_value_new_string(pending->context, wrapped.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  };
  if (w->shell->cfg.on_invoke) {
    w->shell->cfg.on_invoke(std::move(inv));
  } else {
    // With no handler configured the call is still answered, as a failure whose text is a JSON
    // string like other payloads.
    inv.reply(false, js_string("Command " + inv.name + " not found"));
  }
  return TRUE;
}

// In the 4.1 API the plain message signal carries a WebKitJavascriptResult.
void on_page_event_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer d) {
  auto* w = static_cast<ShellWindow*>(d);
  JSCValue* msg = webkit_javascript_result_get_js_value(result);
  if (!w->shell->cfg.on_page_event || !jsc_value_is_string(msg)) return;
  char* text = jsc_value_to_string(msg);
  // The text is [name, payload]; split it without a JSON library: name is a plain string.
  std::string t = text;
  g_free(text);
  JSCContext* ctx = jsc_value_get_context(msg);
  // The page's own JavaScript engine does the parsing. For ["ready",{"n":1}] the handler gets the
  // name ready and the payload text {"n":1}; a payload that yields no JSON text is passed on as
  // null.
  JSCValue* arr = jsc_value_new_from_json(ctx, t.c_str());
  if (!arr) return;
  JSCValue* name = jsc_value_object_get_property_at_index(arr, 0);
  JSCValue* payload = jsc_value_object_get_property_at_index(arr, 1);
  char* n = jsc_value_to_string(name);
  char* p = jsc_value_to_json(payload, 0);
  w->shell->cfg.on_page_event(w->config.label, n ? n : "", p ? p : "null");
  g_free(n);
  g_free(p);
  g_object_unref(name);
  g_object_unref(payload);
  g_object_unref(arr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer d) {
  auto* w = static_cast<ShellWindow*>(d);
  if (w->shell->cfg.on_close_request) w->shell->cfg.on_close_request(w->config.label);
  // TRUE also stops GTK from destroying the window, so the widget pointers in ShellWindow stay
  // valid for later calls.
  return TRUE;  // the close is always refused; the handler hides the window
}

// The page name is appended to the host, so an empty name asks for "/", which serve_page turns
// into /index.html.
void load_page(ShellWindow& w) { webkit_web_view_load_uri(w.view, ("zarni://app/" + w.config.page).c_str()); }

// Reports the start and end of each load to the host, and releases the waiting windows after the
// first one. The redirected and committed stages are ignored.
void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer d) {
  auto* w = static_cast<ShellWindow*>(d);
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
  Shell::Impl& shell = *w->shell;
  if (shell.cfg.on_page_load) shell.cfg.on_page_load(w->config.label, ev == WEBKIT_LOAD_FINISHED);
  // A failed load also ends with the finished event, so the other windows are not held back for
  // ever. Later reloads of the first window skip this block because the flag is already set.
  if (ev == WEBKIT_LOAD_FINISHED && !shell.first_load_done && w == shell.windows.front().get()) {
    shell.first_load_done = true;
    // The list is emptied before the loads start, so no window can be loaded from it twice.
    for (ShellWindow* later : std::exchange(shell.waiting, {})) load_page(*later);
  }
}

// FALSE hands the decision to WebKit's default; TRUE means it has been made here. Requests for a
// new window are refused, and response decisions are left to the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  const std::string uri = webkit_uri_request_get_uri(req);
  if (uri.starts_with("zarni://app/") || uri == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);  // the page never leaves the program's own pages
  return TRUE;
}

// FALSE lets WebKit show its usual context menu; TRUE would suppress it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return FALSE;
}

}  // namespace

void Shell::Impl::serve_page(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (host_of(uri) != "app") return finish_status(req, 404, "Not Found");
  auto path = percent_decode(raw_path_of(uri));
  if (!path) return finish_status(req, 400, "Bad Request");
  if (path->empty() || *path == "/") *path = "/index.html";
  GBytes* bytes = page_asset(*path);
  if (!bytes) return finish_status(req, 404, "Not Found");
  // The stream holds its own reference to the bytes, so the one held here can be dropped at the
  // end.
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(in, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The headers replace the response's own, so they carry the content type too (module scripts
  // and style sheets are refused without the right one).
  const std::string type = mime_of(*path);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "Content-Security-Policy", cfg.csp.c_str());
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "zarni://app");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-cache");
  // Takes ownership of the headers, so they are not released below.
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_response_set_content_type(r, type.c_str());
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

// Answers an asset request from a file on disk, whole or in part. Only a path that the scope
// resolves is opened; a refused path and a missing file get the same 404.
void Shell::Impl::serve_asset(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (host_of(uri) != "localhost") return finish_status(req, 404, "Not Found");
  auto file = scope.resolve(raw_path_of(uri));
  if (!file) return finish_status(req, 404, "Not Found");
  GFile* f = g_file_new_for_path(file->c_str());
  GError* err = nullptr;
  GFileInputStream* in = g_file_read(f, nullptr, &err);
  g_object_unref(f);
  if (!in) {
    if (err) g_error_free(err);
    return finish_status(req, 404, "Not Found");
  }
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(*file, ec);
  if (ec) {
    g_object_unref(in);
    return finish_status(req, 404, "Not Found");
  }
  // Sound and video seek with Range requests; pictures ask for the whole file.
  ByteRange range;
  // Without a Range header the answer is the whole file with the default status.
  RangeAsk ask = RangeAsk::Whole;
  if (SoupMessageHeaders* rh = webkit_uri_scheme_request_get_http_headers(req))
    if (const char* v = soup_message_headers_get_one(rh, "Range")) ask = byte_range(v, size, range);
  if (ask == RangeAsk::Unsatisfiable) {
    g_object_unref(in);
    return finish_status(req, 416, "Range Not Satisfiable");
  }
  // From here on, body holds the one stream reference to release. It starts as the file stream and
  // may be replaced by a memory stream below.
  GInputStream* body = G_INPUT_STREAM(in);
  std::uint64_t length = size;
  if (ask == RangeAsk::Part) {
    // Both ends of a range are inclusive, so 0-99 is 100 bytes.
    length = range.last - range.first + 1;
    if (!g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(range.first), G_SEEK_SET, nullptr, nullptr)) {
      g_object_unref(in);
      return finish_status(req, 500, "Internal Server Error");
    }
    // For a 1000-byte file, 0-99 ends before the last byte and is read into memory, because the
    // file stream would run on past byte 99. 200-999 reaches the end, so the file stream itself
    // serves the 800 bytes from the new offset.
    if (range.last + 1 < size) {
      // A closed range is read into memory (the media element asks for small closed ranges;
      // open ones stream from the offset to the end).
      GBytes* part = g_input_stream_read_bytes(body, length, nullptr, nullptr);
      g_object_unref(in);
      if (!part) return finish_status(req, 500, "Internal Server Error");
      // One read may bring fewer bytes than asked, and the headers must describe what is sent: if
      // 60 of 100 bytes arrive from offset 0, the range becomes 0-59.
      length = g_bytes_get_size(part);
      range.last = range.first + length - 1;
      body = g_memory_input_stream_new_from_bytes(part);
      g_bytes_unref(part);
    }
  }
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
  const std::string type = mime_of(file->string());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Accept-Ranges", "bytes");
  soup_message_headers_append(h, "Content-Length", std::to_string(length).c_str());
  soup_message_headers_append(h, "Access-Control-Allow-Origin", "zarni://app");
  if (ask == RangeAsk::Part) {
    // The number after the slash is the size of the whole file, not of the part: "bytes
    // 0-99/1000".
    const std::string cr = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                           std::to_string(size);
    soup_message_headers_append(h, "Content-Range", cr.c_str());
    webkit_uri_scheme_response_set_status(r, 206, "Partial Content");
  }
  webkit_uri_scheme_response_set_http_headers(r, h);
  webkit_uri_scheme_response_set_content_type(r, type.c_str());
  webkit_uri_scheme_request_finish_with_response(req, r);
  g_object_unref(r);
  g_object_unref(body);
}

// Builds one window with its view. Message handlers and the bridge script are in place before the
// view exists, and the view's signals are connected before its page loads, so no early message or
// load event is lost.
void Shell::Impl::create_window(const WindowConfig& wc) {
  auto w = std::make_unique<ShellWindow>();
  w->shell = this;
  w->config = wc;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  // One limit is enough to set the hint; the other then goes in as given, so a minimum width of
  // 400 with a height of 0 limits only the width.
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry g{};
    g.min_width = wc.min_width;
    g.min_height = wc.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (wc.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(win, wc.decorations);
  gtk_window_set_resizable(win, wc.resizable);
  gtk_window_set_keep_above(win, wc.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, wc.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, wc.skip_taskbar);
  if (wc.maximized) gtk_window_maximize(win);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "invoke", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke_message), w.get());
  // Whether the host wants page events. It also decides whether the bridge script is told to
  // report and whether console messages go to standard output.
  const bool report = static_cast<bool>(cfg.on_page_event);
  if (report) {
    webkit_user_content_manager_register_script_message_handler(ucm, "zarni_page_event");
    g_signal_connect(ucm, "script-message-received::zarni_page_event", G_CALLBACK(on_page_event_message), w.get());
  }
  const std::string src = webview_bridge_script(wc.label, report);
  // Added to the top frame only, and run before the page's own scripts, so those can rely on the
  // bridge.
  WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  // The context and the content manager can be set only while the view is being constructed, hence
  // g_object_new with properties.
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* s = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, report);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_application_add_window(app, win);
  // Showing a window does not show its children, so the view is shown here even when the window
  // stays hidden; show_window later touches only the window.
  gtk_widget_show(GTK_WIDGET(w->view));
  // This window is not in the list yet, so an empty list means it is the first. With three
  // configured windows, the first loads now and the other two wait; a window created after the
  // first load has finished loads at once.
  if (windows.empty() || first_load_done)
    load_page(*w);
  else
    waiting.push_back(w.get());
  if (wc.visible) gtk_window_present(win);
  // Moving the unique_ptr does not move the ShellWindow, so the pointer given to the signals and
  // to the waiting list stays valid.
  windows.push_back(std::move(w));
}

// Runs once, in the primary instance, on its first command line. The schemes have to be registered
// before the windows are created, because creating the first one already starts a load.
void Shell::Impl::start() {
  started = true;
  // Balanced by the release in quit().
  g_application_hold(G_APPLICATION(app));  // hidden windows keep the program alive in the tray
  context = webkit_web_context_new();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, PAGE_SCHEME);
  // Pages and assets are different origins; marking the schemes as CORS-enabled lets a page's
  // cross-origin request to an asset go through, subject to the allow-origin header that
  // serve_asset sends.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_secure(sec, ASSET_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, ASSET_SCHEME);
  webkit_web_context_register_uri_scheme(
      context, PAGE_SCHEME, [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_page(r); }, this,
      nullptr);
  webkit_web_context_register_uri_scheme(
      context, ASSET_SCHEME, [](WebKitURISchemeRequest* r, gpointer d) { static_cast<Impl*>(d)->serve_asset(r); },
      this, nullptr);
  for (const auto& wc : cfg.windows) create_window(wc);
  // Called after all configured windows exist, so the handler can already address them by label.
  if (cfg.on_ready) {
    auto r = cfg.on_ready();
    (void)r;  // the handler reports its own failure and quits
  }
}

// Only stores the configuration. GTK is first touched in run(), so a Shell can be constructed
// before a display is known to exist.
Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  if (impl_->cfg.csp.empty()) impl_->cfg.csp = page_csp();
}

// The order matters: the widgets go first, while the ShellWindow objects their signal handlers
// point to still exist, then those objects, and last the web context and the application.
Shell::~Shell() {
  for (auto& w : impl_->windows)
    if (w->window) gtk_widget_destroy(w->window);
  impl_->windows.clear();
  if (impl_->context) g_object_unref(impl_->context);
  if (impl_->app) g_object_unref(impl_->app);
}

// Runs the program until quit() and returns its exit status. A display that cannot be opened or a
// failed registration comes back as an error.
std::expected<int, std::string> Shell::run(int argc, char** argv) {
  mark_main_thread();
  // GTK is shown only the program name, so it removes nothing from the real arguments, which go to
  // g_application_run complete.
  int gtk_argc = 1;
  char* gtk_argv0[] = {argc > 0 ? argv[0] : const_cast<char*>("zarni"), nullptr};
  char** gtk_argv = gtk_argv0;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) return std::unexpected("cannot open the display");

  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  // Without this flag a second start passes its command line to the running instance; with it,
  // each start is independent.
  if (!impl_->cfg.single_instance) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl_->app = gtk_application_new(impl_->cfg.app_id.c_str(), flags);
  g_signal_connect(impl_->app, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer d) -> int {
                     auto* s = static_cast<Impl*>(d);
                     // This handler runs in the primary instance for its own start and for later
                     // ones. A remote command line comes from another start; its arguments,
                     // program name included, and its working folder go to the host.
                     if (!g_application_command_line_get_is_remote(cl)) {
                       if (!s->started) s->start();
                       return 0;
                     }
                     int n = 0;
                     gchar** av = g_application_command_line_get_arguments(cl, &n);
                     std::vector<std::string> args(av, av + n);
                     g_strfreev(av);
                     const gchar* cwd = g_application_command_line_get_cwd(cl);
                     if (s->cfg.on_second_instance) s->cfg.on_second_instance(std::move(args), cwd ? cwd : "");
                     return 0;
                   }),
                   impl_.get());
  for (auto& [name, fn] : impl_->cfg.actions) {
    GSimpleAction* a = g_simple_action_new(name.c_str(), G_VARIANT_TYPE_STRING);
    // The user data points at the function stored in the configuration, so the list of actions
    // must not change once run() has been called.
    g_signal_connect(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* p, gpointer d) {
                       auto* f = static_cast<std::function<void(const std::string&)>*>(d);
                       (*f)(p ? g_variant_get_string(p, nullptr) : "");
                     }),
                     &fn);
    g_action_map_add_action(G_ACTION_MAP(impl_->app), G_ACTION(a));
    g_object_unref(a);
  }
  GError* err = nullptr;
  // Registering explicitly, before the run, reveals whether another instance already owns the
  // application id.
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &err)) return std::unexpected(error_text(err));
  const bool remote = g_application_get_is_remote(G_APPLICATION(impl_->app));
  const int rc = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  // In a second start, rc is the status handed back by the primary instance. In the primary it is
  // the value stored by quit(), since g_application_quit carries no status.
  return remote ? rc : impl_->status.load();
}

// Can be called from any thread. The status is stored before the loop is asked to end, so run()
// sees it. The Shell must still exist when the posted task runs.
void Shell::quit(int status) {
  impl_->status = status;
  on_main_thread([this] {
    for (auto& w : impl_->windows) gtk_widget_hide(w->window);
    if (impl_->app) {
      g_application_release(G_APPLICATION(impl_->app));
      g_application_quit(G_APPLICATION(impl_->app));
    }
  });
}

bool Shell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool Shell::window_visible(std::string_view label) const {
  auto* w = impl_->find(label);
  return w && gtk_widget_get_visible(w->window);
}

// The window methods from here on call GTK directly, without on_main_thread, so they belong on the
// main thread. An unknown label is ignored.
void Shell::show_window(std::string_view label) {
  if (auto* w = impl_->find(label)) gtk_widget_show(w->window);
}

void Shell::hide_window(std::string_view label) {
  if (auto* w = impl_->find(label)) gtk_widget_hide(w->window);
}

void Shell::unminimize_window(std::string_view label) {
  if (auto* w = impl_->find(label)) gtk_window_deiconify(GTK_WINDOW(w->window));
}

// Presenting also shows a hidden window, so this can stand alone; show_window does not ask for the
// focus.
void Shell::focus_window(std::string_view label) {
  if (auto* w = impl_->find(label)) gtk_window_present(GTK_WINDOW(w->window));
}

void Shell::set_always_on_top(std::string_view label, bool on) {
  if (auto* w = impl_->find(label)) gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
}

std::expected<void, std::string> Shell::set_title(std::string_view label, const std::string& title) {
  auto* w = impl_->find(label);
  if (!w) return std::unexpected("no window " + std::string(label));
  // The length is passed explicitly, so a title with a zero byte inside is refused too instead of
  // being cut short at it.
  if (!g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr))
    return std::unexpected("the title is not UTF-8");
  gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
  return {};
}

std::string Shell::title(std::string_view label) const {
  auto* w = impl_->find(label);
  if (!w) return {};
  const char* t = gtk_window_get_title(GTK_WINDOW(w->window));
  return t ? t : "";
}

void Shell::reload(std::string_view label) {
  if (auto* w = impl_->find(label)) webkit_web_view_reload(w->view);
}

// Takes the same route as the user's close button: the delete-event reaches on_delete, which tells
// the host and keeps the window.
void Shell::request_close(std::string_view label) {
  if (auto* w = impl_->find(label)) gtk_window_close(GTK_WINDOW(w->window));
}

// Sends an event to one window, or to each window when the label is empty, from any thread. The
// event name is quoted, but the payload goes into the script as it is and so must be valid JSON.
// emit("tick", "") runs window.__event("tick",null); a page that has not defined __event misses
// the event.
void Shell::emit(std::string_view event, std::string payload_json, std::string_view label) {
  std::string script = "window.__event && window.__event(" + js_string(event) + "," +
                       (payload_json.empty() ? std::string("null") : payload_json) + ")";
  // The label is copied because the view passed in may no longer be valid when the task runs.
  on_main_thread([this, script = std::move(script), label = std::string(label)] {
    for (auto& w : impl_->windows) {
      if (!label.empty() && w->config.label != label) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void Shell::allow_asset_folder(const std::filesystem::path& folder) { impl_->scope.allow_only(folder); }

// Runs the text as the body of an asynchronous function, so the script hands back its result with
// return and a returned promise is awaited. For an unknown label, done is called at once, before
// this method returns.
void Shell::run_script(std::string_view label, const std::string& body,
                       std::function<void(std::expected<std::string, std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(std::unexpected("no window " + std::string(label)));
    return;
  }
  // The callback has to outlive this call, so it moves to the heap; the completion function takes
  // it back into a unique_ptr, which frees it on each path.
  auto* boxed = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> f(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(d));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          (*f)(std::unexpected(error_text(err)));
          return;
        }
        // A string result is passed on bare and other values as JSON, so the string "1" and the
        // number 1 look the same to the caller. A result with no JSON form becomes null.
        char* json = jsc_value_is_string(v) ? jsc_value_to_string(v) : jsc_value_to_json(v, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*f)(out);
      },
      boxed);
}

// Saves the visible part of a page as a PNG. The answer comes later through done, except for an
// unknown label, which is answered at once.
void Shell::snapshot(std::string_view label, const std::filesystem::path& png,
                     std::function<void(std::expected<void, std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(std::unexpected("no window " + std::string(label)));
    return;
  }
  struct Job {
    std::filesystem::path png;
    std::function<void(std::expected<void, std::string>)> done;
  };
  // Owned by the completion function, which frees it on each path after the answer is given.
  auto* job = new Job{png, std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer d) {
        std::unique_ptr<Job> job(static_cast<Job*>(d));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!surface) {
          job->done(std::unexpected(error_text(err)));
          return;
        }
        // Rendering and writing fail separately: WebKit reports the first through err, cairo the
        // second through this status. The surface is no longer needed in either case once the
        // write has returned.
        const cairo_status_t st = cairo_surface_write_to_png(surface, job->png.c_str());
        cairo_surface_destroy(surface);
        if (st != CAIRO_STATUS_SUCCESS) {
          job->done(std::unexpected(cairo_status_to_string(st)));
          return;
        }
        job->done({});
      },
      job);
}

}  // namespace zq::platform
