// The HTTP client against a loopback server of ours: requests as sent, replies of every status,
// bodies read whole, by line and in chunks, ranges, redirects and refused schemes, the body cap,
// the time-outs (shrunk) and the cancel flag.
#include "zq/platform/http_client.h"

#include "zq/i18n.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/loopback_listener.h"
#include "support/scripted_server.h"

namespace zq::platform {
namespace {

using namespace std::chrono_literals;
using zq::testing::Connection;
using zq::testing::event_stream_head;
using zq::testing::http_reply;
using zq::testing::RecordedRequest;
using zq::testing::ScriptedServer;

// Leaves every field but the URL at its HttpRequest default. The tests that need a range or
// headers set them on the returned copy.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A 418 still comes back as a reply with its status, headers and body. The error side of the
// result is kept for requests that got no usable reply.
TEST(HttpClient, SendsMethodHeadersAndBodyAsGivenAndHandsBackErrorStatuses) {
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
    c.write(http_reply(418, "application/json", R"({"error":"teapot"})", "X-Trace: 1\r\nX-Trace: 2\r\n"));
  });
  HttpRequest request;
  request.method = "POST";
  request.url = server.base() + "/v1/messages";
  request.headers = {{"content-type", "application/json"}, {"x-api-key", "k-123"}, {"anthropic-version", "v"}};
  request.body = R"({"a":1})";
  auto reply = http_send(request);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status(), 418);
  // The server sent X-Trace twice, 1 and then 2. The lookup finds it by a lower-case name and
  // gives the last value.
  EXPECT_EQ(reply->header("x-trace"), "2");
  EXPECT_EQ(reply->header("missing"), std::nullopt);
  auto body = reply->read_text(1000);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, R"({"error":"teapot"})");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // Our headers go out in the order given, before nothing of ours that could reorder them.
  std::vector<std::string> ours;
  // The client adds headers of its own, so the list is narrowed to the three names set above
  // before the order is compared.
  for (const auto& [n, v] : seen[0].headers)
    if (n == "content-type" || n == "x-api-key" || n == "anthropic-version") ours.push_back(n + "=" + v);
  EXPECT_EQ(ours, (std::vector<std::string>{"content-type=application/json", "x-api-key=k-123", "anthropic-version=v"}));
  // curl can add "Expect: 100-continue" to a POST and then wait for an interim reply before it
  // sends the body. The server must see no such header.
  EXPECT_EQ(seen[0].header("expect"), "");
}

TEST(HttpClient, HandsOnEachLineAsItArrives) {
  // The script writes the last piece only once the test has read the first two lines, so a client
  // that waited for the whole body would never see them.
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
    c.write(event_stream_head());
    // The two writes end their lines differently, CR LF here and a bare LF below. Both endings
    // must be stripped from the line handed on.
    c.write("data: a\r\n");
    c.write("data: b\n\n");
    c.hold();
    c.write("tail without line feed");
  });
  auto reply = http_send(get(server.base() + "/stream"));
  ASSERT_TRUE(reply) << reply.error();
  std::string line;
  std::vector<std::string> lines;
  // Three reads use up all that was sent before the hold: "data: a", "data: b", and the empty line
  // made by the second of the two line feeds. Empty lines are handed on because they separate
  // events in an event stream.
  for (int i = 0; i < 3; ++i) {
    auto got = reply->read_line(line);
    ASSERT_TRUE(got && *got);
    lines.push_back(line);
  }
  // Must stay after the three reads. Released earlier, the server could finish the body first, and
  // the test would no longer show that lines arrive while the transfer is still open.
  server.release();
  // The tail has no line feed, yet it counts as a line once the body ends. The read after it
  // succeeds with false, which is how a normal end differs from a failure.
  auto got = reply->read_line(line);
  ASSERT_TRUE(got && *got);
  lines.push_back(line);
  got = reply->read_line(line);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "data: b", "", "tail without line feed"}));
}

