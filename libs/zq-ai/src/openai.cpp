// The OpenAI chat-completions client: the chat body, sending with its time-outs and error
// mapping, the event stream read line by line (the cancel flag looked at once per line), JSON
// tasks; and the ten operations of the OpenAI back end, whose answers cite by bracketed numbers
// that the citation filter turns into citations.
#include "zq/ai/openai.h"

#include "zq/ai/minutes.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "event_json.h"
#include "zq/ai/citations.h"
#include "zq/ai/helpers.h"
#include "zq/ai/text.h"

namespace zq::ai {

using zq::platform::HttpRequest;

namespace {

// Caps how much of the body `send` reads when the status is not 200.
constexpr std::size_t ERROR_BODY_LIMIT = 65536;

AppError network(std::string reason) { return err_reason("err.ai.network", std::move(reason)); }

// Gives null for a missing key and for a value that is not an object, so lookups can be chained
// without type checks. A key whose value is JSON null still gives a pointer. The pointer leads
// into `v`.
const SortedJson* member(const SortedJson& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string string_member(const SortedJson& v, const char* key) {
  const SortedJson* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Needed beside string_member, which gives the same empty string for a missing member and for an
// empty one.
bool is_string_member(const SortedJson& v, const char* key) {
  const SortedJson* m = member(v, key);
  return m && m->is_string();
}

// code = error.code, else error.type (strings only); message = error.message.
std::pair<std::string, std::optional<std::string>> code_and_message(const SortedJson& value) {
  const SortedJson* e = member(value, "error");
  if (!e) return {{}, std::nullopt};
  // A code that is null or a number does not count, so the type is used in its place.
  std::string code = is_string_member(*e, "code") ? string_member(*e, "code") : string_member(*e, "type");
  // Left unset when there is no message string, so that `send` can fall back to the raw body text.
  std::optional<std::string> message;
  if (is_string_member(*e, "message")) message = string_member(*e, "message");
  return {code, message};
}

// Expects the picture already in base64, since the text is pasted into the data URL as it is.
SortedJson picture_part(std::string_view jpeg) {
  return {{"type", "image_url"}, {"image_url", SortedJson{{"url", "data:image/jpeg;base64," + std::string(jpeg)}}}};
}

SortedJson text_part(std::string_view text) { return {{"type", "text"}, {"text", text}}; }

// Whether JSON string text stands for itself: no quote, backslash or control character. Eight
// bytes at a time: a byte below 0x20 borrows into its clear top bit when 0x20 is taken from it,
// and so does a quote or backslash, xor-ed with itself to zero, when one is taken. A borrow only
// climbs to later bytes, so the bytes past the text in the last load decide nothing; at least
// seven bytes must follow `s` in memory.
bool plain_json_text_before_more(std::string_view s) {
  // Multiplying ONES by a byte value copies it into all eight bytes of the word.
  constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
  // Gives a non-zero word when a byte needs a closer look. For a quote, 0x22 xor 0x22 is 0, taking
  // 1 borrows into the top bit, and the bit was clear before, so it is kept. A byte such as 0xE0,
  // from UTF-8 text, has its top bit set already; the `& ~x` terms clear it, so letters outside
  // ASCII pass.
  auto special = [](std::uint64_t x) {
    const std::uint64_t quote = x ^ (ONES * '"'), slash = x ^ (ONES * '\\');
    return (((quote - ONES) & ~quote) | ((slash - ONES) & ~slash) | ((x - ONES * 0x20) & ~x)) & HIGH;
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    // memcpy reads the eight bytes whatever their alignment.
    std::memcpy(&x, s.data() + i, 8);
    if (special(x)) return false;
  }
  // Must come before the last load: with no bytes left the mask below would shift by 64 bits,
  // which is undefined.
  if (i == s.size()) return true;
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // Keeps the flags of the remaining bytes only. With 3 bytes left the shift is 8 * 5 = 40,
    // leaving the low 24 bits, which on a little-endian machine are the first three bytes in
    // memory. Other machines order the bytes differently and take the loop below.
    return (special(x) & (~0ULL >> (8 * (8 - (s.size() - i))))) == 0;
  } else {
    for (; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20) return false;
    }
    return true;
  }
}

}  // namespace

std::string openai_base() {
  // The hook names scheme, host and port, as it does for the OpenAI voices.
  const char* hook = std::getenv("ZARNI_TEST_OPENAI_BASE");
  // A variable that is set but empty counts as not set.
  if (hook && *hook) {
    std::string base = hook;
    while (base.ends_with('/')) base.pop_back();
    // All trailing slashes are gone by now, so the joined address has no double slash before the
    // version.
    return base + "/v1";
  }
  return std::string(OPENAI_PUBLIC_BASE);
}

// The order of the tests matters, as a code can be more telling than the status. Errors that
// arrive inside a stream come with status 0, so for them the code alone decides; an unknown code
// then ends as a plain request error.
AppError openai_error(long status, std::string_view code, std::string_view message) {
  // Comes before the rate test because OpenAI sends this code with status 429: a used-up quota
  // would otherwise be reported as a passing rate limit.
  if (code == "insufficient_quota") return err_reason("err.ai.permission", std::string(message));
  if (status == 401 || code == "invalid_api_key") return err("err.ai.key_invalid");
  if (status == 403) return err_reason("err.ai.permission", std::string(message));
  if (status == 429 || code == "rate_limit_exceeded") return err("err.ai.rate");
  if ((status >= 500 && status <= 599) || code == "server_error") return err("err.ai.overloaded");
  return err_reason("err.ai.request", std::string(message));
}

// The base address is worked out once here, so a later change of the environment does not reach an
// existing provider.
OpenAiProvider::OpenAiProvider(std::string key_, std::string model_)
    : base(openai_base()), key(std::move(key_)), model(std::move(model_)) {
  http_options.connect_timeout = std::chrono::seconds(20);
  http_options.head_timeout = std::chrono::seconds(300);
  http_options.body_timeout = std::chrono::seconds(600);
  http_options.max_body_bytes = ONLINE_REPLY_BYTES;
}

// `user_content` is either plain text or an array of text and picture parts; both are valid for a
// user message. Callers may add further members to the result, as json_task does.
SortedJson OpenAiProvider::chat_body(std::string_view system, SortedJson user_content, unsigned max_tokens) const {
  SortedJson body;
  body["model"] = model;
  // `send` reads only event lines. A reply sent as one plain JSON body would have none, and would
  // end as an answer that stopped early.
  body["stream"] = true;
  body["max_completion_tokens"] = max_tokens;
  body["messages"] = SortedJson::array({SortedJson{{"role", "system"}, {"content", system}},
                                        SortedJson{{"role", "user"}, {"content", std::move(user_content)}}});
  return body;
}

// A quick way past the JSON parser for the most usual chunk. False does not mean a bad chunk, only
// that the full parser must look at it, so a doubtful shape must return false. On success
// `content` is a view into `data` and holds only until the caller's line is read anew.
bool read_content_chunk(std::string_view data, std::string_view& content) {
  // The match is exact to the byte: a delta that opens with another member, such as a role, or has
  // spaces between members goes to the full parser.
  static constexpr std::string_view CHOICE = R"("choices":[{"index":0,"delta":{"content":")";
  static constexpr std::string_view TAIL = R"("},"finish_reason":null}]})";
  static constexpr std::string_view TAIL_WITH_LOGPROBS = R"("},"logprobs":null,"finish_reason":null}]})";
  if (!data.starts_with('{')) return false;
  // The choices come first in the shortest chunks, else after flat members.
  auto at = data.substr(1).starts_with(CHOICE) ? 1 : data.find(CHOICE);
  if (at == std::string_view::npos) return false;
  // The text between the opening brace and the choices: for {"id":"x","choices":... it is
  // "id":"x", with its comma, and it is empty when the choices come first. `at` is at least 1,
  // because the brace is at 0.
  std::string_view head = data.substr(1, at - 1);
  // Only flat members may come first, none of them named like the ones read here.
  if (!head.empty() && !head.ends_with(',')) return false;
  // Brackets would mean nested values, and a backslash could hide a quote or spell a key another
  // way. An error member must reach the full parser, which turns it into a failure.
  if (head.find_first_of("{}[]\\") != std::string_view::npos || head.find("\"error\"") != std::string_view::npos ||
      head.find("\"choices\"") != std::string_view::npos || !event_json::well_formed_members(head))
    return false;
  // What is left runs from the content's first character to the end of the chunk. Both tails begin
  // with the quote that closes the content, so once one is cut off and the rest has no quote, the
  // rest is exactly one whole string. A chunk with members after the choices matches neither tail.
  std::string_view rest = data.substr(at + CHOICE.size());
  if (rest.ends_with(TAIL)) rest.remove_suffix(TAIL.size());
  else if (rest.ends_with(TAIL_WITH_LOGPROBS)) rest.remove_suffix(TAIL_WITH_LOGPROBS.size());
  else return false;
  // The tail just cut off follows the content.
  if (!plain_json_text_before_more(rest)) return false;
  // Set only after all checks have passed; on false the caller's view is left as it was.
  content = rest;
  return true;
}

