// The clipper's page work against a loopback HTTP server: fetch limits and refusals, character
// sets, readability (the article without the page's furniture) and the Markdown written.
#include <gtest/gtest.h>
#include <httplib.h>

#include <pthread.h>

#include <thread>

#include "zq/capture/clip.h"

using namespace zq::capture;

namespace {

// Drives the clipper's public functions from outside: page_to_markdown on HTML written in the
// tests, resolve_link and the charset functions on short tables of cases, and fetch_page against a
// server running inside the test process. Pages and conversions come back as a value or an error
// text, so a test first asserts which of the two it got and then compares it. Several error texts
// are compared word for word, so rewording one in the library breaks the test that pins it. The
// tests share only the constant page below and one environment variable, which the test that sets
// it clears again.
const char* ARTICLE_PAGE = R"HTML(<!doctype html><html><head><title>  The  River
 Delta </title></head><body>
<header class="site-header"><a href="/">Home</a> <a href="/about">About us</a></header>
<nav><ul><li><a href="/a">Politics</a></li><li><a href="/b">Sport</a></li></ul></nav>
<div id="page">
 <article>
  <h1>The River Delta</h1>
  <p>The delta is formed where the great rivers meet the sea, and it has shaped the lives of millions of people for thousands of years.</p>
  <p>Every monsoon the water rises, fields flood, and new silt is laid down, which keeps the soil rich, green and very productive.</p>
  <p>Fishermen, farmers and boatmen share the waterways, and the markets along the banks trade rice, jute, fish and vegetables every day.</p>
  <p>Read the <a href="notes/part_(2)">second part</a> for the history of the boats, the ports, the old trade routes and the towns.</p>
  <script>var tracking = "SCRIPT-TEXT";</script>
  <img src="x.png" alt="IMAGE-ALT">
 </article>
 <div class="sidebar"><h3>Popular</h3><ul><li><a href="/p1">Sidebar story one</a></li><li><a href="/p2">Sidebar story two</a></li></ul></div>
</div>
<footer><p>Copyright footer text, all rights reserved, contact the newsroom for corrections.</p></footer>
</body></html>)HTML";

// A loopback HTTP server that lives as long as the object and answers from a thread of its own. It
// is already listening when the constructor returns, so a test registers its handlers on http
// afterwards, and before it fetches the paths they serve.
class Server {
 public:
  httplib::Server http;
  // Picked at bind time, so it differs from run to run; tests must build addresses with url() and
  // not write a port into them.
  int port = 0;
  std::thread thread;

