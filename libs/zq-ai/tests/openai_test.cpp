// The production OpenAI client against a loopback server of ours speaking the chat-completions
// wire format: the request as sent, streamed chunks through the citation filter, [DONE] with and
// without a space, finish reasons and refusals, in-stream errors, cut streams, error statuses.
#include "zq/ai/openai.h"

#include <gtest/gtest.h>

#include "support/scripted_server.h"

namespace zq::ai {
namespace {

using zq::testing::Connection;
using zq::testing::event_stream_head;
using zq::testing::http_reply;
using zq::testing::RecordedRequest;
using zq::testing::ScriptedServer;

// Builds one server-sent event with a single choice. The content goes in as it stands, so a caller
// must already have escaped it for a JSON string. Empty content gives an empty delta and an empty
// finish gives null: chunk("", "stop") is a closing chunk without text.
std::string chunk(std::string_view content, std::string_view finish = {}) {
  std::string delta = content.empty() ? "{}" : R"({"content":")" + std::string(content) + R"("})";
  std::string f = finish.empty() ? "null" : "\"" + std::string(finish) + "\"";
  return R"(data: {"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + f + "}]}\n\n";
}

// Answers each request with the same event stream. The body is captured by value, so the handler
// does not depend on the constructor's argument staying alive.
struct StreamServer {
  explicit StreamServer(std::string body)
      : server([body](const RecordedRequest&, Connection& c) { c.write(event_stream_head() + body); }) {}
  ScriptedServer server;
};

// Points the client at the loopback server but keeps the /v1 prefix, so the path that the client
// adds can be checked in full. The server must stay alive while the provider is used.
OpenAiProvider provider_for(const ScriptedServer& server) {
  OpenAiProvider p("sk-openai", "gpt-6.3-astra");
  p.base = server.base() + "/v1";
  return p;
}

// Writes text as T, block and the text in brackets, and a citation as C, block, colon and source.
// Neighbouring text events are not merged, so the result also shows where the filter split the
// text.
std::string events_text(const std::vector<StreamEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (auto* t = std::get_if<TextEvent>(&e)) out += "T" + std::to_string(t->block) + "[" + t->text + "]";
    else out += "C" + std::to_string(std::get<CitationEvent>(e).block) + ":" + std::to_string(std::get<CitationEvent>(e).source);
  }
  return out;
}

// Gives one string for success and failure alike. A reason that is present but empty still leaves
// a colon, so "err.ai.request:" and "err.ai.refused" differ in whether a reason was set.
std::string outcome(const Result<AnswerEnd>& end) {
  if (end) return std::string(answer_end_text(*end));
  const std::string* reason = end.error().param("reason");
  return end.error().code() + (reason ? ":" + *reason : "");
}

TEST(OpenAiClient, AskSendsTheChatBodyAndCitesThroughTheFilter) {
  // The comment line and the event field carry no data and must be passed over. The citation is
  // split after "[1", so the filter has to hold the bracket until the next chunk closes it.
  StreamServer s(": keep-alive\n\nevent: x\n" + chunk("See [1") + chunk("].") + chunk("", "stop") + "data: [DONE]\n\n");
  auto p = provider_for(s.server);
  CancelFlag cancel{false};
  std::vector<StreamEvent> events;
  AskRequest request{" What? ", {{"Note \"A\"", "Alpha text."}, {"B", "Beta."}}, "Bengali"};
  auto end = p.ask(request, cancel, [&](StreamEvent e) { events.push_back(std::move(e)); });
  EXPECT_EQ(outcome(end), "complete");
  // The number 1 in the answer is source 0 in the event, and the text after the citation opens
  // block 1.
  EXPECT_EQ(events_text(events), "T0[See ]C0:0T1[.]");

  auto seen = s.server.requests().at(0);
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-openai");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // The ordered parser keeps the members as they were sent; the plain one would sort them and make
  // the check of the key order below prove nothing.
  auto body = nlohmann::ordered_json::parse(seen.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"max_completion_tokens", "messages", "model", "stream"}));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // Double quotes in a passage's name become single ones because the name stands inside a quoted
  // attribute. The numbers start at 1, as in the citations that the answer is to use, and the
  // question is trimmed.
  EXPECT_EQ(body["messages"][1]["content"],
            "<passage number=\"1\" name=\"Note 'A'\">\nAlpha text.\n</passage>\n\n"
            "<passage number=\"2\" name=\"B\">\nBeta.\n</passage>\n\n"
            "Question: What?\n\n(Interface language: Bengali)");
}