// Posts the body and hands each piece of the answer to `sink` as it comes, before the outcome is
// known. A failure or a stop can therefore follow text already delivered. A stop is a normal
// result with `cancelled` set, not an error.
Result<Finish> OpenAiProvider::send(const SortedJson& body, const CancelFlag& cancel,
                                    const std::function<void(std::string_view)>& sink) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/chat/completions";
  request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + key}};
  // Invalid UTF-8 in the prompt is replaced; with the library's default handler, dump would throw.
  request.body = body.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  // A copy, because this method is const and the cancel pointer belongs to this one call.
  auto options = http_options;
  options.cancel = &cancel;
  auto reply = zq::platform::http_send(request, options);
  if (!reply) {
    // A stop can make the request itself fail, so the flag is looked at before the failure is
    // called a network error.
    if (cancel.load()) return Finish{true, {}};
    return std::unexpected(network(reply.error()));
  }
  if (reply->status() != 200) {
    auto text = reply->read_text(ERROR_BODY_LIMIT);
    std::string body_text = text ? *text : std::string();
    // A body that is not JSON becomes a discarded value, so code and message stay empty.
    SortedJson value = zq::parse_bounded<SortedJson>(body_text).value_or(SortedJson(SortedJson::value_t::discarded));
    auto [code, message] = value.is_discarded() ? std::pair{std::string(), std::optional<std::string>()} : code_and_message(value);
    // Without a message in the JSON the trimmed body itself is the reason, which keeps a
    // plain-text error page readable.
    return std::unexpected(openai_error(reply->status(), code, message ? *message : std::string(trim(body_text))));
  }
  bool refused = false;
  std::string finish;
  std::string line;
  // A refusal seen in any delta outranks the finish reason, since such an answer may end with an
  // ordinary "stop". Callers then need to test only the reason.
  auto ended = [&] { return Finish{false, refused ? std::string("refusal") : finish}; };
  for (;;) {
    auto got = reply->read_line(line);
    // The order counts: the end of the stream first, then the flag, then the read error, so that a
    // read broken off by a stop is reported as a stop.
    if (got && !*got) break;
    if (cancel.load()) return Finish{true, {}};
    if (!got) return std::unexpected(network(got.error()));
    // Skips the blank lines between events, and comments and other event-stream fields.
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    // "data: {...}" is the shape of nearly every line; the trim gives the object as it stands.
    std::string_view rest = std::string_view(line).substr(5);
    if (rest.starts_with(" {") && rest.ends_with('}'))
      rest.remove_prefix(1);
    else
      rest = trim(rest);
    // Ends the reading without waiting for the connection to close.
    if (rest == "[DONE]") return ended();
    std::string_view fast;
    if (read_content_chunk(rest, fast)) {
      if (!fast.empty()) sink(fast);
      continue;
    }
    SortedJson event = zq::parse_bounded<SortedJson>(rest).value_or(SortedJson(SortedJson::value_t::discarded));
    // An event that cannot be parsed is passed over, and the answer goes on.
    if (event.is_discarded()) continue;
    if (member(event, "error")) {
      auto [code, message] = code_and_message(event);
      // The HTTP status was already 200, so 0 is passed and the error is mapped by its code.
      return std::unexpected(openai_error(0, code, message.value_or("")));
    }
    const SortedJson* choices = member(event, "choices");
    // Some chunks have no choice to read; taking element 0 of an empty array would be undefined.
    if (!choices || !choices->is_array() || choices->empty()) continue;
    const SortedJson& choice = (*choices)[0];
    if (const SortedJson* delta = member(choice, "delta")) {
      std::string content = string_member(*delta, "content");
      if (!content.empty()) sink(content);
      // The refusal's own words are not passed on; only the fact is kept for `ended`.
      if (!string_member(*delta, "refusal").empty()) refused = true;
    }
    // The finish reason is null until the last content has been sent, and a null must not
    // overwrite a reason already read.
    if (is_string_member(choice, "finish_reason")) finish = string_member(choice, "finish_reason");
  }
  // The connection closed without the done mark. With a finish reason the answer is whole all the
  // same; without one it was broken off and is an error, even if text has been delivered.
  if (!finish.empty()) return ended();
  return std::unexpected(network("the answer stopped before its end"));
}

