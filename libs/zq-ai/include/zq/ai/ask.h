// Questions answered from the notes and help answered from the manual: the cut of a question,
// the "ask-event" and "help-event" payloads, and the bodies of the question and help threads.
// Invariants: for one request id a thread sends "sources" at most once and first (questions
// only), then the text and citation events in the order the back end made them, then exactly one
// "done" or "failed"; the request's flag is forgotten before that last event; a request with no
// passage calls no back end and counts no activity.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/ai/provider.h"
#include "zq/ai/state.h"
#include "zq/base/error.h"

namespace zq::ai {

inline constexpr std::size_t QUESTION_CHARS = 2000;

// One passage as the page shows it among an answer's sources.
struct Source {
  std::string path;
  std::string title;
  std::string heading;
  std::string text;
};

// The question trimmed and cut to its first 2000 characters; "err.ai.question_empty" when blank.
Result<std::string> cut_question(std::string_view question);
// "English" when the interface is English at this moment, else "Bengali".
std::string answer_language();
// The name of a question's passage: the title, " > " and the heading path when there is one.
NamedPassage question_passage(const Source& source);

// Payloads, compact JSON with "kind" first.
std::string ask_sources_event(std::uint64_t id, const std::vector<Source>& sources);
std::string ask_stream_event(std::uint64_t id, const StreamEvent& event);
std::string help_stream_event(std::uint64_t id, const StreamEvent& event);
// "done" with the end's name ("complete", "truncated", "cancelled", "nothing") or "failed".
std::string done_event(std::uint64_t id, std::string_view end);
std::string failed_event(std::uint64_t id, const AppError& error);

// The help answer of the local model: the provider, the request, the flag and the sink.
using HelpAnswer = std::function<Result<AnswerEnd>(AiProvider&, const AskRequest&, const CancelFlag&, const EventSink&)>;

// The body of a question's thread. `flag` was registered under `id`; events go through
// `state.emit` as "ask-event".
void answer_question(AiState& state, std::uint64_t id, SharedFlag flag, std::string question,
                     std::vector<Source> sources, ProviderChoice choice);
// The body of a help thread: the manual passages in the page's order, always local work.
void answer_help(AiState& state, std::uint64_t id, SharedFlag flag, std::string question,
                 std::vector<NamedPassage> passages, std::unique_ptr<AiProvider> provider, HelpAnswer help);

}  // namespace zq::ai
