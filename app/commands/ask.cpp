// Bindings of the question, help, proofreading and filing commands. A question or help thread
// that cannot be started forgets its request's flag and answers an error, so no flag outlives
// its request.
#include "commands/ask.h"

#include <system_error>
#include <thread>

#include "commands.h"
#include "commands/ai.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "zq/ai/ask.h"
#include "zq/ai/text.h"
#include "zq/vault/review.h"

namespace zarni {

namespace ai = zq::ai;
using zq::models::ModelKind;

namespace {

// Runs the AI commands in two ways. Questions and help go to a detached thread, and the command
// answers as soon as it has started; proofreading and filing suggestions wait in blocking_work and
// answer with the result as JSON. Both ways choose the provider before a request is registered or
// activity is counted, so a failed choice leaves nothing to undo. Ids and flags are kept in
// app.ai(), and a flag must be registered before the work that reads it begins. Applying a filing
// needs the vault alone.
template <class F>
zq::Status start_thread(App& app, std::uint64_t id, const ai::SharedFlag& flag, F body) {
  try {
    // Nothing joins the thread after detach, so the body must own its question, passages and
    // provider; the caller's locals may be gone when it runs.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // The body will not run, so the caller's registration is undone here. Callers return this
    // status as it is and do no clean-up of their own.
    app.ai().forget_request(id, flag);
    return std::unexpected(zq::err_reason("err.ai.thread", e.what()));
  }
  return {};
}

// The local model's help answer: the first four manual passages.
ai::HelpAnswer local_help_answer() {
  return [](ai::AiProvider& provider, const ai::AskRequest& request, const ai::CancelFlag& cancel,
            const ai::EventSink& sink) {
    // The request is const, so a copy is cut. Of 7 passages the first 4 go on; with 3 the size
    // check keeps resize from adding empty ones.
    ai::AskRequest cut = request;
    if (cut.passages.size() > 4) cut.passages.resize(4);
    return provider.ask(cut, cancel, sink);
  };
}

// A finished result has one entry in blocks for each input block, in the same order: "a", a blank
// and "b" give three entries after two back-end calls.
struct Proofread {
  std::vector<std::string> blocks;
  std::string summary;
};

// Each block that holds text goes to the back end as one piece; blank blocks stay as they are.
// The summary is the one a single piece gave, or none when several did.
ai::Maybe<Proofread> proofread_each_block(ai::AiProvider& provider, const std::vector<std::string>& blocks,
                                          std::string_view language, const ai::CancelFlag& cancel) {
  Proofread out;
  std::vector<std::string> summaries;
  for (const auto& block : blocks) {
    if (ai::trim(block).empty()) {
      out.blocks.push_back(block);
      continue;
    }
    auto piece = provider.proofread(block, language, cancel);
    if (!piece) return std::unexpected(piece.error());
    // A piece without a value ends the run without a value too. Blocks corrected so far are
    // dropped, so the caller gets a full set or none.
    if (!*piece) return std::optional<Proofread>();
    out.blocks.push_back((*piece)->text);
    // Blank summaries are not counted, so of two pieces with one real summary that one is still
    // passed on.
    if (!ai::trim((*piece)->summary).empty()) summaries.push_back((*piece)->summary);
  }
  if (summaries.size() == 1) out.summary = summaries.front();
  return std::optional<Proofread>(std::move(out));
}

}  // namespace

ProviderChooser settings_chooser(App& app) {
  return [&app]() { return choose_provider(app); };
}

zq::Status ask(App& app, std::uint64_t id, const std::string& question) {
  return ask(app, id, question, settings_chooser(app));
}

// Cutting the question, choosing the back end and searching come before the registration, so an
// error in them leaves no flag behind. The choice precedes the search because the provider's limit
// sets how many passages are fetched.
zq::Status ask(App& app, std::uint64_t id, const std::string& question, const ProviderChooser& choose) {
  ZQ_TRY(std::string cut, ai::cut_question(question));
  ZQ_TRY(ai::ProviderChoice choice, choose());
  std::size_t count = choice.provider->limits().answer_passages;
  ZQ_TRY(auto passages, search_passages(app, cut, count));
  std::vector<ai::Source> sources;
  for (auto& p : passages) sources.push_back({std::move(p.path), std::move(p.title), std::move(p.heading), std::move(p.text)});
  // Registered before the thread starts, so the flag is in place when the work begins and
  // start_thread has an entry to forget if it fails.
  ai::SharedFlag flag = app.ai().register_request(id);
  AiState& state = app.ai();
  return start_thread(app, id, flag,
                      [&state, id, flag, cut = std::move(cut), sources = std::move(sources),
                       choice = std::move(choice)]() mutable {
                        ai::answer_question(state, id, flag, std::move(cut), std::move(sources), std::move(choice));
                      });
}

zq::Status ask_help(App& app, std::uint64_t id, const std::string& question,
                    const std::vector<ai::ManualPassage>& passages) {
  ZQ_TRY(std::string cut, ai::cut_question(question));
  // The local path of the choice whatever back end the settings name: the switch, the model's
  // folder and files, the runtime, the local provider.
  ai::ProviderSources sources;
  sources.settings = load_settings(app);
  // The override is made on this copy and is not saved, so the back end named in the settings
  // stays in force for the other tasks.
  sources.settings.ai_provider = "local";
  sources.local_folder = [&app]() { return model_directory(app, ModelKind::Ai); };
  sources.local_files = app.models().catalogue->files(ModelKind::Ai);
  ZQ_TRY(ai::ProviderChoice choice, ai::choose_provider(sources));
  std::vector<ai::NamedPassage> named;
  for (const auto& p : passages) named.push_back({p.title, p.text});
  ai::SharedFlag flag = app.ai().register_request(id);
  AiState& state = app.ai();
  return start_thread(app, id, flag,
                      [&state, id, flag, cut = std::move(cut), named = std::move(named),
                       provider = std::move(choice.provider)]() mutable {
                        ai::answer_help(state, id, flag, std::move(cut), std::move(named), std::move(provider),
                                        local_help_answer());
                      });
}

zq::Result<zq::Json> proofread_note(App& app, std::uint64_t id, const std::vector<std::string>& blocks,
                                    const ProviderChooser& choose) {
  ZQ_TRY(ai::ProviderChoice choice, choose());
  ai::SharedFlag flag = app.ai().register_request(id);
  ai::ActivityGuard activity(app.ai(), choice.kind);
  std::string language = ai::answer_language();
  ai::AiProvider& provider = *choice.provider;
  // The lambda may refer to locals because blocking_work waits for it. Exceptions come back as
  // errors, so the two clean-up calls below run in that case too.
  auto result = blocking_work(app, [&]() { return proofread_each_block(provider, blocks, language, *flag); });
  activity.end();
  app.ai().forget_request(id, flag);
  if (!result) return std::unexpected(result.error());
  // No error, but no proofread text either: the answer is null, not an object with empty blocks.
  if (!*result) return zq::Json();
  zq::Json answer_blocks = zq::Json::array();
  for (const auto& b : (*result)->blocks) answer_blocks.push_back(b);
  return zq::Json{{"blocks", answer_blocks}, {"summary", (*result)->summary}};
}

// Takes no request id, so it registers no flag to stop it by. The note is read and checked for
// text before folders and tags are gathered, so an empty note ends without a back-end call.
zq::Result<zq::Json> suggest_filing(App& app, const std::string& path, const ProviderChooser& choose) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(ai::ProviderChoice choice, choose());
  ZQ_TRY(zq::Note note, vault.read_note(path));
  if (ai::trim(note.body).empty()) return std::unexpected(zq::err("err.ai.note_empty"));
  ZQ_TRY(auto tree, vault.tree());
  ai::FilingRequest request;
  request.title = note.title;
  request.body = note.body;
  for (auto& h : zq::folder_hints(tree)) request.folders.push_back({std::move(h.path), std::move(h.description)});
  request.tags = known_tags(app);
  // Keeps the first 60 in the order known_tags gave. The check matters, since resize would fill a
  // shorter list up with empty tags.
  if (request.tags.size() > 60) request.tags.resize(60);
  ai::ActivityGuard activity(app.ai(), choice.kind);
  ai::AiProvider& provider = *choice.provider;
  auto suggestion = blocking_work(app, [&]() {
    request.language = ai::answer_language();
    return provider.suggest_filing(request);
  });
  activity.end();
  if (!suggestion) return std::unexpected(suggestion.error());
  return zq::Json{{"folder", suggestion->folder},
                  {"title", suggestion->title},
                  {"tags", suggestion->tags},
                  {"reason", suggestion->reason}};
}

