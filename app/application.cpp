// The application's own commands: language, tour, version and the maker's site.
#include "application.h"

#include "commands.h"

namespace zarni {

void register_application(CommandTable& /*table*/) {}

}  // namespace zarni
