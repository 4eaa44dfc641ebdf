// The HTTP client against a loopback server of ours: requests as sent, replies of every status,
// bodies read whole, by line and in chunks, ranges, redirects and refused schemes, the body cap,
// the time-outs (shrunk) and the cancel flag.
#include "zq/platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/scripted_server.h"

namespace zq::platform {
namespace {

using namespace std::chrono_literals;
using zq::testing::Connection;
using zq::testing::event_stream_head;
using zq::testing::http_reply;
using zq::testing::RecordedRequest;
using zq::testing::ScriptedServer;

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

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
  for (const auto& [n, v] : seen[0].headers)
    if (n == "content-type" || n == "x-api-key" || n == "anthropic-version") ours.push_back(n + "=" + v);
  EXPECT_EQ(ours, (std::vector<std::string>{"content-type=application/json", "x-api-key=k-123", "anthropic-version=v"}));
  EXPECT_EQ(seen[0].header("expect"), "");
}

TEST(HttpClient, HandsOnEachLineAsItArrives) {
  // The script writes the last piece only once the test has read the first two lines, so a client
  // that waited for the whole body would never see them.
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
    c.write(event_stream_head());
    c.write("data: a\r\n");
    c.write("data: b\n\n");
    c.hold();
    c.write("tail without line feed");
  });
  auto reply = http_send(get(server.base() + "/stream"));
  ASSERT_TRUE(reply) << reply.error();
  std::string line;
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    auto got = reply->read_line(line);
    ASSERT_TRUE(got && *got);
    lines.push_back(line);
  }
  server.release();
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
  auto reply = http_send([&] { auto r = get(server.base() + "/file"); r.range_from = 4; return r; }());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status(), 206);
  EXPECT_EQ(reply->content_length(), data.size() - 4);
  std::string got;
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
    std::string location = r.target == "/moved" ? "/final" : r.target == "/to-file" ? "file:///etc/passwd"
                           : r.target == "/loop"  ? "/loop" : "";
    if (location.empty()) c.write(http_reply(200, "text/plain", "here"));
    else c.write(http_reply(302, "text/plain", "", "Location: " + location + "\r\n"));
  });
  auto kept = http_send(get(server.base() + "/moved"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status(), 302);
  EXPECT_EQ(kept->header("location"), "/final");

  HttpOptions follow;
  follow.max_redirects = 3;
  auto followed = http_send(get(server.base() + "/moved"), follow);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->url(), server.base() + "/final");
  EXPECT_EQ(followed->read_text(100).value_or(""), "here");

  EXPECT_FALSE(http_send(get(server.base() + "/to-file"), follow));
  EXPECT_FALSE(http_send(get(server.base() + "/loop"), follow));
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
  auto text = reply->read_text(1 << 20);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("1000"), std::string::npos) << text.error();
}

TEST(HttpClient, CutBodiesAndRefusedConnectionsAreFailures) {
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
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
    ScriptedServer gone([](const RecordedRequest&, Connection&) {});
    closed_port = gone.port();
  }
  ASSERT_NE(closed_port, port);
  auto refused = http_send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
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
  options.head_timeout = 200ms;
  options.body_timeout = 200ms;
  auto head = http_send(get(server.base() + "/head"), options);
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("200 ms"), std::string::npos) << head.error();

  auto body = http_send(get(server.base() + "/body"), options);
  ASSERT_TRUE(body) << body.error();
  std::string line;
  ASSERT_TRUE(body->read_line(line).value_or(false));
  auto next = body->read_line(line);
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().find("body"), std::string::npos) << next.error();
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
  std::atomic<bool> cancel{false};
  HttpOptions options;
  options.cancel = &cancel;
  auto reply = http_send(get(server.base() + "/body"), options);
  ASSERT_TRUE(reply) << reply.error();
  std::string line;
  ASSERT_TRUE(reply->read_line(line).value_or(false));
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
  auto reply = http_send([&] { auto r = get(server.base() + "/"); r.headers = {{"x-api-key", "abc\r\nX-Injected: 1"}}; return r; }());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().find("abc"), std::string::npos) << "a header value must not reach the failure text";
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, Utf8Check) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"plain", true},          {"\xe0\xa6\x95", true},     {"\xc0\xaf", false},
                        {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false}, {"\xe0\xa6", false},
                        {"\xf0\x9f\x98\x80", true}};
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace zq::platform