  Server() {
    // Binding happens on the calling thread, before the server thread starts, so that port is
    // settled before url() can be called. Taking any free port keeps two servers in one test, or
    // two test runs at once, from colliding.
    port = http.bind_to_any_port("127.0.0.1");
    // Listening blocks until the server is stopped, hence the separate thread.
    thread = std::thread([this] { http.listen_after_bind(); });
    // Without the wait, a test could send its first request, or the destructor could call stop(),
    // before the listening loop is running.
    http.wait_until_ready();
  }
  ~Server() {
    // The order matters: stop() makes the listening call return, and only then can join() finish.
    // The join cannot be left out, since destroying a std::thread that is still joinable
    // terminates the program.
    http.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace

TEST(ClipMarkdown, ArticleWithoutNavigationSidebarOrFooter) {
  auto page = page_to_markdown(ARTICLE_PAGE, "https://news.example/2024/delta.html");
  ASSERT_TRUE(page) << page.error();
  // The title element spreads these words over two lines with runs of spaces, and the result has
  // single spaces and no space at the ends.
  EXPECT_EQ(page->title, "The River Delta");
  const std::string& md = page->markdown;
  EXPECT_NE(md.find("The delta is formed where the great rivers meet the sea"), std::string::npos) << md;
  EXPECT_NE(md.find("Fishermen, farmers and boatmen"), std::string::npos) << md;
  // One word for each kind of furniture: navigation, site header, sidebar, footer, script and
  // image description. The last two lie inside the article element itself, so choosing the right
  // container is not enough to lose them.
  for (const char* furniture : {"Politics", "About us", "Sidebar story", "Copyright", "SCRIPT-TEXT", "IMAGE-ALT"})
    EXPECT_EQ(md.find(furniture), std::string::npos) << furniture << "\n" << md;
  // A relative link is resolved, and its parentheses escaped so the link still parses.
  EXPECT_NE(md.find("[second part](https://news.example/2024/notes/part_\\(2\\))"), std::string::npos) << md;
  EXPECT_EQ(md.find("part\\_"), std::string::npos) << "an address is not text: no escaping of '_'\n" << md;
}

// Holds a sample of each block and inline form and looks for fragments of the output, so the order
// of the blocks and the blank lines between them are not checked here.
TEST(ClipMarkdown, StructureAndEscaping) {
  std::string html =
      "<html><head><title>x</title></head><body><div class=content>"
      "<h2>Steps &amp; notes</h2>"
      "<p>Use <b>bold</b>, <em>stress</em> and <code>a*b</code> with care, and 2*3 stays text_here.</p>"
      "<ol><li>first item of the list</li><li>second <i>item</i></li></ol>"
      "<blockquote><p>quoted words from someone else</p></blockquote>"
      "<pre>line one\n  line two</pre>"
      "<p># not a heading, just a paragraph that starts with a hash sign and more words</p>"
      "<form><input value=FORMVALUE><button>BUTTONTEXT</button></form>"
      "<figure><figcaption>FIGCAPTION</figcaption></figure>"
      "</div></body></html>";
  auto page = page_to_markdown(html, "http://h/");
  ASSERT_TRUE(page) << page.error();
  const std::string& md = page->markdown;
  EXPECT_NE(md.find("## Steps & notes"), std::string::npos) << md;
  // Escaping depends on the place: the asterisk in a*b is left alone because a code span shows its
  // content literally, while the one in 2*3 and the underscore in text_here would otherwise count
  // as markup.
  EXPECT_NE(md.find("Use **bold**, *stress* and `a*b` with care, and 2\\*3 stays text\\_here."), std::string::npos) << md;
  EXPECT_NE(md.find("1. first item of the list\n2. second *item*"), std::string::npos) << md;
  EXPECT_NE(md.find("> quoted words from someone else"), std::string::npos) << md;
  // Inside pre the line break and the two leading spaces are content and must come through
  // unchanged.
  EXPECT_NE(md.find("```\nline one\n  line two\n```"), std::string::npos) << md;
  // A hash at the start of a line would turn the paragraph into a heading, so it gets a backslash.
  EXPECT_NE(md.find("\\# not a heading"), std::string::npos) << md;
  for (const char* gone : {"FORMVALUE", "BUTTONTEXT", "FIGCAPTION"}) EXPECT_EQ(md.find(gone), std::string::npos) << md;
}

TEST(ClipMarkdown, NothingReadableAndLimits) {
  // The form's own text does not count as readable either, so nothing is left, and that is an
  // error and not an empty page.
  auto empty = page_to_markdown("<html><body><script>x()</script><img src=a><form>f</form></body></html>", "http://h/");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the page has no readable text");

  // A page that is too long is cut and still succeeds. The 310,000 letters form a single block, so
  // the exact size also shows that the cut does not wait for the end of a block.
  std::string big = "<html><body><pre>" + std::string(310'000, 'a') + "</pre></body></html>";
  auto cut = page_to_markdown(big, "http://h/");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->markdown.size(), CLIP_MARKDOWN_LIMIT);

  // A page without a title gives an empty title and no error. The input is a bare paragraph
  // because an HTML parser supplies the html and body elements itself.
  auto untitled = page_to_markdown("<p>Just one paragraph of words, long enough to be read as text.</p>", "http://h/");
  ASSERT_TRUE(untitled) << untitled.error();
  EXPECT_EQ(untitled->title, "");
}

// Relative links are taken from the base's directory: with /x/y.html as base, z.html gives
// /x/z.html, and ../up/ climbs out of /x/ to give /up/. The base's query and fragment are dropped,
// and a base without a path counts as the root. An address with its own web scheme comes back as
// written, capitals included.
TEST(ClipLinks, Resolve) {
  struct Case {
    const char* base;
    const char* href;
    const char* out;
  } cases[] = {
      {"https://a.b/x/y.html?q=1", "z.html", "https://a.b/x/z.html"},
      {"https://a.b/x/y.html", "../up/", "https://a.b/up/"},
      {"https://a.b/x/y.html", "/root?k=v", "https://a.b/root?k=v"},
      {"https://a.b/x/y.html#old", "#sec", "https://a.b/x/y.html#sec"},
      {"https://a.b", "//c.d/e", "https://c.d/e"},
      {"https://a.b", "p", "https://a.b/p"},
      {"https://a.b/", "HTTP://Other/", "HTTP://Other/"},
      {"https://a.b/", "javascript:alert(1)", ""},
      {"https://a.b/", "data:text/html,x", ""},
      {"https://a.b/", "  ", ""},
  };
  // An empty result means there is no address worth writing, as for script and data links or an
  // href of blanks.
  for (auto& c : cases) EXPECT_EQ(resolve_link(c.base, c.href), c.out) << c.base << " + " << c.href;
}

TEST(ClipCharset, DeclaredInHeaderMetaOrByteOrderMark) {
  // The quotes are removed and the name is put in lower case, so callers can compare names
  // directly.
  EXPECT_EQ(declared_charset("text/html; charset=\"ISO-8859-2\"", ""), "iso-8859-2");
  EXPECT_EQ(declared_charset("text/html", "<html><head><meta charset='windows-1251'>"), "windows-1251");
  EXPECT_EQ(declared_charset("text/html",
                             "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">"),
            "shift_jis");
  EXPECT_EQ(declared_charset("text/html", "\xEF\xBB\xBF<p>"), "utf-8");
  // A meta element that can be read byte by byte cannot be in UTF-16, so that declaration is taken
  // to mean UTF-8.
  EXPECT_EQ(declared_charset("text/html", "<meta charset=utf-16>"), "utf-8");
  // An empty name stands for no declaration found.
  EXPECT_EQ(declared_charset("text/html", "<p>none</p>"), "");

  EXPECT_EQ(decode_to_utf8("caf\xE9", "iso-8859-1"), "caf\u00e9");
  // The bytes C0 and E0 are the Cyrillic capital and small A in this charset, while in UTF-8 C0 is
  // not valid at all.
  EXPECT_EQ(decode_to_utf8("\xC0\xE0", "windows-1251"), "\u0410\u0430");
  // Without a charset, or with an unknown one, the bytes are read as UTF-8, and FF, which cannot
  // occur there, becomes one replacement character. The literals are split because b is a hex
  // digit and would otherwise join the escape before it.
  EXPECT_EQ(decode_to_utf8("a\xFF" "b", ""), "a\uFFFD" "b");
  EXPECT_EQ(decode_to_utf8("a\xFF" "b", "no-such-charset"), "a\uFFFD" "b");
  // The byte order mark only tells the encoding and must not stay in the text.
  EXPECT_EQ(decode_to_utf8("\xEF\xBB\xBFok", "utf-8"), "ok");
}

TEST(ClipFetch, TypesStatusAndCharsets) {
  Server s;
  // The handler fills these while it answers, so they can be compared once fetch_page has
  // returned.
  std::string agent, accept;
  s.http.Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    accept = req.get_header_value("Accept");
    res.set_content("<p>hello</p>", "text/html; charset=utf-8");
  });
  s.http.Get("/json", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  s.http.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("First line\nsecond <line> & more\n\nNext paragraph", "text/plain");
  });
  // The handler names no content type, and the page must still be accepted.
  s.http.Get("/bare", [](const httplib::Request&, httplib::Response& res) { res.body = "<p>no type</p>"; });
  s.http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<p>gone</p>", "text/html");
  });
  // The header names no charset, so the meta element has to decide. Bytes 93 and 94 are curly
  // quotes in windows-1252 but control characters in ISO-8859-1, so mixing up the two charsets
  // would show.
  s.http.Get("/meta", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><meta charset=\"windows-1252\"></head><body><p>caf\xE9 \x93quoted\x94</p>", "text/html");
  });
  s.http.Get("/equiv", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<meta http-equiv=Content-Type content='text/html; charset=koi8-r'><p>\xF0\xD2\xC9\xD7\xC5\xD4</p>",
                    "text/html");
  });
  s.http.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>ok \xFF\xFE bytes</p>", "text/html; charset=utf-8");
  });

  auto page = fetch_page(s.url("/page"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, "<p>hello</p>");
  EXPECT_EQ(agent, CLIP_USER_AGENT);
  EXPECT_EQ(accept, "text/html,application/xhtml+xml");

  auto json = fetch_page(s.url("/json"));
  ASSERT_FALSE(json);
  // The refusal names the type the server sent.
  EXPECT_EQ(json.error(), "not a web page (application/json)");
  auto plain = fetch_page(s.url("/plain"));
  ASSERT_TRUE(plain) << plain.error();
  // Plain text goes through the same conversion as a page. The word in angle brackets must survive
  // as text and not vanish as an unknown tag, a single line break becomes a hard break, and a
  // blank line starts a new paragraph.
  auto plain_md = page_to_markdown(*plain, s.url("/plain"));
  ASSERT_TRUE(plain_md) << plain_md.error();
  EXPECT_EQ(plain_md->markdown, "First line\\\nsecond \\<line> & more\n\nNext paragraph");
  EXPECT_TRUE(fetch_page(s.url("/bare")));
  auto missing = fetch_page(s.url("/missing"));
  ASSERT_FALSE(missing);
  // Only the status number is required, so the rest of this message may be reworded.
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();

  EXPECT_NE(fetch_page(s.url("/meta")).value_or("").find("caf\u00e9 \u201cquoted\u201d"), std::string::npos);
  EXPECT_NE(fetch_page(s.url("/equiv")).value_or("").find("\u041f\u0440\u0438\u0432\u0435\u0442"), std::string::npos);
  // Each of the two bad bytes becomes its own replacement character, and the text round them is
  // kept.
  EXPECT_EQ(fetch_page(s.url("/broken")).value_or(""), "<p>ok \uFFFD\uFFFD bytes</p>");

  auto refused = fetch_page("ftp://127.0.0.1/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not a web address: ftp://127.0.0.1/x");
}