TEST(OpenAiClient, StreamEndsByDoneFinishReasonRefusalOrFailure) {
  // The result is in the form of outcome(); the text is what reached the callback, which for a
  // failed stream is what came before the failure.
  struct Case {
    std::string body;
    std::string result;
    std::string text;
  };
  // Either [DONE] or a finish reason makes an end; with neither, the stream counts as cut. A
  // refusal or a content filter outweighs the end that follows it, while a line of broken JSON and
  // a chunk without choices are passed by.
  const Case cases[] = {
      {chunk("a") + chunk("", "stop") + "data:[DONE]\n", "complete", "a"},
      {chunk("a") + "data: [DONE]", "complete", "a"},  // a last line without a line feed still counts
      {chunk("a") + chunk("", "length"), "truncated", "a"},  // no [DONE], but a finish reason came
      {chunk("a"), "err.ai.network:the answer stopped before its end", "a"},
      {chunk("a") + "data: {\"choices\":[{\"delta\":{\"refusal\":\"no\"}}]}\n" + chunk("", "stop") + "data: [DONE]\n",
       "err.ai.refused", "a"},
      {chunk("a") + chunk("", "content_filter") + "data: [DONE]\n", "err.ai.refused", "a"},
      {chunk("a") + "data: {broken\n" + "data: {\"choices\":[]}\n" + chunk("b", "stop") + "data: [DONE]\n", "complete", "ab"},
      {chunk("a") + "data: {\"error\":{\"type\":\"server_error\",\"message\":\"boom\"}}\n", "err.ai.overloaded", "a"},
      {chunk("a") + "data: {\"error\":{\"message\":\"odd\"}}\n", "err.ai.request:odd", "a"},
      {chunk("a [2") , "err.ai.network:the answer stopped before its end", "a "},  // failed: the held bracket is dropped
      {chunk("a [2", "length"), "truncated", "a [2"},
  };
  for (const auto& c : cases) {
    StreamServer s(c.body);
    auto p = provider_for(s.server);
    CancelFlag cancel{false};
    std::string text;
    // Two sources make "[2" a possible citation, so the filter holds it back. A truncated answer
    // gives it out as text at the end. The callback expects text events alone: std::get would
    // throw on a citation.
    auto end = p.ask(AskRequest{"q", {{"n", "t"}, {"m", "u"}}, "English"}, cancel,
                     [&](StreamEvent e) { text += std::get<TextEvent>(e).text; });
    EXPECT_EQ(outcome(end), c.result) << c.body;
    EXPECT_EQ(text, c.text) << c.body;
  }
}

TEST(OpenAiClient, ChunksOfTheUsualShapeAndAllOthersGiveTheSameText) {
  // The flag says whether read_content_chunk takes the line by itself; a line it declines goes to
  // the full reader.
  struct Case {
    std::string line;
    bool fast;
  };
  // The fast path declines an escape in the content, a nested object ahead of the choices, an
  // "error" member and a finish reason that is not null. Taking the last two would lose the
  // failure or the end of the stream.
  const Case cases[] = {
      {R"({"id":"c-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"a "},"logprobs":null,"finish_reason":null}]})", true},
      {R"({"choices":[{"index":0,"delta":{"content":"b "},"finish_reason":null}]})", true},
      {R"({"choices":[{"index":0,"delta":{"content":"c \"q\" "},"finish_reason":null}]})", false},
      {R"({"x":{"y":1},"choices":[{"index":0,"delta":{"content":"d "},"finish_reason":null}]})", false},
      {R"({"error":"e","choices":[{"index":0,"delta":{"content":"never"},"finish_reason":null}]})", false},
      {R"({"choices":[{"index":0,"delta":{"content":"f "},"finish_reason":"stop"}]})", false},
  };
  for (const auto& c : cases) {
    std::string_view content;
    EXPECT_EQ(read_content_chunk(c.line, content), c.fast) << c.line;
  }
  // The same lines now go through the client as one stream, where both readers have to work
  // together in order.
  std::string body;
  for (const auto& c : cases) body += "data: " + c.line + "\n\n";
  StreamServer s(body + "data: [DONE]\n\n");
  auto p = provider_for(s.server);
  CancelFlag cancel{false};
  std::string text;
  auto end = p.ask(AskRequest{"q", {}, "English"}, cancel, [&](StreamEvent e) { text += std::get<TextEvent>(e).text; });
  // The chunk with an "error" member fails the request, as the full reader says.
  EXPECT_EQ(outcome(end), "err.ai.request:");
  // The error ends the stream at the fifth chunk, so neither its own content nor the "f " after it
  // arrives.
  EXPECT_EQ(text, "a b c \"q\" d ");
}