TEST(HttpClient, WholeBodyReadsRespectTheirLimitAndRequireUtf8) {
  struct Case {
    std::string body;
    std::size_t limit;
    bool ok;
  };
  // The limit is inclusive and counts bytes, not letters: 100 bytes pass a limit of 100 and fail
  // at 99, and the two Bengali letters need all 6. The \xff case is well within its limit, so only
  // the UTF-8 check can fail it.
  const Case cases[] = {
      {std::string(100, 'x'), 100, true},
      {std::string(100, 'x'), 99, false},
      {"\xe0\xa6\xac\xe0\xa6\xbe", 6, true},  // Bengali letters
      {"bad \xff byte", 100, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest&, Connection& conn) { conn.write(http_reply(200, "text/plain", c.body)); });
    auto reply = http_send(get(server.base() + "/"));
    ASSERT_TRUE(reply) << reply.error();
    auto text = reply->read_text(c.limit);
    EXPECT_EQ(bool(text), c.ok) << c.body.size() << " bytes, limit " << c.limit;
    if (text) {
      EXPECT_EQ(*text, c.body);
    }
  }
}

TEST(HttpClient, RangeRequestsAndChunkedReadsOfRawBytes) {
  // 19 bytes, two of which can never occur in UTF-8, so read_some must hand bytes on without the
  // text check that read_text makes. From offset 4 there are 15 left, announced as "bytes
  // 4-18/19".
  const std::string data = "0123456789\xff\xfe binary";
  ScriptedServer server([&](const RecordedRequest& r, Connection& c) {
    std::string range = r.header("range");
    if (range == "bytes=4-") {
      c.write(http_reply(206, "application/octet-stream", data.substr(4),
                         "Content-Range: bytes 4-" + std::to_string(data.size() - 1) + "/" + std::to_string(data.size()) + "\r\n"));
    } else {
      c.write(http_reply(200, "application/octet-stream", data));
    }
  });
  // range_from = 4 has to go out as "Range: bytes=4-". With any other form the server answers 200
  // with the whole data, and the status check below fails.
  auto reply = http_send([&] { auto r = get(server.base() + "/file"); r.range_from = 4; return r; }());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status(), 206);
  EXPECT_EQ(reply->content_length(), data.size() - 4);
  std::string got;
  // Smaller than the 15-byte body on purpose of the loop: at least five reads are needed, and a
  // count of 0 marks the end.
  char buf[3];
  for (;;) {
    auto n = reply->read_some(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, data.substr(4));
  EXPECT_EQ(reply->received(), data.size() - 4);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAllowedAndOnlyToHttp) {
  ScriptedServer server([](const RecordedRequest& r, Connection& c) {
    // "/moved" leads to "/final", "/to-file" leaves HTTP altogether and "/loop" points back at
    // itself. Any other target, "/final" included, gets a 200 with the body "here".
    std::string location = r.target == "/moved" ? "/final" : r.target == "/to-file" ? "file:///etc/passwd"
                           : r.target == "/loop"  ? "/loop" : "";
    if (location.empty()) c.write(http_reply(200, "text/plain", "here"));
    else c.write(http_reply(302, "text/plain", "", "Location: " + location + "\r\n"));
  });
  // With default options a redirect is not followed: the 302 itself is the reply, and the caller
  // can read its Location.
  auto kept = http_send(get(server.base() + "/moved"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status(), 302);
  EXPECT_EQ(kept->header("location"), "/final");

  HttpOptions follow;
  follow.max_redirects = 3;
  auto followed = http_send(get(server.base() + "/moved"), follow);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status(), 200);
  // After a followed redirect url() tells where the reply came from, not the address first asked
  // for.
  EXPECT_EQ(followed->url(), server.base() + "/final");
  EXPECT_EQ(followed->read_text(100).value_or(""), "here");

  EXPECT_FALSE(http_send(get(server.base() + "/to-file"), follow));
  // Each hop of "/loop" leads to the same place, so the chain passes the 3 redirects allowed. That
  // is a failure, not a reply holding the last 302.
  EXPECT_FALSE(http_send(get(server.base() + "/loop"), follow));
  // Here the scheme is refused in the address given by the caller, while "/to-file" above checks
  // the same rule on a redirect target.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://x", ""}) {
    auto refused = http_send(get(url));
    ASSERT_FALSE(refused) << url;
    EXPECT_FALSE(refused.error().empty());
  }
}