TEST(ClipFetch, RedirectsSchemesAndSize) {
  Server s;
  // The path counts down: /r/2 leads to /r/1 and then to /r/0, which is the page. The number in
  // the path is therefore the number of redirects a fetch has to follow.
  s.http.Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("<p>arrived</p>", "text/html");
    } else {
      res.set_redirect(s.url("/r/" + std::to_string(n - 1)));
    }
  });
  s.http.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  s.http.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  // One byte over the limit, while /limit below is exactly at it, so the pair pins the comparison:
  // a body as large as the limit is still accepted.
  s.http.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(CLIP_BODY_LIMIT + 1, 'a'), "text/html");
  });
  s.http.Get("/limit", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(CLIP_BODY_LIMIT, 'a'), "text/html");
  });
  // A chunked answer announces no length, so its size can only be noticed while the body is being
  // read.
  s.http.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink& sink) {
      // The offset is the number of bytes sent so far. The limit of 5,242,880 is exactly 80 chunks
      // of 65,536, and at that offset the comparison still lets one more through, so the body ends
      // at 81 chunks, or 5,308,416 bytes, and is over the limit.
      if (offset > CLIP_BODY_LIMIT) {
        sink.done();
        return true;
      }
      std::string chunk(65536, 'b');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });

  // Five redirects are followed and the sixth is refused, so these two fetches fix the bound from
  // both sides.
  EXPECT_EQ(fetch_page(s.url("/r/5")).value_or("failed"), "<p>arrived</p>");
  auto six = fetch_page(s.url("/r/6"));
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().find("redirect"), std::string::npos) << six.error();

  // A redirect must not lead away from web addresses, to a local file or to another protocol.
  EXPECT_FALSE(fetch_page(s.url("/to-file")));
  EXPECT_FALSE(fetch_page(s.url("/to-ftp")));

  EXPECT_TRUE(fetch_page(s.url("/limit")));
  // Both ways of finding the excess, with a declared length and without one, must give the same
  // message.
  for (const char* path : {"/big", "/big-chunked"}) {
    auto big = fetch_page(s.url(path));
    ASSERT_FALSE(big) << path;
    EXPECT_EQ(big.error(), "the page is larger than 5242880 bytes") << path;
  }
}