// Runs a chat whose answer must be JSON of the given schema and parses it whole. An empty optional
// means stopped. The operations below still pass the value through their own readers.
Maybe<SortedJson> OpenAiProvider::json_task(std::string_view task, std::string_view system, unsigned max_tokens,
                                            std::string_view user_message, SortedJson schema,
                                            const CancelFlag& cancel) const {
  SortedJson body = chat_body(system, user_message, max_tokens);
  body["response_format"] = {{"type", "json_schema"},
                             {"json_schema", SortedJson{{"name", task}, {"strict", true}, {"schema", std::move(schema)}}}};
  auto got = collect(body, cancel);
  if (!got) return std::unexpected(got.error());
  if (got->first.cancelled) return std::optional<SortedJson>();
  const std::string& reason = got->first.reason;
  // Tested before parsing, so that a reply cut off at the token limit is named as such and not
  // reported as broken JSON.
  if (reason == "length") return std::unexpected(err_reason("err.ai.reply", "the reply was cut short"));
  if (reason == "refusal" || reason == "content_filter") return std::unexpected(err("err.ai.refused"));
  auto value = zq::parse_bounded<SortedJson>(trim(got->second));
  if (!value) return std::unexpected(err_reason("err.ai.reply", value.error()));
  return std::optional<SortedJson>(std::move(*value));
}

