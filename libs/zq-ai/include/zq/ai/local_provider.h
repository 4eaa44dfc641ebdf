// The AI back end that does every task with the local language model: one prompt of one user
// turn per operation (per page strip for pictures), a limit of new tokens, and the reply read by
// the provider itself (answers through the citation filter, records cut out of the reply as JSON,
// corrections as "wrong => right" lines applied to the text by the provider).
// Invariants: the provider keeps nothing between calls (the model lives in the slot of
// local_engine.h); outside material is never read as control tokens; nothing is written to disk.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq/ai/prompts.h"
#include "zq/ai/provider.h"

namespace zq::ai {

extern const std::string_view LOCAL_GUARD_SENTENCE;

struct Correction {
  std::string wrong;
  std::string right;
  bool operator==(const Correction&) const = default;
};

std::string answer_language(std::string_view question, std::string_view fallback);
std::vector<Correction> read_corrections(std::string_view reply);
std::string replace_whole_word(std::string_view text, std::string_view wrong, std::string_view right);
// The cut rows of a page: 0, ..., height; strip i runs from cut i to cut i + 1.
std::vector<std::uint32_t> page_cuts(const Picture& picture);
std::vector<Picture> page_strips(const Picture& picture);
// The JSON value between the reply's first "{" and its last "}".
Result<SortedJson> json_in_reply(std::string_view reply);

class LocalProvider final : public AiProvider {
 public:
  LocalProvider(std::filesystem::path folder, std::shared_ptr<Ort::Env> environment)
      : folder_(std::move(folder)), environment_(std::move(environment)) {}

  ProviderLimits limits() const override { return LOCAL_LIMITS; }
  Result<AnswerEnd> ask(const AskRequest& request, const CancelFlag& cancel, const EventSink& sink) override;
  Result<AnswerEnd> help_answer(const AskRequest& request, const CancelFlag& cancel, const EventSink& sink);
  Result<FilingSuggestion> suggest_filing(const FilingRequest& request) override;
  Maybe<Review> weekly_review(const ReviewRequest& request, const CancelFlag& cancel) override;
  Maybe<WikiReply> draft_wiki(const WikiRequest& request, const CancelFlag& cancel) override;
  Maybe<std::string> read_page(const Picture& page, bool with_print, const CancelFlag& cancel) override;
  Maybe<PageCheck> check_page(const Picture& page, const PageCheckRequest& request, const CancelFlag& cancel) override;
  Maybe<ProofreadPiece> proofread(std::string_view piece, std::string_view language, const CancelFlag& cancel) override;
  Maybe<Minutes> part_minutes(const PartMinutesRequest& request, const CancelFlag& cancel) override;
  Maybe<Minutes> joined_minutes(const JoinedMinutesRequest& request, const CancelFlag& cancel) override;

  Maybe<SortedJson> run_json_task(std::string_view prompt, std::size_t new_tokens, const CancelFlag& cancel);
  // The reply of one text prompt, or nothing when cancelled; cut replies are kept.
  Maybe<std::string> reply_text(std::string_view prompt, std::size_t new_tokens, const CancelFlag& cancel);

 private:
  Result<AnswerEnd> answer(std::string_view instructions, const AskRequest& request, const CancelFlag& cancel,
                           const EventSink& sink);
  std::filesystem::path folder_;
  std::shared_ptr<Ort::Env> environment_;
};

// The maker that the back-end choice calls for the local model.
Result<std::unique_ptr<AiProvider>> make_local_provider(const std::filesystem::path& folder,
                                                        std::shared_ptr<Ort::Env> environment);

}  // namespace zq::ai