// The two boxes of links lie inside the article's own container, so they have to be removed after
// it is chosen. The comment lies beside the container and is ordinary prose, so its length alone
// would not rule it out.
TEST(ClipMarkdown, CommentsAndLinkBoxesInsideTheArticleAreLeftOut) {
  std::string para =
      "<p>Rain came early this year, and the farmers of the district planted their rice a full month before the "
      "usual date, hoping the weather would hold.</p>";
  std::string html = "<html><head><title>Early rain</title></head><body><div class=\"post-content\">" + para + para +
                     para +
                     "<div class=\"related\"><a href=/1>Related one</a> <a href=/2>Related two</a></div>"
                     "<ul><li><a href=/t1>TagOne</a></li><li><a href=/t2>TagTwo</a></li></ul></div>"
                     "<div id=\"comments\"><p>COMMENT: I have something to say about this article, "
                     "and it is quite long, longer than a line.</p></div></body></html>";
  auto page = page_to_markdown(html, "https://h/p");
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->markdown.find("Rain came early this year"), std::string::npos) << page->markdown;
  for (const char* gone : {"Related one", "TagOne", "COMMENT"})
    EXPECT_EQ(page->markdown.find(gone), std::string::npos) << gone << "\n" << page->markdown;
}

TEST(ClipMarkdown, LineBreaksAndTrailingBackslashes) {
  auto page = page_to_markdown(
      "<html><body><div><h2>Top<br>line</h2><p>first<br>second<br></p><p>The folder is C:\\</p>"
      "<table><tr><th>a<br>b</th></tr><tr><td>c</td></tr></table></div></body></html>",
      "http://h/");
  ASSERT_TRUE(page) << page.error();
  // The whole output is compared. A break inside a paragraph becomes a backslash at the end of the
  // line, and one with nothing after it is dropped. Headings and table cells must stay on one
  // line, so there a break turns into a space. The backslash that ends the folder name is doubled
  // so that it stays a character and not markup.
  EXPECT_EQ(page->markdown, "## Top line\n\nfirst\\\nsecond\n\nThe folder is C:\\\\\n\n| a b |\n| --- |\n| c |");
}

