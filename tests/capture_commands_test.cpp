// Quick capture and web clips through the real dispatcher, against a loopback web server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "commands/capture.h"
#include "commands/notes.h"
#include "commands/search.h"
#include "support/notes_fixture.h"
#include "zq/capture/clip.h"

using namespace zarni;
using namespace zarni::testing;
using zq::Json;

namespace {

// The page declares windows-1252, and its last paragraph holds é as the single byte 0xE9. A raw
// string does not process escapes, so that byte stands in an ordinary literal between two raw
// ones. The nav, aside and footer surround the article with words that must not reach the note.
const char* ARTICLE = R"HTML(<!doctype html><html><head><meta charset="windows-1252"><title>The River Delta</title></head><body>
<nav><a href="/">Home</a> <a href="/world">World news and more sections</a></nav>
<main><article><h1>The River Delta</h1>
<p>The delta is formed where the great rivers meet the sea, and it has shaped the lives of millions of people for thousands of years.</p>
<p>Every monsoon the water rises, fields flood, and new silt is laid down, which keeps the soil rich, green and very productive.</p>
<p>Fishermen, farmers and boatmen share the waterways, and the markets trade rice, jute, fish and vegetables every day, caf)HTML" "\xE9" R"HTML( included.</p>
</article>
<aside class="sidebar"><ul><li><a href="/x">Most read story of the day</a></li><li><a href="/y">Another story</a></li></ul></aside></main>
<footer>Footer words, copyright and contact details for the newsroom.</footer>
</body></html>)HTML";

