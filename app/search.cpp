// Search commands and the open index job (SearchState).
#include "search.h"

#include "commands.h"

namespace zarni {

void register_search(CommandTable& /*table*/) {}

void open_index_job(App& /*app*/, const std::filesystem::path& /*vault*/) {}

void close_index_job(App& /*app*/) {}

void wake_index_job(App& /*app*/) {}

void settle_index(App& /*app*/) {}

}  // namespace zarni
