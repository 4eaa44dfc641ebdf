// The Claude Messages client and the operations of the Claude back end. Every call blocks the
// calling thread; each request makes its own HTTP client. The base address is the service's
// public endpoint; the test hook ZARNI_TEST_CLAUDE_BASE (read when set and not empty) moves it.
// Invariants: the key travels only in the "x-api-key" header; TLS peers are verified; every
// object written has its members in ascending order of their names, sent as compact JSON.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "zq/ai/prompts.h"
#include "zq/ai/provider.h"
#include "zq/platform/http_client.h"

namespace zq::ai {

inline constexpr std::string_view CLAUDE_PUBLIC_BASE = "https://api.anthropic.com";
// The public endpoint, or the test hook's address.
std::string claude_base();

struct StreamEnd {
  bool cancelled = false;
  std::string stop_reason;  // when not cancelled; empty when the service gave none
};

// Called for every content-block delta: the block index and the delta as JSON text, checked
// well formed ("null" when missing).
using DeltaHandler = std::function<void(std::size_t index, std::string_view delta)>;
// Called instead for a text delta read on the fast path (the text, not yet checked for being
// empty); absent, such deltas reach the DeltaHandler like every other.
using TextDeltaHandler = std::function<void(std::size_t index, std::string_view text)>;

// Reads an event line of the one shape in which the service writes its text deltas,
// {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"..."}}, without
// building a JSON value. False for anything else (escapes included), which the full reader takes.
bool read_text_delta_line(std::string_view data, std::size_t& index, std::string_view& text);

// Reads an event line of the one shape in which the service writes its citation deltas,
// {"type":"content_block_delta","index":N,"delta":{"type":"citations_delta","citation":{...}}},
// with only the citation left to check: its index and its delta, or false for anything else.
bool read_citation_delta_line(std::string_view data, std::size_t& index, std::string_view& delta);

AppError claude_error(long status, std::string_view type, std::string_view message);
// The text of the text blocks of a reply that was not streamed.
Result<std::string> read_whole_reply(zq::platform::HttpReply& reply);

class ClaudeProvider : public AiProvider {
 public:
  ClaudeProvider(std::string key, std::string model);

  std::string key;
  std::string model;
  std::string base;
  // Connect 20 s, head 300 s, body 600 s; tests shrink them.
  zq::platform::HttpOptions http_options;

  static SortedJson request_body(std::string_view model, std::string_view effort, unsigned max_tokens,
                                 std::string_view system, SortedJson content);
  static SortedJson text_block(std::string_view text);
  static SortedJson image_block(std::string_view jpeg_base64);
  static SortedJson document_block(const NamedPassage& passage);

  Result<zq::platform::HttpReply> send(const SortedJson& body, const CancelFlag* cancel = nullptr) const;
  Result<StreamEnd> stream(SortedJson body, const CancelFlag& cancel, const DeltaHandler& handler,
                           const TextDeltaHandler& on_text = {}) const;
  Maybe<SortedJson> structured(std::string_view effort, std::string_view system, std::string_view user_text,
                               SortedJson schema, const CancelFlag& cancel) const;

  ProviderLimits limits() const override { return ONLINE_LIMITS; }
  Result<AnswerEnd> ask(const AskRequest& request, const CancelFlag& cancel, const EventSink& sink) override;
  Result<FilingSuggestion> suggest_filing(const FilingRequest& request) override;
  Maybe<Review> weekly_review(const ReviewRequest& request, const CancelFlag& cancel) override;
  Maybe<WikiReply> draft_wiki(const WikiRequest& request, const CancelFlag& cancel) override;
  Maybe<std::string> read_page(const Picture& page, bool with_print, const CancelFlag& cancel) override;
  Maybe<PageCheck> check_page(const Picture& page, const PageCheckRequest& request, const CancelFlag& cancel) override;
  Maybe<ProofreadPiece> proofread(std::string_view piece, std::string_view language, const CancelFlag& cancel) override;
  Maybe<Minutes> part_minutes(const PartMinutesRequest& request, const CancelFlag& cancel) override;
  Maybe<Minutes> joined_minutes(const JoinedMinutesRequest& request, const CancelFlag& cancel) override;

 private:
  // A streamed free-text request whose text deltas are collected.
  Result<std::pair<StreamEnd, std::string>> collect(std::string_view effort, std::string_view system,
                                                    SortedJson content, const CancelFlag& cancel) const;
};

}  // namespace zq::ai