// A chunk whose first members are not JSON is no chunk at all to the full reader, which passes it
// by; the fast path must not take its content either.
TEST(OpenAiClient, AChunkWhoseFirstMembersAreNotJsonGivesNoText) {
  // This tail has the usual shape and closes the object, so only the head put before it decides
  // whether the line is JSON.
  const std::string choice = R"("choices":[{"index":0,"delta":{"content":"never "},"finish_reason":null}]})";
  // Each head breaks JSON in its own way, among them an unclosed string, a missing colon, value or
  // comma, a doubled comma, a number with a leading zero, a misspelt literal and an unquoted name.
  const std::string heads[] = {"garbage,", R"("a":"x,)", R"("a"1,)", R"("a":,)", ",", R"("a":1,,)", R"("a":01,)",
                               R"("a":tru,)", R"(a:1,)", R"("a":1 "b":2,)"};
  std::string body;
  for (const auto& head : heads) {
    const std::string line = "{" + head + choice;
    std::string_view content;
    EXPECT_FALSE(read_content_chunk(line, content)) << line;
    body += "data: " + line + "\n\n";
  }
  // White space after a comma is valid JSON. This line shows that the fast path checks the leading
  // members and does not simply decline what is unfamiliar.
  const std::string good = R"({"id":"c-1", "created":1,"choices":[{"index":0,"delta":{"content":"kept"},"finish_reason":null}]})";
  std::string_view content;
  EXPECT_TRUE(read_content_chunk(good, content));
  StreamServer s(body + "data: " + good + "\n\ndata: [DONE]\n\n");
  auto p = provider_for(s.server);
  CancelFlag cancel{false};
  std::string text;
  auto end = p.ask(AskRequest{"q", {}, "English"}, cancel, [&](StreamEvent e) { text += std::get<TextEvent>(e).text; });
  EXPECT_EQ(outcome(end), "complete");
  // The broken lines neither give text nor fail the request, so the good chunk after them is the
  // whole answer.
  EXPECT_EQ(text, "kept");
}

// The content of a chunk is taken as it stands only when no byte of it is a quote, a backslash
// or a control character, wherever that byte is (the content is scanned eight bytes at a time).
TEST(OpenAiClient, ContentWithAnEscapeOrControlCharacterAnywhereIsLeftToTheFullReader) {
  // Inserts the content without escaping it, so that forbidden bytes reach the reader as they are.
  auto line = [](const std::string& content) {
    return R"({"choices":[{"index":0,"delta":{"content":")" + content + R"("},"finish_reason":null}]})";
  };
  // The lengths cover empty content, less than one step of eight bytes, exactly one and two steps,
  // and remainders such as 20 = 8 + 8 + 4.
  for (std::size_t length = 0; length <= 20; ++length) {
    const std::string plain(length, 'w');
    std::string_view content;  // a view into the line it was read from
    // The line needs a name because content points into it and is compared after the call. The
    // later calls pass a temporary, so only their return value may be used.
    const std::string plain_line = line(plain);
    ASSERT_TRUE(read_content_chunk(plain_line, content)) << length;
    EXPECT_EQ(content, plain);
    // Putting each odd byte at each position catches a scan that misses a byte in a full step, at
    // its edge or in the remainder.
    for (std::size_t at = 0; at < length; ++at)
      for (char odd : {'"', '\\', '\n', '\x1F', '\0'}) {
        std::string text = plain;
        text[at] = odd;
        // The byte is printed as a number, since a control character would be unreadable in the
        // failure message.
        EXPECT_FALSE(read_content_chunk(line(text), content)) << length << " " << at << " " << int(odd);
      }
    // Bytes at and above the space, UTF-8 included, are plain.
    std::string wide = plain;
    // 0x7F counts as plain here; just the bytes below the space are treated as control characters.
    for (std::size_t at = 0; at < length; ++at) wide[at] = at % 2 ? ' ' : '\x7F';
    // The three added bytes have their top bit set. Where char is signed they are negative, and a
    // signed comparison with the space would wrongly take them for control characters.
    EXPECT_TRUE(read_content_chunk(line(wide + "\xE0\xA6\x95"), content)) << length;
  }
}