TEST(HttpClient, BodyCapStopsTheTransfer) {
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
    c.write(event_stream_head());  // no announced length: the cap must act on what arrives
    c.write(std::string(5000, 'x'));
  });
  HttpOptions options;
  options.max_body_bytes = 1000;
  auto reply = http_send(get(server.base() + "/"), options);
  ASSERT_TRUE(reply) << reply.error();
  // The limit of this read is 1048576 bytes, far above the 5000 sent, so only max_body_bytes can
  // make it fail. The error has to name that cap.
  auto text = reply->read_text(1 << 20);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("1000"), std::string::npos) << text.error();
}

// Reads lines until the end or a failure; the failure (or the end) is the answer.
std::expected<bool, std::string> read_all_lines(HttpReply& reply, std::vector<std::string>& lines) {
  std::string line;
  // Declared outside the loop so that the result which ended it can be returned: false for the end
  // of the body, or the error. The loop tests for a value before it looks at the value, and a
  // failed read adds nothing to the lines.
  std::expected<bool, std::string> got;
  while ((got = reply.read_line(line)) && *got) lines.push_back(line);
  return got;
}

TEST(HttpClient, ALineLongerThanItsCapFailsAndStopsTheTransfer) {
  // With a cap of 16 bytes. A held body never ends: only the cap can end a read of it (the body
  // time-out only keeps a client without the cap from waiting for ever).
  struct Case {
    const char* label;
    std::string body;
    bool held;
    std::vector<std::string> lines;  // handed on before the read that fails, or all of them
    bool fails;
  };
  const std::string cap(16, 'x');
  // The cap counts the text of a line without its ending: 16 bytes followed by CR LF pass although
  // 18 bytes arrived. A 17th byte fails the line whether its end has arrived, never comes, or is
  // the end of the body. Lines completed before it are still handed on.
  const Case cases[] = {
      {"at the cap", cap + "\nnext\n", false, {cap, "next"}, false},
      {"at the cap before CR LF", cap + "\r\n", false, {cap}, false},
      {"one past, with its end", "first\n" + cap + "y\nnext\n", false, {"first"}, true},
      {"one past, its end never comes", "first\n" + cap + "y", true, {"first"}, true},
      {"one past, the last line", cap + "y", false, {}, true},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest&, Connection& conn) {
      conn.write(event_stream_head());
      conn.write(c.body);
      if (c.held) conn.hold();
    });
    // Filled in through options.failure, so a caller can tell the kind of failure without reading
    // its text. It is declared per case, so that no kind is left over from the case before.
    HttpFailure why = HttpFailure::None;
    HttpOptions options;
    options.max_line_bytes = 16;
    options.body_timeout = 60s;
    options.failure = &why;
    auto reply = http_send(get(server.base() + "/stream"), options);
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> lines;
    std::string line;
    const auto got = read_all_lines(*reply, lines);
    EXPECT_EQ(lines, c.lines) << c.label;
    EXPECT_EQ(!got, c.fails) << c.label;
    if (c.fails && !got) {
      EXPECT_EQ(got.error(), "a line of the reply is longer than 16 bytes") << c.label;
      EXPECT_EQ(why, HttpFailure::BodyCap) << c.label;
      EXPECT_FALSE(reply->read_line(line)) << c.label << ": no piece of the long line is handed on later";
    }
    // In the held case the handler is still waiting in hold(), so it is let go before this case's
    // server is destroyed.
    server.release();
  }
}