// A loopback server that runs for as long as the object lives. Routes are added while it is
// already listening, so a test must add its route before it captures an address that uses it.
class Web {
 public:
  httplib::Server http;
  int port = 0;
  std::thread thread;
  // Binding comes before the thread starts, so the port the system chose is known at once; the
  // constructor returns when the server is ready for requests.
  Web() {
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    http.wait_until_ready();
  }
  // Stopping makes the listening call return, and only then can the join finish. A thread still
  // joinable at its destruction would end the whole test program.
  ~Web() {
    http.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// The server is a member, so it is up before SetUp adds the routes and goes away only after
// TearDown has waited for the clips that may still be fetching from it.
class Capture : public AppFixture {
 protected:
  Web web;
  fs::path vault_root;

  void SetUp() override {
    AppFixture::SetUp();
    web.http.Get("/article", [](const httplib::Request&, httplib::Response& res) { res.set_content(ARTICLE, "text/html"); });
    web.http.Get("/json", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    web.http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/html");
    });
    web.http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(zq::capture::CLIP_BODY_LIMIT + 10, 'x'), "text/html");
    });
    // A chain of redirects counting down: /hop/2 leads to /hop/1, then to /hop/0, which serves the
    // article. The number in the address is therefore the number of redirects to follow.
    web.http.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) res.set_content(ARTICLE, "text/html");
      else res.set_redirect(web.url("/hop/" + std::to_string(n - 1)));
    });
  }
  void TearDown() override {
    // Clips work on the app in the background, so they must end before the base fixture's TearDown
    // runs. Running past the 30 seconds fails the test.
    EXPECT_TRUE(wait_for_clips(*app, std::chrono::seconds(30)));
    AppFixture::TearDown();
  }
  void open_vault() {
    auto r = call("create_default_vault");
    ASSERT_TRUE(r.ok) << r.value.dump();
    vault_root = base / "Documents/Zarni";
  }
  // Returns the note as the command answers it, which is the placeholder when the text is an
  // address. The check is an EXPECT because ASSERT macros can stand only in functions that return
  // void.
  Json capture(const std::string& text) {
    auto r = call("capture_text", {{"text", text}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
};

TEST_F(Capture, RefusalsSendNoEvent) {
  auto none = call("capture_text", {{"text", "words"}});
  EXPECT_EQ(none.value["code"], "err.vault.none");
  open_vault();
  // The vault's index job reports its start on its own thread: those reports come first.
  app->search().settle(std::chrono::seconds(20));
  // Drops the events of opening the vault, so that the check for no events below speaks of the
  // refused capture alone.
  shell.take_events();
  auto empty = call("capture_text", {{"text", " \n\t "}});
  EXPECT_EQ(empty.value["code"], "err.capture.empty");
  EXPECT_TRUE(shell.take_events().empty());
}

// A capture has two stages: the command answers at once with a placeholder note and sends
// "captured"; later the clip fetches the page, rewrites and renames the note and sends
// "capture-clipped".
TEST_F(Capture, ArticleBecomesTheNoteAndTakesThePageTitle) {
  open_vault();
  const std::string url = web.url("/article");
  Json note = capture(url);
  const std::string placeholder = note["path"];
  EXPECT_EQ(placeholder, "00-inbox/127.0.0.1 " + std::to_string(web.port) + " article.md");
  EXPECT_EQ(note["body"], "<" + url + ">\n");
  auto captured = shell.wait_event("captured");
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->payload, note);

  auto clipped = shell.wait_event("capture-clipped");
  ASSERT_TRUE(clipped) << "events: " << shell.take_events().size();
  // The event carries both ends of the rename: the old path in "from" and the whole new note in
  // "note".
  EXPECT_EQ(clipped->payload["from"], placeholder);
  const Json& done = clipped->payload["note"];
  EXPECT_EQ(done["path"], "00-inbox/The River Delta.md");
  const std::string body = done["body"];
  EXPECT_TRUE(body.starts_with("[The River Delta](" + url + ")\n\n# The River Delta\n\nThe delta is formed")) << body;
  // The byte 0xE9 must arrive as UTF-8. The response header names no charset, so the page's own
  // meta tag is what tells how to read it.
  EXPECT_NE(body.find("caf\u00e9 included."), std::string::npos) << body;
  for (const char* furniture : {"Home", "World news", "Most read", "Footer words"})
    EXPECT_EQ(body.find(furniture), std::string::npos) << furniture << "\n" << body;
  // The note was moved, not copied: nothing is left under the placeholder's name.
  EXPECT_FALSE(fs::exists(vault_root / placeholder));
  std::string file_text = file(vault_root / "00-inbox/The River Delta.md");
  // The address is kept in a "source:" line ahead of the body, since the file ends with exactly
  // the body the event carried.
  EXPECT_NE(file_text.find("source: " + url), std::string::npos) << file_text;
  EXPECT_TRUE(file_text.ends_with(body));
}

// Each case waits for its own failure event before the next capture, so an event cannot be taken
// for that of another case.
TEST_F(Capture, FailuresKeepThePlaceholderByteForByte) {
  open_vault();
  // The expected reason is only a part of the full text. The /big page is 10 bytes over the body
  // limit, and /hop/6 needs one redirect more than the chain that succeeds after the loop.
  struct Case {
    std::string path;
    std::string reason_part;
  } cases[] = {
      {"/json", "not a web page (application/json)"},
      {"/missing", "404"},
      {"/big", "larger than 5242880 bytes"},
      {"/hop/6", "redirect"},
  };
  for (const auto& c : cases) {
    Json note = capture(web.url(c.path));
    const std::string before = file(vault_root / note["path"].get<std::string>());
    auto failed = shell.wait_event("capture-clip-failed");
    ASSERT_TRUE(failed) << c.path;
    EXPECT_EQ(failed->payload["path"], note["path"]) << c.path;
    EXPECT_NE(failed->payload["reason"].get<std::string>().find(c.reason_part), std::string::npos)
        << c.path << ": " << failed->payload.dump();
    EXPECT_EQ(file(vault_root / note["path"].get<std::string>()), before) << c.path;
  }
  // Five redirects are still followed, so together with /hop/6 above this fixes the limit from
  // both sides.
  Json five = capture(web.url("/hop/5"));
  auto ok = shell.wait_event("capture-clipped");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload["from"], five["path"]);
}