// Gathers the streamed pieces into one string. A stopped request still returns the text so far, so
// callers must look at `cancelled` before using it.
Result<std::pair<Finish, std::string>> OpenAiProvider::collect(const SortedJson& body, const CancelFlag& cancel) const {
  std::string text;
  auto end = send(body, cancel, [&](std::string_view piece) { text += piece; });
  if (!end) return std::unexpected(end.error());
  return std::pair{std::move(*end), std::move(text)};
}

// Streams the answer through the citation filter, which lives across all pieces, since a bracketed
// number may be split between two of them. An answer cut at the token limit is a result of its own
// here, not an error.
Result<AnswerEnd> OpenAiProvider::ask(const AskRequest& request, const CancelFlag& cancel, const EventSink& sink) {
  std::string message = format_passages(request.passages) + "Question: " + std::string(trim(request.question)) +
                        "\n\n(Interface language: " + request.language + ")";
  CitationFilter filter(request.passages);
  auto end = send(chat_body(OPENAI_ANSWER_SYSTEM_PROMPT, message, 16000), cancel,
                  [&](std::string_view piece) { filter.push(piece, sink); });
  if (!end) return std::unexpected(end.error());
  // Comes before the reason is examined, so the filter is finished for stopped, cut and refused
  // answers too, but not after a failed send.
  filter.finish(sink);
  if (end->cancelled) return AnswerEnd::Cancelled;
  if (end->reason == "length") return AnswerEnd::Truncated;
  if (end->reason == "refusal" || end->reason == "content_filter") return std::unexpected(err("err.ai.refused"));
  return AnswerEnd::Complete;
}

Result<FilingSuggestion> OpenAiProvider::suggest_filing(const FilingRequest& request) {
  CancelFlag never{false};  // a filing suggestion cannot be stopped
  auto value = json_task("filing", FILING_SYSTEM_PROMPT, 1000, filing_message(request, ONLINE_LIMITS.filing_note_chars),
                         filing_schema(request), never);
  if (!value) return std::unexpected(value.error());
  // The flag is never set, so this is not expected, but the empty optional must not be read below.
  if (!*value) return std::unexpected(err_reason("err.ai.network", "the request was cancelled"));
  return read_filing_reply(**value, request);
}

Maybe<Review> OpenAiProvider::weekly_review(const ReviewRequest& request, const CancelFlag& cancel) {
  auto value = json_task("review", REVIEW_SYSTEM_PROMPT, 16000, review_message(request), review_schema(), cancel);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<Review>();
  // The reader gets the number of notes sent, so the reply can be held to them.
  auto review = read_review_reply(**value, request.notes.size());
  if (!review) return std::unexpected(review.error());
  return std::optional<Review>(std::move(*review));
}