TEST(HttpClient, ALineThatIsNotUtf8FailsAfterTheLinesBeforeIt) {
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::string> lines;  // handed on before the read that fails, or all of them
    bool fails;
  };
  // Puts the stray byte at offset 70 of a 141-byte line, where a check of only the first or last
  // bytes would miss it.
  const std::string long_ascii(70, 'a');
  // Each line is checked on its own, so "first" is handed on before the bad line fails. In the cut
  // letter, \xE0 announces three bytes but only two come before the line feed, and the line feed
  // must not be taken as the third.
  const Case cases[] = {
      {"letters of two and four bytes",
       "\xC3\xA9t\xC3\xA9\r\n\xF0\x9F\x98\x80\n",
       {"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"},
       false},
      {"a stray byte", "first\nbad \xFF byte\nnext\n", {"first"}, true},
      {"a stray byte deep in a long line", "first\n" + long_ascii + "\x80" + long_ascii + "\n", {"first"}, true},
      {"a letter cut before the line feed", "first\n\xE0\xA6\n", {"first"}, true},
      {"a stray byte in the last line", "first\nlast \xFF", {"first"}, true},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const RecordedRequest&, Connection& conn) {
      conn.write(event_stream_head());
      conn.write(c.body);
    });
    auto reply = http_send(get(server.base() + "/stream"));
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> lines;
    std::string line;
    const auto got = read_all_lines(*reply, lines);
    EXPECT_EQ(lines, c.lines) << c.label;
    EXPECT_EQ(!got, c.fails) << c.label;
    if (c.fails && !got) {
      EXPECT_EQ(got.error(), "a line of the reply is not UTF-8 text") << c.label;
    }
  }
}

TEST(HttpClient, AStreamWithoutLineFeedsStopsAtTheDefaultLineCap) {
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
    c.write(event_stream_head());
    const std::string piece(64 * 1024, 'x');
    // Offers up to 40 pieces of 65536 bytes, 2621440 in all, and stops early once a write fails
    // because the client has gone.
    for (int i = 0; i < 40 && c.write(piece); ++i) {
    }
    c.hold();
  });
  // max_line_bytes is left alone, so the default of 1048576 bytes named in the error below
  // applies. The long body time-out only bounds the wait if that cap does not act.
  HttpOptions options;
  options.body_timeout = 60s;
  auto reply = http_send(get(server.base() + "/stream"), options);
  ASSERT_TRUE(reply) << reply.error();
  std::string line;
  auto got = reply->read_line(line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "a line of the reply is longer than 1048576 bytes");
  // 2097152 bytes, less than the server offers. A client that read everything before checking the
  // line length would go past it.
  EXPECT_LT(reply->received(), 2u << 20) << "the transfer stopped soon after the cap";
  server.release();
}

TEST(HttpClient, CutBodiesAndRefusedConnectionsAreFailures) {
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
    // Announces 100 bytes but sends 10 and closes. The one complete line is good and is handed on;
    // the next read must be a failure, because a false there would pass off a cut body as a whole
    // one.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this\n");
  });
  auto reply = http_send(get(server.base() + "/"));
  ASSERT_TRUE(reply) << reply.error();
  std::string line;
  auto first = reply->read_line(line);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(line, "only this");
  EXPECT_FALSE(reply->read_line(line));

  int port = server.port();
  // A port nobody listens on: bind one, take its number, close it.
  int closed_port = 0;
  {
    // The server lives only inside this block. Once it is destroyed its port has no listener, and
    // a connection to it is refused.
    ScriptedServer gone([](const RecordedRequest&, Connection&) {});
    closed_port = gone.port();
  }
  // The first server is still listening, so an equal port would let the request below reach it
  // instead of being refused.
  ASSERT_NE(closed_port, port);
  auto refused = http_send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

