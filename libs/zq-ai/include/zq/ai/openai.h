// The OpenAI chat-completions client and the operations of the OpenAI back end. Every call
// blocks the calling thread; each request makes its own HTTP client. The base address is the
// service's public endpoint with "/v1"; the test hook ZARNI_TEST_OPENAI_BASE (read when set and
// not empty) moves it. The key travels only in the authorization header; TLS peers are verified.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "zq/ai/prompts.h"
#include "zq/ai/provider.h"
#include "zq/platform/http_client.h"

namespace zq::ai {

inline constexpr std::string_view OPENAI_PUBLIC_BASE = "https://api.openai.com/v1";
std::string openai_base();

// How a streamed reply ended: cancelled, or the finish reason ("refusal" when the model refused).
struct Finish {
  bool cancelled = false;
  std::string reason;
};

AppError openai_error(long status, std::string_view code, std::string_view message);

// Reads a chunk of the usual shape, flat members (no "error", no nesting) and then
// "choices":[{"index":0,"delta":{"content":"..."}(,"logprobs":null)?,"finish_reason":null}]}, without
// building a JSON value: its one effect is the content. False for anything else (escapes
// included), which the full reader takes.
bool read_content_chunk(std::string_view data, std::string_view& content);

class OpenAiProvider : public AiProvider {
 public:
  OpenAiProvider(std::string key, std::string model);

  std::string base;
  std::string key;
  std::string model;
  zq::platform::HttpOptions http_options;  // connect 20 s, head 300 s, body 600 s

  SortedJson chat_body(std::string_view system, SortedJson user_content, unsigned max_tokens) const;
  Result<Finish> send(const SortedJson& body, const CancelFlag& cancel,
                      const std::function<void(std::string_view)>& sink) const;
  Maybe<SortedJson> json_task(std::string_view task, std::string_view system, unsigned max_tokens,
                              std::string_view user_message, SortedJson schema, const CancelFlag& cancel) const;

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
  Result<std::pair<Finish, std::string>> collect(const SortedJson& body, const CancelFlag& cancel) const;
};

}  // namespace zq::ai