// A whole answer through the client and the citation filter gives one fixed sequence of text and
// citation events, quotes included: brackets split across chunks, lists of numbers, numbers out
// of range, brackets that cite nothing, white space after a citation, other scripts, escapes
// that only the full reader takes, and chunks without content.
TEST(OpenAiClient, EventsOfAWholeAnswerWithCitationsInOrder) {
  // One answer split at awkward places: "[2" and ", 3]" form a single list across two chunks, a
  // lone "[" ends a chunk with ordinary words after it, and the final "[1" is never closed.
  const std::string lines[] = {
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":"Monsoon rainfall is heavy [1]"},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":". "},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":"বর্ষায় নদী [2"},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":", 3]"},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":" \n\t"},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":"Then \"quoted\"\n text [9] and [0] and [2;x] and [ 1 ] and ["},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":"this holds on for long enough"},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":" [3][1]"},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":"\u00e9t\u00e9 [2]\ud83d\ude00"},"finish_reason":null}]})",
      R"({"choices":[],"usage":{"prompt_tokens":3}})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":null}]})",
      R"({"choices":[{"index":0,"delta":{"content":" last [1"},"finish_reason":"stop"}]})",
  };
  std::string body;
  for (const auto& l : lines) body += "data: " + l + "\n\n";
  StreamServer s(body + "data: [DONE]\n\n");
  auto p = provider_for(s.server);
  CancelFlag cancel{false};
  // The first source has two sentences, so the quote shows which one was chosen. After "Monsoon
  // rainfall is heavy" it is the second, which shares those words; later, where the cited text
  // shares none, it is the first.
  AskRequest request{"q",
                     {{"Weather", "Rainfall peaks in July. The monsoon rainfall is heavy."},
                      {"নদী", "বর্ষায় নদী ভরে ওঠে। শীতে শুকায়।"},
                      {"Other", "Nothing shared here! x"}},
                     "English"};
  std::string got;
  // Like events_text(), but with the quoted passage after each citation.
  auto end = p.ask(request, cancel, [&](StreamEvent e) {
    if (auto* t = std::get_if<TextEvent>(&e))
      got += "T" + std::to_string(t->block) + "[" + t->text + "]";
    else {
      auto& c = std::get<CitationEvent>(e);
      got += "C" + std::to_string(c.block) + ":" + std::to_string(c.source) + "[" + c.cited + "]";
    }
  });
  EXPECT_EQ(outcome(end), "complete");
  // White space right after a citation stays in the cited block, and the next other text opens a
  // new one. [9] and [0] are out of range and vanish without an event, [ 1 ] cites in spite of its
  // blanks, and [2;x] comes back as text. In this notation "T2[[]" is the text "[", and the last
  // entry is the unclosed "[1", given out at the end.
  EXPECT_EQ(got,
            "T0[Monsoon rainfall is heavy ]C0:0[The monsoon rainfall is heavy.]T1[. ]T1[বর্ষায় নদী ]"
            "C1:1[বর্ষায় নদী ভরে ওঠে।]C1:2[Nothing shared here!]T1[ \n\t]T2[Then \"quoted\"\n text ]"
            "T2[ and ]T2[ and ]T2[[]T2[2;x] and ]C2:0[Rainfall peaks in July.]T3[ and ]T3[[]"
            "T3[this holds on for long enough]T3[ ]C3:2[Nothing shared here!]"
            "C3:0[Rainfall peaks in July.]T4[été ]C4:1[বর্ষায় নদী ভরে ওঠে।]T5[😀]T5[ last ]T5[[1]");
}

TEST(OpenAiClient, ErrorStatusesMapByStatusAndCode) {
  struct Case {
    int status;
    std::string body;
    std::string result;
  };
  // A known code or type in the body outweighs the status: 429 with insufficient_quota is a
  // permission error, not a rate limit, and 400 with invalid_api_key is a key error. Without one
  // the status decides, and a body that is not JSON is trimmed and used as the reason.
  const Case cases[] = {
      {429, R"({"error":{"code":"insufficient_quota","message":"You exceeded your quota."}})",
       "err.ai.permission:You exceeded your quota."},
      {401, "nope", "err.ai.key_invalid"},
      {400, R"({"error":{"code":"invalid_api_key","message":"m"}})", "err.ai.key_invalid"},
      {403, R"({"error":{"message":"region"}})", "err.ai.permission:region"},
      {429, R"({"error":{"type":"requests","message":"m"}})", "err.ai.rate"},
      {400, R"({"error":{"type":"rate_limit_exceeded"}})", "err.ai.rate"},
      {502, "<html>bad gateway</html>", "err.ai.overloaded"},
      {400, "  not json at all\n", "err.ai.request:not json at all"},
  };
  for (const auto& c : cases) {
    // The handler refers to c, which outlives it because the server is created and destroyed
    // within one turn of the loop.
    ScriptedServer server([&](const RecordedRequest&, Connection& conn) { conn.write(http_reply(c.status, "application/json", c.body)); });
    auto p = provider_for(server);
    CancelFlag cancel{false};
    EXPECT_EQ(outcome(p.ask(AskRequest{"q", {}, "English"}, cancel, [](StreamEvent) {})), c.result) << c.body;
  }
}

