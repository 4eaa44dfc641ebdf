// The Claude Messages client: request bodies, sending with its time-outs and error mapping, the
// event stream read line by line with the cancel flag looked at after every line, structured
// and whole replies; and the ten operations of the Claude back end on top of it.
#include "zq/ai/claude.h"

#include "zq/ai/minutes.h"

#include <cstdlib>

#include "event_json.h"
#include "zq/ai/helpers.h"
#include "zq/ai/text.h"

namespace zq::ai {

using zq::platform::HttpReply;
using zq::platform::HttpRequest;

namespace {

// Bounds the reply body read from a failed request, which only serves to find an error type and
// message.
constexpr std::size_t ERROR_BODY_LIMIT = 65536;
constexpr std::size_t WHOLE_REPLY_LIMIT = 1048576;
const char* CUT_SHORT = "the reply was cut short";

AppError network(std::string reason) { return err_reason("err.ai.network", std::move(reason)); }

// Looks up v[a], or v[a][b] when b is given, and yields an empty string for a missing member, a
// parent that is not an object or a value that is not a string. Callers thus cannot tell an absent
// member from an empty one, and compare the result with known words instead.
std::string string_at(const SortedJson& v, const char* a, const char* b = nullptr) {
  if (!v.is_object()) return {};
  auto it = v.find(a);
  if (it == v.end()) return {};
  if (b) {
    if (!it->is_object()) return {};
    auto jt = it->find(b);
    if (jt == it->end() || !jt->is_string()) return {};
    return jt->get<std::string>();
  }
  return it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<SortedJson, std::string> parse_json(std::string_view text) { return zq::parse_bounded<SortedJson>(text); }

namespace ej = event_json;

// A string member's text, else empty.
std::string text_at(std::string_view raw, std::string_view key) { return ej::string_of(ej::member(raw, key)); }

// Whether a raw value is the string given.
bool is_text(std::string_view raw, std::string_view text) {
  // The common case compares the bytes between the quotes without decoding. The closing quote goes
  // unchecked because raw is one whole JSON value. Decoding is left for strings holding a
  // backslash, since without one unequal bytes already mean unequal text.
  if (raw.size() == text.size() + 2 && raw.front() == '"' && raw.substr(1, text.size()) == text) return true;
  return ej::is_string(raw) && raw.find('\\') != std::string_view::npos && ej::string_of(raw) == text;
}

// Whether the delta is of the type given.
bool delta_type_is(std::string_view delta, std::string_view type) { return is_text(ej::member(delta, "type"), type); }

// The head of a delta line as the service writes it, {"type":"content_block_delta","index":N
// with N of at most nine digits and no leading zero; the line moves past it.
bool read_delta_head(std::string_view& data, std::size_t& index) {
  static constexpr std::string_view HEAD = R"({"type":"content_block_delta","index":)";
  if (!data.starts_with(HEAD)) return false;
  // The view is moved even when the digits then fail, so a caller must not go on with it after
  // false. Both callers pass their own by-value copy, which leaves the line in stream whole for
  // the next reader.
  data.remove_prefix(HEAD.size());
  std::size_t digits = 0, value = 0;
  // Nine digits at most keep the value below 1000000000, so no overflow test is needed. A tenth
  // digit stays at the front of data, where the caller's match of the following comma fails and
  // the line goes to the general reader. So 12 is read as 12, while 007 is refused by the next
  // check.
  while (digits < data.size() && digits < 9 && data[digits] >= '0' && data[digits] <= '9')
    value = value * 10 + std::size_t(data[digits++] - '0');
  if (digits == 0 || (digits > 1 && data[0] == '0')) return false;
  data.remove_prefix(digits);
  index = value;
  return true;
}

}  // namespace

// Shortcut for a citation delta laid out exactly as expected: delta becomes a view into data, and
// index and delta are written only on success. False means only that the layout differs, so the
// caller must still try the general reader.
bool read_citation_delta_line(std::string_view data, std::size_t& index, std::string_view& delta) {
  static constexpr std::string_view MIDDLE = R"(,"delta":)";
  static constexpr std::string_view DELTA_HEAD = R"({"type":"citations_delta","citation":)";
  std::size_t value;
  if (!read_delta_head(data, value)) return false;
  if (!data.starts_with(MIDDLE) || !data.ends_with("}}")) return false;
  data.remove_prefix(MIDDLE.size());
  data.remove_suffix(1);  // the event's closing brace; the delta's stays
  if (!data.starts_with(DELTA_HEAD)) return false;
  // Cuts out what lies between the citation key and the delta's own closing brace. The fixed head
  // and tail were matched byte for byte, so this middle part is all that still needs a JSON check
  // before members are looked up in it without bounds checks.
  std::string_view citation = data.substr(DELTA_HEAD.size(), data.size() - DELTA_HEAD.size() - 1);
  if (!ej::is_object(citation) || !ej::well_formed(citation)) return false;
  index = value;
  delta = data;
  return true;
}

std::string claude_base() {
  // A set but empty variable counts as unset. The constructor calls this once, so a later change
  // of the environment does not reach an existing provider. The value must carry no trailing
  // slash, as send appends a path that begins with one.
  const char* hook = std::getenv("ZARNI_TEST_CLAUDE_BASE");
  if (hook && *hook) return hook;
  return std::string(CLAUDE_PUBLIC_BASE);
}

// Maps by HTTP status or by the service's error type, whichever matches first from top to bottom.
// An error event inside a stream passes status 0, so there the type alone decides. Status 529, for
// example, falls in the 5xx range and gives the overloaded error; what matches nothing becomes a
// request error carrying the message.
AppError claude_error(long status, std::string_view type, std::string_view message) {
  if (status == 401 || type == "authentication_error") return err("err.ai.key_invalid");
  if (status == 403 || type == "permission_error") return err_reason("err.ai.permission", std::string(message));
  if (status == 429 || type == "rate_limit_error") return err("err.ai.rate");
  if ((status >= 500 && status <= 599) || type == "overloaded_error" || type == "api_error") return err("err.ai.overloaded");
  return err_reason("err.ai.request", std::string(message));
}

ClaudeProvider::ClaudeProvider(std::string key_, std::string model_)
    : key(std::move(key_)), model(std::move(model_)), base(claude_base()) {
  // These are the provider's defaults; send copies them for each request and adds that call's
  // cancel flag to the copy.
  http_options.connect_timeout = std::chrono::seconds(20);
  http_options.head_timeout = std::chrono::seconds(300);
  http_options.body_timeout = std::chrono::seconds(600);
  http_options.max_body_bytes = ONLINE_REPLY_BYTES;
}

// Builds the part shared by all requests. Callers add to the result afterwards: stream sets the
// stream member, and the schema callers put a format beside effort in output_config.
SortedJson ClaudeProvider::request_body(std::string_view model, std::string_view effort, unsigned max_tokens,
                                        std::string_view system, SortedJson content) {
  SortedJson body;
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  body["fallbacks"] = "default";
  body["output_config"] = {{"effort", effort}};
  // The system prompt is sent as a block array, not a plain string, because cache_control has to
  // sit on a block. It lets the service reuse the fixed prompt between calls, while the changing
  // content follows in the messages.
  body["system"] = SortedJson::array(
      {SortedJson{{"type", "text"}, {"text", system}, {"cache_control", SortedJson{{"type", "ephemeral"}}}}});
  body["messages"] = SortedJson::array({SortedJson{{"role", "user"}, {"content", std::move(content)}}});
  return body;
}

SortedJson ClaudeProvider::text_block(std::string_view text) { return {{"type", "text"}, {"text", text}}; }

SortedJson ClaudeProvider::image_block(std::string_view jpeg_base64) {
  return {{"type", "image"},
          {"source", SortedJson{{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", jpeg_base64}}}};
}

// Citations refer to a document by its position among the document blocks, so the order in which
// callers add these blocks must match the order of the passages.
SortedJson ClaudeProvider::document_block(const NamedPassage& p) {
  return {{"type", "document"},
          {"source", SortedJson{{"type", "text"}, {"media_type", "text/plain"}, {"data", p.text}}},
          {"title", p.name},
          {"citations", SortedJson{{"enabled", true}}}};
}

// Returns a reply only for status 200, with its body still unread, so the caller chooses between
// reading lines and reading it whole. Any other outcome is already turned into an AppError here.
Result<HttpReply> ClaudeProvider::send(const SortedJson& body, const CancelFlag* cancel) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/v1/messages";
  request.headers = {{"content-type", "application/json"},
                     {"x-api-key", key},
                     {"anthropic-version", "2026-10-21"},
                     {"anthropic-beta", "server-side-fallback-2026-07-01"}};
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the library's default strict
  // handler, one bad byte in a note would make dump throw.
  request.body = body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  // The method is const and the flag belongs to one call, so it is set on a copy and never stored
  // in the provider.
  auto options = http_options;
  options.cancel = cancel;
  auto reply = zq::platform::http_send(request, options);
  if (!reply) return std::unexpected(network(reply.error()));
  if (reply->status() == 200) return std::move(*reply);
  // A body that cannot be read is treated as empty: the status is still known and is enough to
  // pick most errors.
  auto text = reply->read_text(ERROR_BODY_LIMIT);
  std::string body_text = text ? *text : std::string();
  SortedJson value = zq::parse_bounded<SortedJson>(body_text).value_or(SortedJson(SortedJson::value_t::discarded));
  // Text that is not JSON, such as a proxy's HTML page, becomes null, so the type lookup below
  // gives an empty string and the trimmed raw body serves as the message.
  if (value.is_discarded()) value = nullptr;
  std::string type = string_at(value, "error", "type");
  std::string message;
  if (value.is_object() && value.contains("error") && value["error"].is_object() && value["error"].contains("message") &&
      value["error"]["message"].is_string())
    message = value["error"]["message"].get<std::string>();
  else
    message = std::string(trim(body_text));
  return std::unexpected(claude_error(reply->status(), type, message));
}

// Shortcut for the most frequent line, plain answer text. For
// {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}} it sets index
// to 0 and text to a view of Hi, with no JSON parsing.
bool read_text_delta_line(std::string_view data, std::size_t& index, std::string_view& text) {
  static constexpr std::string_view MIDDLE = R"(,"delta":{"type":"text_delta","text":")";
  static constexpr std::string_view TAIL = R"("}})";
  std::size_t value;
  if (!read_delta_head(data, value)) return false;
  if (!data.starts_with(MIDDLE) || !data.ends_with(TAIL)) return false;
  data.remove_prefix(MIDDLE.size());
  data.remove_suffix(TAIL.size());
  // A quote would mean further members after the text, a backslash an escape to decode, and a raw
  // control character invalid JSON. Any of them sends the line to the general reader; without them
  // the bytes are the text itself.
  for (char c : data)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  index = value;
  text = data;
  return true;
}

// Reads events until message_stop and hands each content delta to exactly one handler: plain text
// to on_text when there is one, everything else to handler. Cancelling is a normal result with the
// cancelled flag set, so callers must look at that flag before they use the stop reason or the
// collected text.
Result<StreamEnd> ClaudeProvider::stream(SortedJson body, const CancelFlag& cancel, const DeltaHandler& handler,
                                         const TextDeltaHandler& on_text) const {
  body["stream"] = true;
  auto reply = send(body, &cancel);
  if (!reply) {
    // Setting the flag can itself make the request fail, so a failure with the flag set is
    // reported as a cancel and not as a network error.
    if (cancel.load()) return StreamEnd{true, {}};
    return std::unexpected(reply.error());
  }
  std::string stop_reason;
  std::string line;
  for (;;) {
    auto got = reply->read_line(line);
    // A successful read that yields false is the end of the body. Only message_stop ends an answer
    // properly, so running out of lines before it is an error even if text has already been
    // delivered.
    if (got && !*got) return std::unexpected(network("the answer stopped before its end"));
    if (cancel.load()) return StreamEnd{true, {}};
    if (!got) return std::unexpected(network(got.error()));
    // Blank lines and the event: lines are passed over, since the JSON of the data line names its
    // own type. Each data line is taken as one complete event.
    if (!line.starts_with("data:")) continue;
    // data points into line, which the next read_line overwrites. The views passed to the handlers
    // therefore last only for the call, and a handler must copy what it keeps.
    std::string_view data = trim(std::string_view(line).substr(5));
    std::size_t fast_index;
    std::string_view fast_text;
    // Without on_text, as in structured, plain text takes the general path and reaches handler as
    // a whole delta object.
    if (on_text && read_text_delta_line(data, fast_index, fast_text)) {
      on_text(fast_index, fast_text);
      continue;
    }
    std::string_view fast_delta;
    if (read_citation_delta_line(data, fast_index, fast_delta)) {
      handler(fast_index, fast_delta);
      continue;
    }
    // Lines are read where they stand; one the event reader does not take (nested deeper than
    // any event, or no JSON) goes to the full reader, whose value is read the same way.
    std::string_view event;
    // Owns the re-serialised text when the full reader was needed. It is declared outside the
    // branch because event is a view into it and is used until the end of the loop pass.
    std::string rewritten;
    if (event_json::well_formed(data)) {
      event = event_json::value_of(data);
    } else {
      SortedJson value = zq::parse_bounded<SortedJson>(data).value_or(SortedJson(SortedJson::value_t::discarded));
      // A line that neither reader accepts, or that holds no object, is skipped; it does not end
      // the answer.
      if (value.is_discarded() || !value.is_object()) continue;
      rewritten = value.dump();
      event = rewritten;
    }
    if (!event_json::is_object(event)) continue;
    // One pass finds all four members. An absent one is an empty view, which matches no type
    // below, and event types not listed here are ignored.
    const auto [type, index, delta, error] = event_json::members<4>(event, {"type", "index", "delta", "error"});
    if (is_text(type, "error")) {
      // The service can fail after it has answered with status 200, so errors also arrive as
      // events. There is no status to go by, hence the 0.
      return std::unexpected(claude_error(0, text_at(error, "type"), text_at(error, "message")));
    } else if (is_text(type, "message_delta")) {
      std::string_view reason = event_json::member(delta, "stop_reason");
      // A null or missing reason leaves the earlier one in place, so a later message_delta without
      // a reason does not erase it.
      if (event_json::is_string(reason)) stop_reason = event_json::string_of(reason);
    } else if (is_text(type, "content_block_delta")) {
      // The block index: a whole number from 0, else 0.
      handler(event_json::unsigned_of(index).value_or(0), delta.empty() ? "null" : delta);
    } else if (is_text(type, "message_stop")) {
      return StreamEnd{false, std::move(stop_reason)};
    }
  }
}

// Has three outcomes: an error, an empty optional for a cancel, or the parsed value. Callers test
// them in that order, the outer result first and then the optional inside it.
Maybe<SortedJson> ClaudeProvider::structured(std::string_view effort, std::string_view system, std::string_view user_text,
                                             SortedJson schema, const CancelFlag& cancel) const {
  SortedJson body = request_body(model, effort, 16000, system, SortedJson::array({text_block(user_text)}));
  // Adds the format beside the effort set by request_body; assigning output_config as a whole
  // would drop that effort.
  body["output_config"]["format"] = {{"type", "json_schema"}, {"schema", std::move(schema)}};
  std::string text;
  // The pieces may be cut anywhere in the JSON, even within a word, so they are only joined here
  // and parsed once the stream has ended.
  auto end = stream(std::move(body), cancel, [&](std::size_t, std::string_view delta) {
    if (delta_type_is(delta, "text_delta")) event_json::append_string(text, event_json::member(delta, "text"));
  });
  if (!end) return std::unexpected(end.error());
  // The cancel comes before the stop reasons and the parse, because a cancelled stream has no stop
  // reason and its text is a fragment.
  if (end->cancelled) return std::optional<SortedJson>();
  // Refused and cut-off replies are sorted out before parsing. Otherwise they would show up as
  // JSON syntax errors and hide the real cause.
  if (end->stop_reason == "refusal") return std::unexpected(err("err.ai.refused"));
  if (end->stop_reason == "max_tokens" || end->stop_reason == "model_context_window_exceeded")
    return std::unexpected(err_reason("err.ai.reply", CUT_SHORT));
  auto value = parse_json(text);
  if (!value) return std::unexpected(err_reason("err.ai.reply", value.error()));
  return std::optional<SortedJson>(std::move(*value));
}

// For a reply that was not streamed: the body is one message object, and the result joins its text
// blocks in order. Other block types are passed over, and a message without a content array gives
// an empty string.
Result<std::string> read_whole_reply(HttpReply& reply) {
  auto text = reply.read_text(WHOLE_REPLY_LIMIT);
  if (!text) return std::unexpected(network(text.error()));
  auto value = parse_json(*text);
  if (!value) return std::unexpected(err_reason("err.ai.reply", value.error()));
  std::string stop = string_at(*value, "stop_reason");
  if (stop == "max_tokens") return std::unexpected(err_reason("err.ai.reply", CUT_SHORT));
  if (stop == "refusal") return std::unexpected(err("err.ai.refused"));
  std::string out;
  if (value->is_object() && value->contains("content") && (*value)["content"].is_array())
    for (const auto& block : (*value)["content"])
      if (string_at(block, "type") == "text" && block.contains("text") && block["text"].is_string())
        out += block["text"].get_ref<const std::string&>();
  return out;
}

// Sends the passages as citable documents with the question after them, and passes text and
// citations to sink as they arrive. The block index travels with each event, so the receiver can
// tie a citation to the text of the same block.
Result<AnswerEnd> ClaudeProvider::ask(const AskRequest& request, const CancelFlag& cancel, const EventSink& sink) {
  SortedJson content = SortedJson::array();
  for (const auto& p : request.passages) content.push_back(document_block(p));
  content.push_back(text_block("Question: " + std::string(trim(request.question)) +
                               "\n\n(Interface language: " + request.language + ")"));
  // The count bounds the document indexes accepted below. It matches the service's numbering
  // because each passage became one document block, in order.
  std::size_t documents = request.passages.size();
  auto end = stream(
      request_body(model, "medium", 16000, CLAUDE_ANSWER_SYSTEM_PROMPT, std::move(content)), cancel,
      [&](std::size_t index, std::string_view delta) {
        const auto [type, text, citation] = event_json::members<3>(delta, {"type", "text", "citation"});
        // Text that the shortcut could not take, for example a piece with an escaped newline,
        // arrives here and is decoded. Both paths drop empty pieces, so sink never sees an empty
        // text event.
        if (is_text(type, "text_delta")) {
          std::string piece = event_json::string_of(text);
          if (!piece.empty()) sink(TextEvent{std::move(piece), index});
        } else if (is_text(type, "citations_delta")) {
          if (!event_json::is_object(citation)) return;
          const auto [document, cited] = event_json::members<2>(citation, {"document_index", "cited_text"});
          // A document index is a whole number from 0 that names a passage.
          auto doc = event_json::unsigned_of(document);
          // With 3 passages, indexes 0 to 2 pass. A missing, negative, fractional or larger index
          // drops the citation alone, and the answer goes on, so receivers can index the passages
          // directly.
          if (!doc || *doc >= documents) return;
          sink(CitationEvent{event_json::string_of(cited), index, *doc});
        }
      },
      [&](std::size_t index, std::string_view text) {
        if (!text.empty()) sink(TextEvent{std::string(text), index});
      });
  if (!end) return std::unexpected(end.error());
  if (end->cancelled) return AnswerEnd::Cancelled;
  // A refusal is an error even when sink has already received some text.
  if (end->stop_reason == "refusal") return std::unexpected(err("err.ai.refused"));
  // Unlike structured, where half a JSON value is useless, a cut-off answer can still be read, so
  // it ends as Truncated and not as an error.
  if (end->stop_reason == "max_tokens" || end->stop_reason == "model_context_window_exceeded") return AnswerEnd::Truncated;
  return AnswerEnd::Complete;
}

// Takes no cancel flag and does not stream: the short reply is fetched in one piece through send
// and read_whole_reply.
Result<FilingSuggestion> ClaudeProvider::suggest_filing(const FilingRequest& request) {
  SortedJson body = request_body(model, "low", 8000, FILING_SYSTEM_PROMPT,
                                 SortedJson::array({text_block(filing_message(request, ONLINE_LIMITS.filing_note_chars))}));
  body["output_config"]["format"] = {{"type", "json_schema"}, {"schema", filing_schema(request)}};
  auto reply = send(body);
  if (!reply) return std::unexpected(reply.error());
  auto text = read_whole_reply(*reply);
  if (!text) return std::unexpected(text.error());
  // This is the second parse. The first, in read_whole_reply, opened the message envelope; the
  // text inside it is the JSON that the schema asked for. An empty text fails here as a reply
  // error.
  auto value = parse_json(*text);
  if (!value) return std::unexpected(err_reason("err.ai.reply", value.error()));
  return read_filing_reply(*value, request);
}

Maybe<Review> ClaudeProvider::weekly_review(const ReviewRequest& request, const CancelFlag& cancel) {
  auto value = structured("medium", REVIEW_SYSTEM_PROMPT, review_message(request), review_schema(), cancel);
  if (!value) return std::unexpected(value.error());
  // The request went through but the optional is empty: the user cancelled, and the same empty
  // result is passed on.
  if (!*value) return std::optional<Review>();
  auto review = read_review_reply(**value, request.notes.size());
  if (!review) return std::unexpected(review.error());
  return std::optional<Review>(std::move(*review));
}

Maybe<WikiReply> ClaudeProvider::draft_wiki(const WikiRequest& request, const CancelFlag& cancel) {
  auto value = structured("high", WIKI_SYSTEM_PROMPT, wiki_message(request), wiki_schema(), cancel);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<WikiReply>();
  auto page = read_wiki_reply(**value, request);
  if (!page) return std::unexpected(page.error());
  return std::optional<WikiReply>(std::move(*page));
}

// Joins the whole answer as plain text for the callers that expect no JSON. It judges nothing
// about the ending: cancel and stop reason come back in the StreamEnd, and each caller must check
// them before using the text, which may be partial.
Result<std::pair<StreamEnd, std::string>> ClaudeProvider::collect(std::string_view effort, std::string_view system,
                                                                  SortedJson content, const CancelFlag& cancel) const {
  std::string text;
  auto end = stream(
      request_body(model, effort, 16000, system, std::move(content)), cancel,
      [&](std::size_t, std::string_view delta) {
        if (delta_type_is(delta, "text_delta")) event_json::append_string(text, event_json::member(delta, "text"));
      },
      [&](std::size_t, std::string_view piece) { text += piece; });
  if (!end) return std::unexpected(end.error());
  return std::pair{std::move(*end), std::move(text)};
}

Maybe<std::string> ClaudeProvider::read_page(const Picture& page, bool with_print, const CancelFlag& cancel) {
  auto jpeg = picture_for_service(page, 2000);
  // A picture that cannot be prepared ends the call before anything is sent.
  if (!jpeg) return std::unexpected(jpeg.error());
  auto got = collect("low", with_print ? PRINT_AND_HANDWRITING_SYSTEM_PROMPT : HANDWRITING_SYSTEM_PROMPT,
                     SortedJson::array({image_block(*jpeg), text_block(READ_PAGE_MESSAGE)}), cancel);
  if (!got) return std::unexpected(got.error());
  // The cancel is checked first, so a half-read page is never tidied and returned as if it were
  // the reading.
  if (got->first.cancelled) return std::optional<std::string>();
  if (got->first.stop_reason == "refusal") return std::unexpected(err("err.ai.refused"));
  return std::optional<std::string>(tidy_reading(got->second));
}

Maybe<PageCheck> ClaudeProvider::check_page(const Picture& page, const PageCheckRequest& request, const CancelFlag& cancel) {
  auto jpeg = picture_for_service(page, 2000);
  if (!jpeg) return std::unexpected(jpeg.error());
  auto got = collect("medium", PAGE_CHECK_SYSTEM_PROMPT,
                     SortedJson::array({image_block(*jpeg), text_block(page_check_message(request))}), cancel);
  if (!got) return std::unexpected(got.error());
  if (got->first.cancelled) return std::optional<PageCheck>();
  if (got->first.stop_reason == "refusal") return std::unexpected(err("err.ai.refused"));
  // Reported apart from other failures with a message of its own, because a check cut off midway
  // would lack the later part of its findings.
  if (got->first.stop_reason == "max_tokens") return std::unexpected(err("err.scan.check_long"));
  return std::optional<PageCheck>(read_page_check_reply(got->second));
}

Maybe<ProofreadPiece> ClaudeProvider::proofread(std::string_view piece, std::string_view language, const CancelFlag& cancel) {
  auto got = collect("medium", PROOFREAD_SYSTEM_PROMPT, SortedJson::array({text_block(proofread_message(language, piece))}),
                     cancel);
  if (!got) return std::unexpected(got.error());
  if (got->first.cancelled) return std::optional<ProofreadPiece>();
  if (got->first.stop_reason == "refusal") return std::unexpected(err("err.ai.refused"));
  // A proofreading cut off at the output limit speaks of the note, not of a scanned page.
  if (got->first.stop_reason == "max_tokens") return std::unexpected(err("err.ai.proofread_long"));
  return std::optional<ProofreadPiece>(read_proofread_reply(got->second));
}

Maybe<Minutes> ClaudeProvider::part_minutes(const PartMinutesRequest& request, const CancelFlag& cancel) {
  auto value = structured("medium", minutes::PART_MINUTES_SYSTEM_PROMPT,
                          minutes::part_prompt(request), minutes::minutes_schema(), cancel);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<Minutes>();
  // The conversion yields minutes directly and has no error to pass on, unlike the review and wiki
  // readers; failures have all been handled above.
  return std::optional<Minutes>(minutes::minutes_of_reply(**value));
}

Maybe<Minutes> ClaudeProvider::joined_minutes(const JoinedMinutesRequest& request, const CancelFlag& cancel) {
  auto value = structured("low", minutes::JOINED_MINUTES_SYSTEM_PROMPT,
                          minutes::joined_prompt(request), minutes::joined_minutes_schema(),
                          cancel);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<Minutes>();
  return std::optional<Minutes>(minutes::minutes_of_reply(**value));
}

}  // namespace zq::ai