// A refused connection, a server that does not speak TLS and a body cut short: each is told in the
// interface's words, in either language, with curl's own text kept after it in brackets.
TEST(HttpClient, CommonTransportFailuresAreToldInTheInterfacesLanguage) {
  ScriptedServer cut([](const RecordedRequest&, Connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly this");
  });
  int closed_port = 0;
  {
    ScriptedServer gone([](const RecordedRequest&, Connection&) {});
    closed_port = gone.port();
  }
  // A server that answers every connection at once in plain text, as one that speaks no TLS does.
  zq::testing::LoopbackListener plain = zq::testing::listen_on_loopback();
  std::thread plain_server([fd = plain.fd] {
    // One connection for each pass of the language loop below, which makes one https request per
    // language. The plain-text answer arrives where the client expects a TLS handshake.
    for (int served = 0; served < 2; ++served) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  });
  // The language outlives the test, so it is put back at the end for the tests that follow.
  const bool was_english = zq::i18n::is_english();
  for (bool english : {false, true}) {
    zq::i18n::set_language(english);
    struct Case {
      std::string url;
      const char* key;
    };
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/", "native.net.connect"},
        {"https://127.0.0.1:" + std::to_string(plain.port) + "/", "native.net.secure"},
        {cut.base() + "/", "native.net.broken"},
    };
    for (const auto& c : cases) {
      // The failure can come at either step. The refused and the non-TLS connections fail in
      // http_send, while the cut body has a good head and fails only when it is read. Both texts
      // are then checked the same way.
      std::string failure;
      auto reply = http_send(get(c.url));
      if (!reply) {
        failure = reply.error();
      } else {
        auto body = reply->read_text(1000);
        EXPECT_FALSE(body) << c.url;
        if (body) continue;
        failure = body.error();
      }
      // Asks for the translated words, " (", some detail and ")". The size check excludes empty
      // brackets: those would make the text exactly one character longer than this prefix.
      const std::string told = zq::i18n::translate_in(english, c.key) + " (";
      EXPECT_TRUE(failure.starts_with(told) && failure.ends_with(")") && failure.size() > told.size() + 1)
          << c.url << " in " << (english ? "English" : "Bengali") << ": " << failure;
    }
  }
  zq::i18n::set_language(was_english);
  ::shutdown(plain.fd, SHUT_RDWR);  // ends a wait for a connection that never came
  // The join comes before the close, so the thread can no longer call accept on a descriptor
  // number that might already belong to something else.
  plain_server.join();
  ::close(plain.fd);
}

TEST(HttpClient, SilentPeersRunIntoTheHeadAndBodyTimeOuts) {
  ScriptedServer server([](const RecordedRequest& r, Connection& c) {
    if (r.target == "/body") {
      c.write(event_stream_head());
      c.write("first\n");
    }
    c.hold();  // silent until the test ends
  });
  HttpOptions options;
  // The two limits cover different waits: "/head" never sends a status line, and "/body" sends its
  // head and one line before it falls silent.
  options.head_timeout = 200ms;
  options.body_timeout = 200ms;
  auto head = http_send(get(server.base() + "/head"), options);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("200 ms"), std::string::npos) << head.error();

  auto body = http_send(get(server.base() + "/body"), options);
  ASSERT_TRUE(body) << body.error();
  std::string line;
  // value_or(false) treats a failure and an early end alike: the line sent before the silence must
  // arrive.
  ASSERT_TRUE(body->read_line(line).value_or(false));
  auto next = body->read_line(line);
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().find("body"), std::string::npos) << next.error();
  // Two handlers wait in hold(), one for "/head" and one for "/body", hence two releases.
  server.release();
  server.release();
}

TEST(HttpClient, TheCancelFlagStopsAWaitingReadAndAWaitingHead) {
  ScriptedServer server([](const RecordedRequest& r, Connection& c) {
    if (r.target == "/body") {
      c.write(event_stream_head());
      c.write("first\n");
    }
    c.hold();
  });
  // The client is given only a pointer to this flag, so it must outlive the reply. It is atomic
  // because another thread sets it during the read.
  std::atomic<bool> cancel{false};
  HttpOptions options;
  options.cancel = &cancel;
  auto reply = http_send(get(server.base() + "/body"), options);
  ASSERT_TRUE(reply) << reply.error();
  std::string line;
  ASSERT_TRUE(reply->read_line(line).value_or(false));
  // The flag may be set before the read starts to wait or in the middle of it; both must end the
  // read. No time-out is set here, and the error has to be exactly HTTP_CANCELLED.
  std::thread stopper([&] { cancel = true; });
  auto next = reply->read_line(line);
  stopper.join();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), HTTP_CANCELLED);

  auto head = http_send(get(server.base() + "/head"), options);  // flag still set
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), HTTP_CANCELLED);
  server.release();
  server.release();
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  ScriptedServer server([](const RecordedRequest&, Connection& c) { c.write(http_reply(200, "text/plain", "")); });
  // Written out as given, this value would end its header at the CR LF and start a second one
  // named X-Injected.
  auto reply = http_send([&] { auto r = get(server.base() + "/"); r.headers = {{"x-api-key", "abc\r\nX-Injected: 1"}}; return r; }());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().find("abc"), std::string::npos) << "a header value must not reach the failure text";
  // The refusal has to come before anything is sent, not after the server has already seen the
  // request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TheFirstReplyOfARedirectChainKeepsItsHeaders) {
  ScriptedServer server([](const RecordedRequest& r, Connection& c) {
    // Both replies carry X-Digest with different values, so the test can tell which reply of the
    // chain a header was taken from.
    if (r.target == "/asked") c.write(http_reply(302, "text/plain", "", "Location: /stored\r\nX-Digest: first\r\n"));
    else c.write(http_reply(200, "text/plain", "bytes", "X-Digest: second\r\n"));
  });
  HttpOptions follow;
  follow.max_redirects = 2;
  auto reply = http_send(get(server.base() + "/asked"), follow);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->header("x-digest"), "second");
  std::string first;
  // header() looks at the final reply, and first_headers() keeps those of the 302 that came before
  // it. The list is searched by hand, with the name spelled as the server sent it.
  for (const auto& h : reply->first_headers())
    if (h.name == "X-Digest") first = h.value;
  EXPECT_EQ(first, "first");

  auto direct = http_send(get(server.base() + "/stored"));
  ASSERT_TRUE(direct) << direct.error();
  // Without a redirect the first reply is also the last, so both lists have the same length.
  EXPECT_EQ(direct->first_headers().size(), direct->headers().size());
}

