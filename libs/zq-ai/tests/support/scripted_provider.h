// A back end for the task drivers' tests: each operation runs the script the test gives it, and
// every request it receives is kept for the test to look at. An operation without a script fails
// with "err.ai.request", so a test sees at once when a driver calls what it should not.
#pragma once
#include <functional>
#include <mutex>
#include <vector>

#include "zq/ai/provider.h"

namespace zq::ai::testing {

class ScriptedProvider : public AiProvider {
 public:
  ProviderLimits limit_values = LOCAL_LIMITS;
  std::function<Result<AnswerEnd>(const AskRequest&, const CancelFlag&, const EventSink&)> on_ask;
  std::function<Result<FilingSuggestion>(const FilingRequest&)> on_filing;
  std::function<Maybe<Review>(const ReviewRequest&, const CancelFlag&)> on_review;
  std::function<Maybe<WikiReply>(const WikiRequest&, const CancelFlag&)> on_wiki;
  std::function<Maybe<ProofreadPiece>(std::string_view, std::string_view, const CancelFlag&)> on_proofread;
  std::function<Maybe<Minutes>(const PartMinutesRequest&, const CancelFlag&)> on_part;
  std::function<Maybe<Minutes>(const JoinedMinutesRequest&, const CancelFlag&)> on_joined;

  std::vector<AskRequest> asked;
  std::vector<PartMinutesRequest> parts;
  std::vector<JoinedMinutesRequest> joins;

  ProviderLimits limits() const override { return limit_values; }
  Result<AnswerEnd> ask(const AskRequest& r, const CancelFlag& c, const EventSink& s) override {
    asked.push_back(r);
    if (!on_ask) return missing();
    return on_ask(r, c, s);
  }
  Result<FilingSuggestion> suggest_filing(const FilingRequest& r) override {
    if (!on_filing) return missing();
    return on_filing(r);
  }
  Maybe<Review> weekly_review(const ReviewRequest& r, const CancelFlag& c) override {
    if (!on_review) return missing();
    return on_review(r, c);
  }
  Maybe<WikiReply> draft_wiki(const WikiRequest& r, const CancelFlag& c) override {
    if (!on_wiki) return missing();
    return on_wiki(r, c);
  }
  Maybe<std::string> read_page(const Picture&, bool, const CancelFlag&) override { return missing(); }
  Maybe<PageCheck> check_page(const Picture&, const PageCheckRequest&, const CancelFlag&) override { return missing(); }
  Maybe<ProofreadPiece> proofread(std::string_view piece, std::string_view language, const CancelFlag& c) override {
    if (!on_proofread) return missing();
    return on_proofread(piece, language, c);
  }
  Maybe<Minutes> part_minutes(const PartMinutesRequest& r, const CancelFlag& c) override {
    parts.push_back(r);
    if (!on_part) return missing();
    return on_part(r, c);
  }
  Maybe<Minutes> joined_minutes(const JoinedMinutesRequest& r, const CancelFlag& c) override {
    joins.push_back(r);
    if (!on_joined) return missing();
    return on_joined(r, c);
  }

 private:
  static std::unexpected<AppError> missing() { return std::unexpected(err_reason("err.ai.request", "not scripted")); }
};

}  // namespace zq::ai::testing
