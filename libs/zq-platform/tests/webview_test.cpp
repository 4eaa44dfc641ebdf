// The web-view shell in a real WebKitGTK view under the test display: the page's invoke channel
// (answers, rejections, late and dropped replies, byte payloads), events to one window and
// unlisten, the asset scheme inside and outside its scope, the Content-Security-Policy, and the
// refusal to navigate away from the program's own pages.
#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "zq/platform/asset_scope.h"
#include "zq/platform/webview_shell.h"

namespace zq::platform {
namespace {

namespace fs = std::filesystem;

// Runs one script inside a live page and judges the shell by the JSON it returns. The test lays
// out an allowed and a forbidden folder with small pictures, sets the callbacks and enters the
// shell's loop; the finished load of the main window starts the probe, whose calls come back
// through on_invoke. The script's result is stored before the loop is told to quit, and the checks
// run only after the loop has ended. A separate test reads the policy text without opening a view.
void write_png(const fs::path& p) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
  cairo_surface_write_to_png(s, p.c_str());
  cairo_surface_destroy(s);
}

// Body of an async function: it awaits and returns at its top level, and needs VAULT and OUTSIDE
// declared in front of it. Outcomes, refusals included, are stored as values in r, so an expected
// failure does not end the run. The navigation attempts come last, because a page that really left
// would lose everything gathered so far.
constexpr const char* PROBE = R"JS(
const z = window.__zarni;
const r = {};
r.window = z.window;
r.echo = await z.invoke("echo", { a: [1, "বাংলা"], b: null });
r.noargs = await z.invoke("echo");
try { await z.invoke("fail", {}); r.fail = "resolved"; } catch (e) { r.fail = e; }
r.later = await z.invoke("later", {});
try { await z.invoke("drop", {}); r.drop = "resolved"; } catch (e) { r.drop = "rejected"; }
r.bytes = await z.invoke("bytes", new Uint8Array([1, 2]));
r.plain = await z.invoke("bytes", {});
// Waits for a condition; the shell's quit timer is the safety net.
const until = async (cond) => { while (!cond()) await new Promise((d) => setTimeout(d, 10)); };
const got = [];
const unlisten = z.listen("ping", (p) => got.push(p));
await z.invoke("emit", {});
await until(() => got.length >= 1);
unlisten();
// Two more rounds reach a second listener in order; a capture-window event would sit between.
const after = [];
z.listen("ping", (p) => after.push(p));
await z.invoke("emit", {});
await until(() => after.length >= 1);
await z.invoke("emit", {});
await until(() => after.length >= 2);
r.events = got;
r.after = after;
try { window.__zarni = null; } catch (e) {}
r.kept = typeof window.__zarni.invoke;

function load(url) {
  return new Promise((d) => {
    const i = new Image();
    i.onload = () => d("loaded");
    i.onerror = () => d("refused");
    i.src = url;
  });
}
r.inside = await load(z.asset_url(VAULT + "/pic.png"));
r.spaced = await load(z.asset_url(VAULT + "/a b.png"));
r.outside = await load(z.asset_url(OUTSIDE + "/secret.png"));
r.dotdot = await load("zarni-asset://localhost" + VAULT + "/../outside/secret.png");
r.encoded = await load("zarni-asset://localhost" + VAULT + "/%2e%2e/outside/secret.png");
r.encoded_slash = await load("zarni-asset://localhost" + VAULT + "/%2e%2e%2foutside%2fsecret.png");
r.other_host = await load("zarni-asset://elsewhere" + VAULT + "/pic.png");
// The page reads a vault file through the asset scheme (the way it hands sound to the media
// player); nothing else is reachable.
async function read(url) {
  try {
    const answer = await fetch(url);
    return answer.ok ? (await answer.arrayBuffer()).byteLength : answer.status;
  } catch (e) {
    return "refused";
  }
}
r.read_inside = await read(z.asset_url(VAULT + "/pic.png"));
r.read_outside = await read(z.asset_url(OUTSIDE + "/secret.png"));
r.read_remote = await read("https://example.org/x.png");

const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
window.__inline_ran = false;
const s = document.createElement("script");
s.textContent = "window.__inline_ran = true;";
document.head.appendChild(s);
await new Promise((d) => {
  const remote = document.createElement("script");
  remote.src = "https://example.org/remote.js";
  remote.onload = remote.onerror = d;
  document.head.appendChild(remote);
  setTimeout(d, 3000);
});
r.remote_img = await load("https://example.org/x.png");
await until(() => violations.some((v) => v.startsWith("script-src")));
r.inline_ran = window.__inline_ran;
window.open("https://example.org/popup");
location.href = "https://example.org/elsewhere";
await new Promise((d) => setTimeout(d, 500));
r.stayed = location.href.startsWith("zarni://app/");
r.violations = violations;
return JSON.stringify(r);
)JS";