TEST(HttpClient, AnAnnouncedLengthPastTheCapFailsBeforeTheBody) {
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
    // The body never comes: only the announced length can end the read.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
    c.hold();
  });
  HttpFailure why = HttpFailure::None;
  HttpOptions options;
  options.max_body_bytes = 1000;
  options.failure = &why;
  // The head alone is no failure: the caller still gets the reply and can see the announced 5000.
  // The cap of 1000 is enforced at the first read.
  auto reply = http_send(get(server.base() + "/"), options);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->content_length(), 5000u);
  char buf[16];
  auto n = reply->read_some(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().find("1000"), std::string::npos) << n.error();
  EXPECT_EQ(why, HttpFailure::BodyCap);
  server.release();
}

TEST(HttpClient, StallAndTotalTimeOutsNameTheirKind) {
  struct Case {
    const char* target;
    HttpOptions options;
    HttpFailure kind;
    std::string text;
  };
  HttpOptions stall;
  stall.stall_timeout = 200ms;
  HttpOptions total_body;
  total_body.total_timeout = 300ms;
  HttpOptions total_head = total_body;
  // The expected texts are built with told_failure in the language in force now, which is the one
  // the client will use too. The total limit is tried both while the body is awaited and while the
  // head is, and must give the same kind and text.
  const Case cases[] = {
      {"/body", stall, HttpFailure::Stalled, told_failure("native.net.timeout", "the server sent nothing for 200 ms")},
      {"/body", total_body, HttpFailure::TotalTimeout,
       told_failure("native.net.timeout", "the request did not finish within 300 ms")},
      {"/head", total_head, HttpFailure::TotalTimeout,
       told_failure("native.net.timeout", "the request did not finish within 300 ms")},
  };
  // A copy, because the table is const and each case needs options.failure pointed at a variable
  // of its own.
  for (auto c : cases) {
    // A server of its own per case: a hold released for one case cannot let another's go on.
    ScriptedServer server([](const RecordedRequest& r, Connection& conn) {
      if (r.target != "/head") {
        conn.write(event_stream_head());
        conn.write("first\n");
      }
      conn.hold();
    });
    HttpFailure why = HttpFailure::None;
    c.options.failure = &why;
    std::string failure;
    auto reply = http_send(get(server.base() + c.target), c.options);
    // "/head" fails inside http_send. The "/body" cases first hand on "first" and fail on the read
    // after it, once the server is silent.
    if (!reply) {
      failure = reply.error();
    } else {
      std::string line;
      ASSERT_TRUE(reply->read_line(line).value_or(false)) << c.target;
      auto next = reply->read_line(line);
      ASSERT_FALSE(next) << c.target;
      failure = next.error();
    }
    EXPECT_EQ(failure, c.text) << c.target;
    EXPECT_EQ(why, c.kind) << c.target;
    server.release();
  }
}