// The reply is read together with the request it answers. An error from that reader is passed on,
// and a stop gives an empty optional.
Maybe<WikiReply> OpenAiProvider::draft_wiki(const WikiRequest& request, const CancelFlag& cancel) {
  auto value = json_task("wiki_page", WIKI_SYSTEM_PROMPT, 16000, wiki_message(request), wiki_schema(), cancel);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<WikiReply>();
  auto page = read_wiki_reply(**value, request);
  if (!page) return std::unexpected(page.error());
  return std::optional<WikiReply>(std::move(*page));
}

// Reads a page as free text, without a schema. A reply cut at the token limit is not treated as an
// error: the text that did arrive is tidied and returned.
Maybe<std::string> OpenAiProvider::read_page(const Picture& page, bool with_print, const CancelFlag& cancel) {
  auto jpeg = picture_for_service(page, 2000);
  if (!jpeg) return std::unexpected(jpeg.error());
  SortedJson body = chat_body(with_print ? PRINT_AND_HANDWRITING_SYSTEM_PROMPT : HANDWRITING_SYSTEM_PROMPT,
                              SortedJson::array({text_part(READ_PAGE_MESSAGE), picture_part(*jpeg)}), 16000);
  auto got = collect(body, cancel);
  if (!got) return std::unexpected(got.error());
  if (got->first.cancelled) return std::optional<std::string>();
  if (got->first.reason == "refusal" || got->first.reason == "content_filter") return std::unexpected(err("err.ai.refused"));
  return std::optional<std::string>(tidy_reading(got->second));
}

// Unlike read_page, a reply cut at the limit is an error here, because part of a check would look
// like a whole one.
Maybe<PageCheck> OpenAiProvider::check_page(const Picture& page, const PageCheckRequest& request, const CancelFlag& cancel) {
  auto jpeg = picture_for_service(page, 2000);
  if (!jpeg) return std::unexpected(jpeg.error());
  SortedJson body = chat_body(PAGE_CHECK_SYSTEM_PROMPT,
                              SortedJson::array({text_part(page_check_message(request)), picture_part(*jpeg)}), 16000);
  auto got = collect(body, cancel);
  if (!got) return std::unexpected(got.error());
  if (got->first.cancelled) return std::optional<PageCheck>();
  if (got->first.reason == "length") return std::unexpected(err("err.scan.check_long"));
  if (got->first.reason == "refusal" || got->first.reason == "content_filter") return std::unexpected(err("err.ai.refused"));
  return std::optional<PageCheck>(read_page_check_reply(got->second));
}

Maybe<ProofreadPiece> OpenAiProvider::proofread(std::string_view piece, std::string_view language, const CancelFlag& cancel) {
  auto got = collect(chat_body(PROOFREAD_SYSTEM_PROMPT, proofread_message(language, piece), 16000), cancel);
  if (!got) return std::unexpected(got.error());
  // A stop is tested first, as the text gathered by then may be only the start of the reply.
  if (got->first.cancelled) return std::optional<ProofreadPiece>();
  // A proofreading cut off at the output limit speaks of the note, not of a scanned page.
  if (got->first.reason == "length") return std::unexpected(err("err.ai.proofread_long"));
  if (got->first.reason == "refusal" || got->first.reason == "content_filter") return std::unexpected(err("err.ai.refused"));
  return std::optional<ProofreadPiece>(read_proofread_reply(got->second));
}

// Returns the reply almost as it came. Piece numbers are not checked here; the minutes driver does
// that in read_part_minutes, against the range in the same request.
Maybe<Minutes> OpenAiProvider::part_minutes(const PartMinutesRequest& request, const CancelFlag& cancel) {
  auto value = json_task("minutes", minutes::PART_MINUTES_SYSTEM_PROMPT, 16000,
                         minutes::part_prompt(request), minutes::minutes_schema(), cancel);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<Minutes>();
  return std::optional<Minutes>(minutes::minutes_of_reply(**value));
}

// Works like part_minutes, with the smaller schema. The driver calls it only for recordings of two
// or more parts.
Maybe<Minutes> OpenAiProvider::joined_minutes(const JoinedMinutesRequest& request, const CancelFlag& cancel) {
  auto value = json_task("joined_minutes", minutes::JOINED_MINUTES_SYSTEM_PROMPT, 16000,
                         minutes::joined_prompt(request), minutes::joined_minutes_schema(),
                         cancel);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<Minutes>();
  return std::optional<Minutes>(minutes::minutes_of_reply(**value));
}

}  // namespace zq::ai
