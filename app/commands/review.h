// The review panel's commands: `weekly_review`, `keep_review`, `review_overview` and `add_link`,
// and the wiki commands `draft_wiki` and `save_wiki`. The week, the links and the pages are read
// and written through the vault (zq/vault/review.h); the back end is chosen for each request.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app.h"
#include "commands/ask.h"
#include "zq/ai/provider.h"
#include "zq/ai/records.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zarni {

class CommandTable;

zq::Result<zq::Json> weekly_review(App& app, std::uint64_t id, const ProviderChooser& choose);
// The Markdown body of a kept review in the current interface language.
std::string review_body(const zq::ai::Review& review, const std::vector<zq::ai::NoteRef>& notes);
zq::Result<zq::Json> keep_review(App& app, const zq::ai::Review& review, const std::vector<zq::ai::NoteRef>& notes);
zq::Result<zq::Json> review_overview(App& app);
zq::Result<zq::Json> add_link(App& app, const std::string& from, const std::string& to);
zq::Result<zq::Json> draft_wiki(App& app, std::uint64_t id, const std::string& topic, const ProviderChooser& choose);
zq::Result<zq::Json> save_wiki(App& app, const std::string& title, const std::string& body);

void register_review(CommandTable& table);

}  // namespace zarni
