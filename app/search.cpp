// Search commands and the open index job (SearchState).
#include "search.h"

#include "commands.h"

namespace zarni {

void register_search(CommandTable& /*table*/) {}

void settle_index(App& /*app*/) {}

}  // namespace zarni