TEST(ClipMarkdown, DeeplyNestedPagesDoNotExhaustTheStack) {
  // On a small stack, so that a walk that followed every level would overflow it here.
  struct Job {
    std::string html;
    // Starts as an error, so a conversion that never ran cannot pass for a success.
    std::expected<ClipPage, std::string> page = std::unexpected(std::string("not run"));
  } job;
  job.html = "<html><head><title>Deep</title></head><body><p>Some words at the top of the page, long enough to count.</p>";
  // These elements are never closed, so each lies inside the one before. The 6,000 levels stay
  // below the default depth bound of 10,000, so the page has to be converted and not refused.
  for (int i = 0; i < 6000; ++i) job.html += i % 2 ? "<div>" : "<section>";
  job.html += "deep text";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Half a mebibyte over 6,000 levels leaves about 87 bytes a level, too little for a function
  // calling itself once per level. The test uses pthreads because std::thread has no way to set
  // the stack size.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  // The lambda captures nothing, as it must to convert to the plain function
                  // pointer pthread_create takes, so the job travels through the void pointer.
                  auto* j = static_cast<Job*>(p);
                  j->page = page_to_markdown(j->html, "http://h/");
                  return nullptr;
                },
                &job),
            0);
  // The job lives on this function's stack and the thread writes into it, so the join must come
  // before page is read and before the test can return.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.page) << job.page.error();
  EXPECT_NE(job.page->markdown.find("Some words at the top"), std::string::npos);
}