TEST_F(Capture, TypingIntoThePlaceholderWins) {
  open_vault();
  // Holds the page back until the user's text is saved, so the order does not depend on timing. If
  // an assertion ends the test early, destroying the promise also makes the future ready, and the
  // handler does not wait for ever.
  std::promise<void> typed;
  auto typed_future = typed.get_future().share();
  // The handler is stored as a copyable function, hence the shared future: a plain one can only be
  // moved.
  web.http.Get("/slow", [typed_future](const httplib::Request&, httplib::Response& res) {
    typed_future.wait();
    res.set_content(ARTICLE, "text/html");
  });
  Json note = capture(web.url("/slow"));
  const std::string path = note["path"];
  auto saved = call("save_note", {{"path", path}, {"body", "my own thoughts about it\n"}, {"tags", Json::array()}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  const std::string before = file(vault_root / path);
  typed.set_value();
  // A clip that gives way sends no event to wait for, so the test waits for the clips themselves
  // to end before it looks at the file.
  ASSERT_TRUE(wait_for_clips(*app, std::chrono::seconds(30)));
  EXPECT_EQ(file(vault_root / path), before);
  // Searching backwards from position 0 finds the prefix only at the start of the name, so this
  // covers both "capture-clipped" and "capture-clip-failed".
  for (const auto& e : shell.take_events()) EXPECT_NE(e.name.rfind("capture-clip", 0), 0u) << e.name;
}

// These texts resemble web addresses but are kept as plain notes: a missing host, a host that
// starts with a dot, a scheme in capitals, a space inside. None gets a "source:" line.
TEST_F(Capture, PlainTextIsNeverClipped) {
  open_vault();
  for (const char* t : {"https://", "http://", "https:///x", "https://.x", "HTTPS://a", "https://a b"}) {
    Json note = capture(t);
    EXPECT_EQ(file(vault_root / note["path"].get<std::string>()).find("source:"), std::string::npos) << t;
  }
  EXPECT_TRUE(wait_for_clips(*app, std::chrono::seconds(1)));
  for (const auto& e : shell.take_events()) EXPECT_EQ(e.name.rfind("capture-clip", 0), std::string::npos) << e.name;
}

TEST_F(Capture, WindowCommands) {
  auto info = call("capture_info").value;
  EXPECT_EQ(info, (Json{{"shortcut", ""}, {"active", false}, {"showing", false}}));

  // No vault: the main window instead, and no text goes anywhere.
  EXPECT_TRUE(call("open_capture", {{"text", "https://x.y/"}}).ok);
  EXPECT_TRUE(shell.window_visible("main"));
  EXPECT_FALSE(shell.window_visible("capture"));
  EXPECT_TRUE(shell.take_events().empty());

  open_vault();
  EXPECT_TRUE(call("open_capture").ok);
  EXPECT_TRUE(shell.window_visible("capture"));
  auto opened = shell.wait_event("capture-open");
  ASSERT_TRUE(opened);
  // Opening without text sends null, while opening with text sends the text itself, even when the
  // window is already showing.
  EXPECT_EQ(opened->payload, Json(nullptr));
  EXPECT_EQ(call("capture_info").value["showing"], true);
  EXPECT_TRUE(call("open_capture", {{"text", "https://x.y/"}}).ok);
  EXPECT_EQ(shell.wait_event("capture-open")->payload, "https://x.y/");
  EXPECT_EQ(call("close_capture").value, Json(nullptr));
  EXPECT_EQ(call("capture_info").value["showing"], false);
  // Closing a window that is already closed is no error and gives the same answer.
  EXPECT_EQ(call("close_capture").value, Json(nullptr));
}

TEST_F(Capture, HostilePagesFailAsClipsOrAreCutToSize) {
  open_vault();
  std::string deep = "<html><body><p>Words at the top of a page that nests without end.</p>";
  // 200,000 tags of five characters make about 1 MB, well below the body limit, so it is the
  // nesting limit that refuses the page.
  for (int i = 0; i < 200'000; ++i) deep += "<div>";
  // The handlers refer to this test's own strings, which is why each clip's event is awaited
  // before the test returns.
  web.http.Get("/deep", [&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "text/html"); });
  const std::string long_title(2'000'000, 'T');
  web.http.Get("/long-title", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>" + long_title + "</title></head><body><p>" +
                        "The article's own words, long enough to be read as the page's text.</p></body></html>",
                    "text/html");
  });

  Json deep_note = capture(web.url("/deep"));
  const std::string deep_before = file(vault_root / deep_note["path"].get<std::string>());
  auto failed = shell.wait_event("capture-clip-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["path"], deep_note["path"]);
  EXPECT_EQ(failed->payload["reason"], "the page nests its elements deeper than 10000 levels");
  EXPECT_EQ(file(vault_root / deep_note["path"].get<std::string>()), deep_before);

  Json long_note = capture(web.url("/long-title"));
  auto clipped = shell.wait_event("capture-clipped");
  ASSERT_TRUE(clipped);
  const std::string cut(80, 'T');
  EXPECT_EQ(clipped->payload["note"]["path"], "00-inbox/" + cut + ".md");
  EXPECT_TRUE(clipped->payload["note"]["body"].get<std::string>().starts_with("[" + cut + "](")) << "link text cut too";
  // The title had two million characters, so a file under 1000 bytes shows that it was not kept
  // whole anywhere in the note.
  EXPECT_LT(file(vault_root / ("00-inbox/" + cut + ".md")).size(), 1000u);
}

TEST_F(Capture, AnOutsidePageCannotRedirectTheClipIntoTheLocalMachine) {
  open_vault();
  Web local;
  // Serves a proper article, so a redirect that was followed would show up as a clipped note with
  // its text.
  local.http.Get("/admin", [](const httplib::Request&, httplib::Response& r) { r.set_content(ARTICLE, "text/html"); });
  web.http.Get("/to-local",
               [&](const httplib::Request&, httplib::Response& r) { r.set_redirect(local.url("/admin")); });
  // The test hook makes the page's server count as one out there.
  ASSERT_EQ(setenv(zq::capture::CLIP_TEST_OUTSIDE_VARIABLE, ("127.0.0.1:" + std::to_string(web.port)).c_str(), 1), 0);
  Json note = capture(web.url("/to-local"));
  auto failed = shell.wait_event("capture-clip-failed");
  // Cleared before the assertions, because one that fails returns at once and would leave the
  // variable set for later tests.
  unsetenv(zq::capture::CLIP_TEST_OUTSIDE_VARIABLE);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["path"], note["path"]);
  EXPECT_EQ(failed->payload["reason"], "a redirect from an outside address to the local address 127.0.0.1 was refused");
  EXPECT_EQ(file(vault_root / note["path"].get<std::string>()).find("River Delta"), std::string::npos);
}

