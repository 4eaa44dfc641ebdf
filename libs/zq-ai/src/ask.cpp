// The question and help threads and their event payloads. A thread catches everything its back
// end throws, so that a failure ends in "failed" and the flag is forgotten, never a stopped program.
#include "zq/ai/ask.h"

#include <exception>

#include "zq/ai/text.h"
#include "zq/base/json.h"
#include "zq/i18n.h"

namespace zq::ai {

// Carries a question or a help request from its cleaned text to its closing event, on the calling
// thread. Both runs take the same path: with passages at hand, the back end is called through the
// exception guard while an activity counter is raised, and a sink turns its stream events into
// JSON payloads for the state's emit hook. Closing then forgets the request's flag before it sends
// "done" or "failed", so stream events precede the closing one.
Result<std::string> cut_question(std::string_view question) {
  std::string cut(first_chars(trim(question), QUESTION_CHARS));
  if (cut.empty()) return std::unexpected(err("err.ai.question_empty"));
  return cut;
}

std::string answer_language() { return zq::i18n::is_english() ? "English" : "Bengali"; }

// A source with title "Rent" and heading "May" is named "Rent > May"; without a heading the title
// stands alone.
NamedPassage question_passage(const Source& source) {
  std::string name = source.heading.empty() ? source.title : source.title + " > " + source.heading;
  return {std::move(name), source.text};
}

std::string ask_sources_event(std::uint64_t id, const std::vector<Source>& sources) {
  Json list = Json::array();
  for (const auto& s : sources)
    list.push_back(Json{{"path", s.path}, {"title", s.title}, {"heading", s.heading}, {"text", s.text}});
  return compact(Json{{"kind", "sources"}, {"id", id}, {"sources", list}});
}

namespace {

std::string stream_event(std::uint64_t id, const StreamEvent& event, bool with_cited) {
  if (const auto* t = std::get_if<TextEvent>(&event))
    return compact(Json{{"kind", "text"}, {"id", id}, {"block", t->block}, {"text", t->text}});
  const auto& c = std::get<CitationEvent>(event);
  Json j{{"kind", "citation"}, {"id", id}, {"block", c.block}, {"source", c.source}};
  // Help events leave this key out; the question events carry it.
  if (with_cited) j["cited"] = c.cited;
  return compact(j);
}

void send(AiState& state, std::string_view event, const std::string& payload) {
  // Calling an empty std::function throws, and the closing events are sent outside the guard, so
  // an unset hook is skipped here.
  if (state.emit) state.emit(event, payload);
}

// Runs the back end, turning anything it throws into an error: the local model's own failure
// for local work, the general one for a service's client.
template <class F>
Result<AnswerEnd> guarded(ActivityKind kind, F&& f) {
  // Only local work keeps the exception's text; for a service the reason is dropped and the
  // general error stands in.
  auto failure = [kind](std::string reason) {
    return kind == ActivityKind::Local ? err_reason("err.ai.local", std::move(reason)) : err("err.unknown");
  };
  try {
    // An error that the back end returns passes through unchanged; only exceptions are converted,
    // including one thrown by the sink during the call.
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(failure(e.what()));
  } catch (...) {
    return std::unexpected(failure("the answer stopped unexpectedly"));
  }
}

void finish(AiState& state, std::string_view event, std::uint64_t id, const SharedFlag& flag,
            const Result<std::optional<AnswerEnd>>& outcome) {
  // Forgotten before the closing event goes out, so a page that reuses the id on receiving it does
  // not meet the old flag.
  state.forget_request(id, flag);
  if (!outcome)
    send(state, event, failed_event(id, outcome.error()));
  else
    send(state, event, done_event(id, *outcome ? answer_end_text(**outcome) : std::string_view("nothing")));
}

}  // namespace

std::string ask_stream_event(std::uint64_t id, const StreamEvent& event) { return stream_event(id, event, true); }
std::string help_stream_event(std::uint64_t id, const StreamEvent& event) { return stream_event(id, event, false); }

std::string done_event(std::uint64_t id, std::string_view end) {
  return compact(Json{{"kind", "done"}, {"id", id}, {"end", std::string(end)}});
}

std::string failed_event(std::uint64_t id, const AppError& error) {
  return compact(Json{{"kind", "failed"}, {"id", id}, {"error", error_in_event(error)}});
}

void answer_question(AiState& state, std::uint64_t id, SharedFlag flag, std::string question,
                     std::vector<Source> sources, ProviderChoice choice) {
  // Starts as a success holding no answer end, which closes as "done" with "nothing" when there
  // are no sources; the back end is then never called.
  Result<std::optional<AnswerEnd>> outcome = std::optional<AnswerEnd>();
  if (!sources.empty()) {
    // Sent before the back end starts, so the list is out ahead of the first citation. The
    // passages are built in the same order, which keeps positions in both lists equal.
    send(state, "ask-event", ask_sources_event(id, sources));
    AskRequest request{std::move(question), {}, answer_language()};
    for (const auto& s : sources) request.passages.push_back(question_passage(s));
    EventSink sink = [&state, id](StreamEvent e) { send(state, "ask-event", ask_stream_event(id, e)); };
    ActivityGuard activity(state, choice.kind);
    auto end = guarded(choice.kind, [&] { return choice.provider->ask(request, *flag, sink); });
    // Lowers the counter before the closing event; the guard's destructor covers an earlier exit.
    activity.end();
    if (end)
      outcome = std::optional<AnswerEnd>(*end);
    else
      outcome = std::unexpected(end.error());
  }
  finish(state, "ask-event", id, flag, outcome);
}

void answer_help(AiState& state, std::uint64_t id, SharedFlag flag, std::string question,
                 std::vector<NamedPassage> passages, std::unique_ptr<AiProvider> provider, HelpAnswer help) {
  Result<std::optional<AnswerEnd>> outcome = std::optional<AnswerEnd>();
  if (!passages.empty()) {
    // Help counts as local work whatever provider is handed in.
    ActivityGuard activity(state, ActivityKind::Local);
    AskRequest request{std::move(question), std::move(passages), answer_language()};
    EventSink sink = [&state, id](StreamEvent e) { send(state, "help-event", help_stream_event(id, e)); };
    auto end = guarded(ActivityKind::Local, [&] { return help(*provider, request, *flag, sink); });
    activity.end();
    if (end)
      outcome = std::optional<AnswerEnd>(*end);
    else
      outcome = std::unexpected(end.error());
  }
  finish(state, "help-event", id, flag, outcome);
}

}  // namespace zq::ai