TEST(ClipBounds, PagesPastTheDepthOrTheTimeLimitFailAsClips) {
  // The 200,000 levels run into the depth bound long before the parser's per-element cost, which
  // grows with the depth, could make the conversion slow.
  std::string deep = "<html><head><title>Deep</title></head><body><p>Words at the top of the page.</p>";
  for (int i = 0; i < 200'000; ++i) deep += "<div>";
  auto too_deep = page_to_markdown(deep, "http://h/");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "the page nests its elements deeper than 10000 levels");

  std::string nested = "<html><body><p>Words at the top of the page, long enough to be read as text.</p>";
  // 150 levels pass with the default limits and fail with a bound of 100, which shows that the
  // caller's limits are the ones applied and reported.
  for (int i = 0; i < 150; ++i) nested += "<div>";
  nested += "inner words";
  EXPECT_TRUE(page_to_markdown(nested, "http://h/"));
  auto shallow_bound = page_to_markdown(nested, "http://h/", ClipLimits{100, std::chrono::seconds(10)});
  ASSERT_FALSE(shallow_bound);
  EXPECT_EQ(shallow_bound.error(), "the page nests its elements deeper than 100 levels");

  // Within the depth bound but slow to parse (each paragraph is opened below thousands of open
  // elements): a shrunk time limit ends it long before the page's own cost.
  std::string slow = "<html><body>";
  for (int i = 0; i < 9000; ++i) slow += "<div>";
  // Each paragraph is closed again, so the depth stays near 9,000 and only the clock can end this
  // conversion.
  for (int i = 0; i < 200'000; ++i) slow += "<p>a</p>";
  auto late = page_to_markdown(slow, "http://h/", ClipLimits{CLIP_MAX_DEPTH, std::chrono::milliseconds(50)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the page took longer than 50 ms to convert");
}

// The limit is 80 characters, counted after runs of white space are folded.
TEST(ClipBounds, ATitleIsCutToTheLengthANoteTitleMayHave) {
  // Needed in every case, because a page without readable text fails before its title could be
  // compared.
  const std::string para = "<p>Words of the article, long enough to be read as the page's readable text.</p>";
  struct Case {
    std::string title;
    std::string expected;
  };
  std::string bengali;
  // The 100 characters take 300 bytes and the expected title is the first 240. Counting bytes
  // would cut at 80, in the middle of the 27th character.
  for (int i = 0; i < 100; ++i) bengali += "\u0995";  // one character, three bytes
  // In the third case the three spaces fold into one, which becomes the 80th character. The cut
  // falls right after it, and trimming leaves the 79 letters.
  const Case cases[] = {
      {std::string(2'000'000, 'T'), std::string(80, 'T')},
      {bengali, bengali.substr(0, 80 * 3)},
      // White space left at the cut is trimmed.
      {std::string(79, 'a') + "   tail", std::string(79, 'a')},
      {"  Short   title ", "Short title"},
  };
  for (const auto& c : cases) {
    auto page = page_to_markdown("<html><head><title>" + c.title + "</title></head><body>" + para + "</body></html>",
                                 "http://h/");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->title, c.expected) << c.title.substr(0, 40);
  }
}

TEST(ClipFetch, AnOutsidePageCannotRedirectIntoTheLocalMachine) {
  Server local;
  // Tells a redirect refused before the request from one whose answer was thrown away afterwards.
  bool reached = false;
  local.http.Get("/admin", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("<p>local secrets</p>", "text/html");
  });
  Server outside;
  using Req = httplib::Request;
  using Res = httplib::Response;
  outside.http.Get("/page", [&](const Req&, Res& res) { res.set_redirect(local.url("/admin")); });
  outside.http.Get("/moved", [&](const Req&, Res& res) { res.set_redirect(outside.url("/here")); });
  outside.http.Get("/here", [](const Req&, Res& res) { res.set_content("<p>out there</p>", "text/html"); });

  // Started at a loopback address, a redirect to another local port is followed (a local start
  // may go anywhere).
  EXPECT_EQ(fetch_page(outside.url("/page")).value_or(""), "<p>local secrets</p>");
  // The fetch above was allowed and set the flag, so it has to be cleared before the refused one.
  reached = false;

  // Both servers are on loopback, so this variable names the one host and port that fetch_page is
  // to treat as an outside address. The other server stays local.
  ASSERT_EQ(setenv(CLIP_TEST_OUTSIDE_VARIABLE, ("127.0.0.1:" + std::to_string(outside.port)).c_str(), 1), 0);
  auto refused = fetch_page(outside.url("/page"));
  // Redirects from one outside address to another must still work while the rule is in force.
  EXPECT_EQ(fetch_page(outside.url("/moved")).value_or(""), "<p>out there</p>");
  // Cleared before the next ASSERT, which leaves the function when it fails, so the setting cannot
  // leak into later tests.
  unsetenv(CLIP_TEST_OUTSIDE_VARIABLE);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a redirect from an outside address to the local address 127.0.0.1 was refused");
  EXPECT_FALSE(reached);
}

// Emphasis markers with a space just inside them are not read as emphasis, so the space moves
// outside, past both markers when a link sits in bold text. It is dropped at the end of a
// paragraph, and no space appears where the page has none, as in *leaning*words. A link holding
// only a space leaves just that space, and one without an address leaves its words.
TEST(ClipMarkdown, SpacesAtTheEdgesOfInlineElementsStayBetweenTheWords) {
  struct Case {
    const char* html;
    const char* markdown;
  } cases[] = {
      {"<a href=\"/e\">Enum </a>xsltLoadType", "[Enum](https://h/e) xsltLoadType"},
      {"see<a href=\"/e\"> the page</a>now", "see [the page](https://h/e)now"},
      {"<b>bold </b>text and <i> leaning</i>words", "**bold** text and *leaning*words"},
      {"<strong><a href=\"/e\">both </a></strong>after", "**[both](https://h/e)** after"},
      {"one<a href=\"/e\"> </a>two", "one two"},
      {"<a>no address </a>here", "no address here"},
      {"ends with <b>bold </b>", "ends with **bold**"},
  };
  for (const auto& c : cases) {
    auto page = page_to_markdown(std::string("<html><body><p>") + c.html + "</p></body></html>", "https://h/p");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->markdown, c.markdown) << c.html;
  }
}