// Adds the quotes without escaping, so the text must hold no quote, backslash or control character
// if the result is to be valid JSON.
std::string quote(const std::string& s) { return "\"" + s + "\""; }

TEST(WebViewShell, ChannelEventsAssetsAndPolicyInARealView) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under tools/test-env)";
  const fs::path root = fs::path(testing::TempDir()) / ("webview-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "vault");
  // A sibling of the vault, so that "vault/../outside/secret.png" names a file that exists: a
  // refusal then comes from the scope and not from a missing file.
  fs::create_directories(root / "outside");
  write_png(root / "vault" / "pic.png");
  write_png(root / "vault" / "a b.png");
  write_png(root / "outside" / "secret.png");

  ShellConfig cfg;
  cfg.app_id = "app.zarni.webviewtest";
  cfg.single_instance = false;
  cfg.windows = {{"main", "index.html", "main", 480, 320},
                 {"capture", "index.html?window=capture", "capture", 300, 200}};
  cfg.windows[1].visible = false;
  // The callbacks are set before the shell exists, so they capture this pointer by reference and
  // read it when called; it must be filled in before run.
  Shell* shell_ptr = nullptr;
  std::atomic<int> late_answers{0};
  std::thread later;  // answers "later" from another thread
  cfg.on_invoke = [&](Invoke inv) {
    if (inv.name == "echo") {
      inv.reply(true, inv.args_json);
    } else if (inv.name == "fail") {
      inv.reply(false, R"({"code":"err.x","params":{},"message":"no"})");
    } else if (inv.name == "later") {
      // The reply is copied into the thread, so it outlives the Invoke. Assigning to a thread that
      // is still joinable would terminate the process, so the page may call this command only
      // once.
      later = std::thread([r = inv.reply, &late_answers] {
        r(true, "\"late\"");
        r(true, "\"again\"");  // only the first answer counts
        ++late_answers;
      });
    } else if (inv.name == "bytes") {
      // Tells the page whether a byte payload arrived: the Uint8Array call gives true, the call
      // with an empty object gives false.
      inv.reply(true, inv.bytes ? "true" : "false");
    } else if (inv.name == "emit") {
      shell_ptr->emit("ping", "{\"n\":1}", "main");
      shell_ptr->emit("ping", "{\"n\":2}", "capture");  // another window's event
      inv.reply(true, "null");
    } else if (inv.name == "drop") {
      // never answered: dropping the reply rejects the call
    } else {
      inv.reply(false, quote("Command " + inv.name + " not found"));
    }
  };
  // Two layers: an empty optional means the script's callback never came, an error inside means
  // the script itself failed.
  std::optional<std::expected<std::string, std::string>> result;
  bool probed = false;
  const std::string body = "const VAULT = \"" + (root / "vault").string() + "\"; const OUTSIDE = \"" +
                           (root / "outside").string() + "\";\n" + PROBE;
  cfg.on_page_load = [&](const std::string& label, bool finished) {
    // Runs the probe once, for the main window only; the capture window's loads and any further
    // load of the main page are passed over.
    if (label != "main" || !finished || probed) return;
    probed = true;
    shell_ptr->run_script("main", body, [&](std::expected<std::string, std::string> r) {
      result = std::move(r);
      shell_ptr->quit(0);
    });
  };
  cfg.on_ready = [&]() -> std::expected<void, std::string> {
    // Ends a stuck run after 300 seconds with exit code 7, which the later check for 0 reports.
    // The callback captures nothing, as GLib takes a plain function pointer, so the shell goes in
    // as its data.
    g_timeout_add_seconds(
        300, [](gpointer s) -> gboolean {
          static_cast<Shell*>(s)->quit(7);
          return G_SOURCE_REMOVE;
        },
        shell_ptr);
    return {};
  };

  Shell shell(cfg);
  shell_ptr = &shell;
  // Only the vault is opened to the asset scheme; the outside folder is left out for the refusal
  // checks.
  shell.allow_asset_folder(root / "vault");
  char arg0[] = "webview-test";
  char* argv[] = {arg0, nullptr};
  auto status = shell.run(1, argv);
  // Joined before the first ASSERT, since a failing one returns from the test and destroying a
  // joinable thread would terminate the process.
  if (later.joinable()) later.join();
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(*status, 0) << "the probe did not finish";
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error();
  const std::string& j = **result;

  // Looks for exact text, which works because JSON.stringify writes no spaces and keeps the order
  // of insertion. Closing brackets matter: [{"n":1}] does not match [{"n":1},{"n":2}], so an extra
  // event is noticed.
  auto has = [&j](const std::string& part) { return j.find(part) != std::string::npos; };
  EXPECT_TRUE(has(R"("window":"main")")) << j;
  EXPECT_TRUE(has(R"("echo":{"a":[1,"বাংলা"],"b":null})")) << j;
  // A call without arguments reaches the handler as an empty object.
  EXPECT_TRUE(has(R"("noargs":{})")) << j;
  EXPECT_TRUE(has(R"("fail":{"code":"err.x","params":{},"message":"no"})")) << j;
  EXPECT_TRUE(has(R"("later":"late")")) << j;
  EXPECT_TRUE(has(R"("drop":"rejected")")) << j;
  EXPECT_TRUE(has(R"("bytes":true)")) << j;
  EXPECT_TRUE(has(R"("plain":false)")) << j;
  EXPECT_TRUE(has(R"("events":[{"n":1}])")) << j;  // once before unlisten, never the capture window's
  EXPECT_TRUE(has(R"("after":[{"n":1},{"n":1}])")) << j;
  EXPECT_TRUE(has(R"("kept":"function")")) << j;
  EXPECT_TRUE(has(R"("inside":"loaded")")) << j;
  EXPECT_TRUE(has(R"("spaced":"loaded")")) << j;
  EXPECT_TRUE(has(R"("outside":"refused")")) << j;
  // This and the next two spell the same climb out of the vault: plain dots, encoded dots, and
  // encoded dots with encoded slashes.
  EXPECT_TRUE(has(R"("dotdot":"refused")")) << j;
  EXPECT_TRUE(has(R"("encoded":"refused")")) << j;
  EXPECT_TRUE(has(R"("encoded_slash":"refused")")) << j;
  EXPECT_TRUE(has(R"("other_host":"refused")")) << j;
  // The page reports the byte length it fetched, so it must equal the size on disk; an HTTP error
  // would leave its status number here instead.
  EXPECT_TRUE(has(R"("read_inside":)" + std::to_string(fs::file_size(root / "vault" / "pic.png")))) << j;
  EXPECT_TRUE(has(R"("read_outside":"refused")")) << j;
  EXPECT_TRUE(has(R"("read_remote":"refused")")) << j;
  EXPECT_TRUE(has(R"("remote_img":"refused")")) << j;
  EXPECT_TRUE(has(R"("inline_ran":false)")) << j;
  EXPECT_TRUE(has(R"("stayed":true)")) << j;  // navigation away from the program's pages is refused
  EXPECT_TRUE(has("script-src")) << j;  // both scripts were refused by the policy, not the network
  // Counts finished runs of the thread, not accepted answers: 1 shows that the second reply was
  // also made and returned.
  EXPECT_EQ(late_answers, 1);
  fs::remove_all(root);
}

TEST(PageCsp, AllowsOnlyThePageTheAssetsAndConnectionsToTheAssets) {
  const std::string csp = page_csp();
  // The semicolon after connect-src closes that directive, so a further source added behind
  // zarni-asset: would fail the search.
  for (const char* part : {"default-src 'self'", "style-src 'self' 'unsafe-inline'", "font-src 'self'",
                           "img-src 'self' data: zarni-asset:", "media-src 'self' blob: zarni-asset:",
                           "connect-src zarni-asset:;"})
    EXPECT_NE(csp.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace zq::platform