TEST(HttpClient, AnOutsideAddressCannotRedirectToALocalOne) {
  // Declared before the outside server, whose handler refers to it, so it is destroyed after that
  // server.
  ScriptedServer local([](const RecordedRequest&, Connection& c) { c.write(http_reply(200, "text/plain", "inside")); });
  const std::string local_url = local.base() + "/secret";
  ScriptedServer outside([&](const RecordedRequest& r, Connection& c) {
    // "/to-name" reaches the same local server by host name, which a check of numeric addresses in
    // the URL alone would let through. "/to-itself" stays on the server that counts as outside and
    // must keep working.
    std::string to = r.target == "/to-local"     ? local_url
                     : r.target == "/to-name"    ? "http://localhost:" + std::to_string(local.port()) + "/secret"
                     : r.target == "/to-itself"  ? "/here"
                                                 : "";
    if (to.empty()) c.write(http_reply(200, "text/plain", "outside"));
    else c.write(http_reply(302, "text/plain", "", "Location: " + to + "\r\n"));
  });
  // Both servers are on loopback, so the one playing the outside is listed by address and port.
  // The port is what sets it apart from the local server.
  const std::string outside_peer = "127.0.0.1:" + std::to_string(outside.port());

  struct Case {
    std::string url;
    bool counts_outside;
    const char* body;  // null: refused
  };
  const Case cases[] = {
      {outside.base() + "/to-local", true, nullptr},
      {outside.base() + "/to-name", true, nullptr},
      {outside.base() + "/to-itself", true, "outside"},
      // A start at a local address may go anywhere: the loopback servers of tests stay reachable.
      {outside.base() + "/to-local", false, "inside"},
  };
  for (const auto& c : cases) {
    HttpFailure why = HttpFailure::None;
    HttpOptions options;
    options.max_redirects = 3;
    options.refuse_local_after_outside = true;
    // The first and last cases ask for the same URL and differ only here. Unlisted, the first
    // server is itself a local address, and the redirect is allowed.
    if (c.counts_outside) options.outside_peers = {outside_peer};
    options.failure = &why;
    auto reply = http_send(get(c.url), options);
    if (!c.body) {
      ASSERT_FALSE(reply) << c.url;
      EXPECT_NE(reply.error().find("local address"), std::string::npos) << reply.error();
      EXPECT_EQ(why, HttpFailure::LocalAddress);
    } else {
      ASSERT_TRUE(reply) << c.url << ": " << reply.error();
      EXPECT_EQ(reply->read_text(100).value_or(""), c.body) << c.url;
    }
  }
  // A count of 1 also shows that the two refused redirects were stopped before a request went out,
  // not after its reply had come.
  EXPECT_TRUE(local.requests().size() == 1) << "only the request that started locally reached the local server";
}

TEST(HttpClient, LocalAddresses) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.9.9.9", true},        {"10.1.2.3", true},       {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},    {"192.168.1.1", true},    {"169.254.169.254", true},
      {"100.64.0.1", true},   {"100.128.0.1", false},     {"0.0.0.0", true},        {"224.0.0.1", true},
      {"255.255.255.255", true}, {"8.8.8.8", false},      {"93.184.216.34", false}, {"::1", true},
      {"::", true},           {"fe80::1", true},          {"fc00::1", true},        {"fd12:3456::1", true},
      {"ff02::1", true},      {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"64:ff9b::a00:1", true},
      {"2606:4700::1111", false}, {"not an address", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_address(c.address), c.local) << c.address;
}

TEST(HttpClient, Utf8Check) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refused ones look like UTF-8 but break its rules: \xc0\xaf is an overlong form of "/",
  // \xed\xa0\x80 is the surrogate U+D800, \xf4\x90\x80\x80 is U+110000, one past the last code
  // point, and \xe0\xa6 lacks its third byte.
  const Case cases[] = {{"plain", true},          {"\xe0\xa6\x95", true},     {"\xc0\xaf", false},
                        {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false}, {"\xe0\xa6", false},
                        {"\xf0\x9f\x98\x80", true}};
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace zq::platform