TEST(ClipMarkdown, ALayoutTableGivesItsContentAsBlocks) {
  std::string listing;
  for (int i = 1; i <= 40; ++i) listing += "line " + std::to_string(i) + " of the listing\n";
  // The listing ends with a line break of its own. It is taken off here because the output has
  // just one break before the closing fence.
  const std::string fenced = "```\n" + listing.substr(0, listing.size() - 1) + "\n```";
  struct Case {
    std::string table;
    std::string markdown;
  } cases[] = {
      // One cell round a listing.
      {"<table><tr><td><pre>" + listing + "</pre></td></tr></table>", fenced},
      // An empty cell for the indent beside the listing.
      {"<table><tr><td>&nbsp;</td><td><pre>" + listing + "</pre></td></tr></table>", fenced},
      // A page laid out in two columns of paragraphs.
      {"<table><tbody><tr><td><p>Left words.</p><p>More on the left.</p></td><td><ul><li>a point</li></ul></td></tr>"
       "</tbody></table>",
       "Left words.\n\nMore on the left.\n\n- a point"},
      // Data tables stay tables, a paragraph round a cell's words included.
      {"<table><tr><th>Name</th><th>Value</th></tr><tr><td><p>width</p></td><td>40</td></tr></table>",
       "| Name | Value |\n| --- | --- |\n| width | 40 |"},
  };
  // Between paragraphs of the article, so that the table is part of it and not the article itself.
  const std::string before = "The listing below shows the whole file, line by line, as the program reads it.";
  const std::string after = "After the listing, the text of the page goes on with what the lines mean.";
  for (const auto& c : cases) {
    auto page = page_to_markdown("<html><body><div><p>" + before + "</p>" + c.table + "<p>" + after +
                                     "</p></div></body></html>",
                                 "https://h/p");
    ASSERT_TRUE(page) << page.error();
    // Comparing the whole text also shows that nothing is left of the layout table itself, such as
    // bars or an empty cell.
    EXPECT_EQ(page->markdown, before + "\n\n" + c.markdown + "\n\n" + after) << c.table.substr(0, 80);
  }
}

