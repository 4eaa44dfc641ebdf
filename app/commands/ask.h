// The AI commands that answer or suggest: `ask` (questions from the notes), `ask_help` (help from
// the manual, always on the local model), `proofread_note`, `suggest_filing` and `apply_filing`.
// Every task chooses its back end first, registers its request id when it can be stopped, counts
// its activity for the span of the back-end call, and forgets the id before it answers.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "zq/ai/provider.h"
#include "zq/ai/records.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zarni {

class CommandTable;

// Runs `work` (which gives a Result) on the runtime's pool for blocking work and waits for it; a
// task that does not come back with a result answers "err.ai.network" with the failure's text.
template <class F>
auto blocking_work(App& app, F work) -> decltype(work()) {
  try {
    return app.runtime.blocking(std::move(work));
  } catch (const std::exception& e) {
    return std::unexpected(zq::err_reason("err.ai.network", e.what()));
  } catch (...) {
    return std::unexpected(zq::err_reason("err.ai.network", "the background task stopped"));
  }
}

// How a task gets its back end: `choose_provider` from the settings, or a test's own.
using ProviderChooser = std::function<zq::Result<zq::ai::ProviderChoice>()>;
ProviderChooser settings_chooser(App& app);

zq::Status ask(App& app, std::uint64_t id, const std::string& question);
zq::Status ask(App& app, std::uint64_t id, const std::string& question, const ProviderChooser& choose);
zq::Status ask_help(App& app, std::uint64_t id, const std::string& question,
                    const std::vector<zq::ai::ManualPassage>& passages);
zq::Result<zq::Json> proofread_note(App& app, std::uint64_t id, const std::vector<std::string>& blocks,
                                    const ProviderChooser& choose);
zq::Result<zq::Json> suggest_filing(App& app, const std::string& path, const ProviderChooser& choose);
zq::Result<zq::Json> apply_filing(App& app, const std::string& path, const std::string& title,
                                  const std::string& folder, const std::vector<std::string>& tags);

void register_ask(CommandTable& table);

}  // namespace zarni