zq::Result<zq::Json> apply_filing(App& app, const std::string& path, const std::string& title,
                                  const std::string& folder, const std::vector<std::string>& tags) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(zq::Note note, vault.apply_filing(path, title, folder, tags));
  return zq::Json(note);
}

// Each binding reads its arguments first and asks c.bad() once after the last, so no operation
// starts on arguments that failed to read.
void register_ask(CommandTable& table) {
  table.add("apply_filing", [](Call& c) -> Answer {
    auto path = c.text("path");
    auto title = c.text("title");
    auto folder = c.text("folder");
    auto tags = c.text_list("tags");
    if (c.bad()) return Json();
    return apply_filing(c.app, path, title, folder, tags);
  });
  table.add("suggest_filing", [](Call& c) -> Answer {
    auto path = c.text("path");
    if (c.bad()) return Json();
    return suggest_filing(c.app, path, settings_chooser(c.app));
  });
  table.add("ask_help", [](Call& c) -> Answer {
    auto id = c.u64("id");
    auto question = c.text("question");
    auto passages = c.record<std::vector<ai::ManualPassage>>("passages", ai::read_manual_passages);
    if (c.bad()) return Json();
    auto started = ask_help(c.app, id, question, passages);
    if (!started) return std::unexpected(started.error());
    return Json();
  });
  table.add("ask", [](Call& c) -> Answer {
    auto id = c.u64("id");
    auto question = c.text("question");
    if (c.bad()) return Json();
    // The overload without a chooser takes the back end from the settings. A null answer means
    // that the thread has started, not that the question is answered.
    auto started = ask(c.app, id, question);
    if (!started) return std::unexpected(started.error());
    return Json();
  });
  table.add("proofread_note", [](Call& c) -> Answer {
    auto id = c.u64("id");
    auto blocks = c.text_list("blocks");
    if (c.bad()) return Json();
    return proofread_note(c.app, id, blocks, settings_chooser(c.app));
  });
}

}  // namespace zarni