TEST(ClipMarkdown, SiblingChaptersOfAManualAreAllKept) {
  // A manual: a table of contents, two chapters whose text lies in their sections, and a long
  // licence appendix whose paragraphs sit directly in it (the best single candidate).
  auto para = [](const std::string& words) {
    // The added words give each paragraph length and commas, while the capitals at its start tell
    // which part of the manual it came from.
    return "<p>" + words + ", written out at some length so that the paragraph, like the others, counts as text.</p>";
  };
  std::string html = "<html><head><title>The Manual</title></head><body><div class=\"book\">"
                     "<div class=\"toc\"><dl><dt><a href=\"#c1\">1. Starting</a></dt><dt><a href=\"#c2\">2. Using</a>"
                     "</dt><dt><a href=\"#a\">A. Licence</a></dt></dl></div>";
  html += "<div class=\"chapter\"><h1>1. Starting</h1>";
  for (int s = 0; s < 2; ++s) {
    html += "<div class=\"sect1\"><h2>Starting, part " + std::to_string(s) + "</h2>";
    for (int p = 0; p < 3; ++p) html += para("CHAPTER-ONE words of section " + std::to_string(s));
    html += "</div>";
  }
  html += "</div><div class=\"chapter\"><h1>2. Using</h1>";
  for (int s = 0; s < 2; ++s) {
    html += "<div class=\"sect1\"><h2>Using, part " + std::to_string(s) + "</h2>";
    for (int p = 0; p < 3; ++p) html += para("CHAPTER-TWO words of section " + std::to_string(s));
    html += "</div>";
  }
  html += "</div><div class=\"appendix\"><h1>A. Licence</h1>";
  // These ten paragraphs are direct children of the appendix, whereas each chapter has six, spread
  // over two sections.
  for (int p = 0; p < 10; ++p) html += para("LICENCE terms, conditions, permissions, and duties");
  html += "</div></div></body></html>";
  auto page = page_to_markdown(html, "https://h/manual.html");
  ASSERT_TRUE(page) << page.error();
  for (const char* kept : {"# 1. Starting", "CHAPTER-ONE words of section 1", "# 2. Using", "CHAPTER-TWO words of section 0",
                           "# A. Licence", "LICENCE terms"})
    EXPECT_NE(page->markdown.find(kept), std::string::npos) << kept << "\n" << page->markdown;
  // The bracket marks the link form found only in the table of contents; the chapter's heading has
  // the same words and must stay.
  EXPECT_EQ(page->markdown.find("[2. Using]"), std::string::npos) << "the table of contents is no text\n" << page->markdown;

  // One long reference chapter beside short ones of the same series: the short ones stay too.
  std::string series = "<html><body><div class=\"top\">";
  series += "<div class=\"chapter\"><h2>1 Introduction</h2>" + para("INTRODUCTION to the library") + para("INTRODUCTION, more") + "</div>";
  series += "<div class=\"chapter\"><h2>2 Reference</h2>";
  // Eight sections of six paragraphs make 48, against two in each of the neighbouring chapters.
  for (int s = 0; s < 8; ++s) {
    series += "<div class=\"section\"><h3>2." + std::to_string(s) + " Functions</h3>";
    for (int p = 0; p < 6; ++p) series += para("REFERENCE words, arguments, results");
    series += "</div>";
  }
  series += "</div><div class=\"chapter\"><h2>3 Installation</h2>" + para("INSTALLATION of the library") + para("INSTALLATION, more") +
            "</div></div></body></html>";
  auto ref = page_to_markdown(series, "https://h/ref.html");
  ASSERT_TRUE(ref) << ref.error();
  // These are matched as parts of the text, so a heading of any level passes: "## 1 Introduction"
  // contains "# 1 Introduction".
  for (const char* kept : {"# 1 Introduction", "INTRODUCTION", "REFERENCE words", "# 3 Installation", "INSTALLATION"})
    EXPECT_NE(ref->markdown.find(kept), std::string::npos) << kept << "\n" << ref->markdown.substr(0, 400);
}