// Each run of the host is a process of its own; the vault made by the first run is found again by
// the later ones through the shared base folder. The answer comes on standard output and the
// events on standard error.
TEST(CaptureHost, AddressCaptureThroughTheHost) {
  fs::path base = fs::temp_directory_path() / ("zarni-capture-host-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "home");
  ASSERT_EQ(run_host(base, {"invoke", "create_default_vault", "{}"}).status, 0);
  // The raw string leaves \n as JSON escapes, so the command receives real line breaks around the
  // address. They are trimmed: the note becomes "a b.md" with the bare address as its body.
  auto r = run_host(base, {"invoke", "capture_text", R"({"text":"\n\nhttps://a/b/\n\n"})"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto note = zq::parse_strict(r.out);
  ASSERT_TRUE(note) << r.out;
  EXPECT_EQ((*note)["path"], "00-inbox/a b.md");
  EXPECT_EQ((*note)["body"], "<https://a/b/>\n");
  EXPECT_NE(r.err.find("event captured {\"path\":\"00-inbox/a b.md\""), std::string::npos) << r.err;
  // The host stays for the clip, which fails here: the address names no reachable host.
  EXPECT_NE(r.err.find("event capture-clip-failed {\"path\":\"00-inbox/a b.md\",\"reason\":"), std::string::npos) << r.err;
  std::string text = zq::read_file(base / "Documents/Zarni/00-inbox/a b.md").value_or("");
  // The source line is written with the placeholder, so it is there even though the clip failed.
  EXPECT_NE(text.find("source: https://a/b/\n"), std::string::npos) << text;

  // A page of the loopback server is clipped before the host ends.
  Web web;
  web.http.Get("/article", [](const httplib::Request&, httplib::Response& res) { res.set_content(ARTICLE, "text/html"); });
  auto clip = run_host(base, {"invoke", "capture_text", zq::compact(Json{{"text", web.url("/article")}})});
  ASSERT_EQ(clip.status, 0) << clip.out << clip.err;
  EXPECT_NE(clip.err.find("event capture-clipped {\"from\":\"00-inbox/127.0.0.1"), std::string::npos) << clip.err;
  EXPECT_TRUE(fs::exists(base / "Documents/Zarni/00-inbox/The River Delta.md"));
  fs::remove_all(base);
}

}  // namespace