TEST(OpenAiClient, CancelInsideABracketPassesTheHeldTextOnAndEndsCancelled) {
  // The stream is held open with no finish reason and no [DONE], so the cancel flag has to bring
  // about the end.
  ScriptedServer server([](const RecordedRequest&, Connection& c) {
    c.write(event_stream_head() + chunk("x [1"));
    c.hold();
  });
  auto p = provider_for(server);
  CancelFlag cancel{false};
  std::string text;
  auto end = p.ask(AskRequest{"q", {{"n", "t"}}, "English"}, cancel, [&](StreamEvent e) {
    text += std::get<TextEvent>(e).text;
    // The flag is set while "x " is being delivered and "[1" is still held by the filter. The held
    // text then comes through this same callback, which sets the flag again to no effect.
    cancel = true;
  });
  EXPECT_EQ(outcome(end), "cancelled");
  // A cancelled answer keeps its held bracket, unlike a cut stream, which drops it.
  EXPECT_EQ(text, "x [1");
  server.release();
}

TEST(OpenAiClient, JsonTasksSendTheSchemaAndReadTheReply) {
  // The reply is escaped once already because it travels as a string inside the chunk's JSON. Its
  // links have the wrong type, and its notes mix valid numbers with others.
  std::string review = R"({\"summary\":\"Week.\",\"themes\":[{\"title\":\" T \",\"text\":\"x\",\"notes\":[2,-1,1.5,\"3\",0]}],\"tasks\":[],\"links\":{}})";
  StreamServer s(chunk(review, "stop") + "data: [DONE]\n");
  auto p = provider_for(s.server);
  CancelFlag cancel{false};
  ReviewRequest request{{{"a", "A"}, {"b", "B"}, {"c", "C"}}, "2026-12-26", "English"};
  auto r = p.weekly_review(request, cancel);
  // Two checks are needed: the outer result may be an error, and the optional inside it is empty
  // when the task was cancelled.
  ASSERT_TRUE(r && *r) << (r ? "cancelled" : r.error().code());
  EXPECT_EQ((*r)->summary, "Week.");
  ASSERT_EQ((*r)->themes.size(), 1u);
  EXPECT_EQ((*r)->themes[0].title, "T");
  // Only the non-negative integers 2 and 0 remain, in their order; -1, 1.5 and "3" are dropped
  // without failing the reply.
  EXPECT_EQ((*r)->themes[0].notes, (std::vector<std::optional<std::uint64_t>>{2, 0}));
  EXPECT_TRUE((*r)->links.empty());
  auto body = nlohmann::json::parse(s.server.requests().at(0).body);
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "review");
  EXPECT_EQ(body["response_format"]["json_schema"]["strict"], true);
  // The dump compares the names in the order in which they were sent.
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["properties"]["themes"]["items"]["required"].dump(),
            R"(["notes","text","title"])");
  // The first 51 characters are 28 for the language line, 17 for the day, two line feeds and the
  // first four of the notes' opening tag.
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>().substr(0, 51),
            "Interface language: English\nToday: 2026-12-26\n\n<not");

  // In ask() a "length" finish is a truncated answer that can still be shown. Here it is an error,
  // because half a JSON object cannot be read.
  StreamServer cut(chunk(R"({\"summary\":)", "length") + "data: [DONE]\n");
  auto q = provider_for(cut.server);
  auto cut_review = q.weekly_review(request, cancel);
  ASSERT_FALSE(cut_review);
  EXPECT_EQ(*cut_review.error().param("reason"), "the reply was cut short");
  // JSON with words in front of it is refused: the reader does not search the reply for an object.
  StreamServer wrapped(chunk(R"(Sure: {\"summary\":\"x\"})", "stop") + "data: [DONE]\n");
  auto w = provider_for(wrapped.server);
  auto wrapped_review = w.weekly_review(request, cancel);
  ASSERT_FALSE(wrapped_review);
  EXPECT_EQ(wrapped_review.error().code(), "err.ai.reply");
}

}  // namespace
}  // namespace zq::ai
