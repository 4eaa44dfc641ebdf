// The application's own commands: the interface language (read and switch), the first-run tour
// flag, the program's version and opening the maker's site. All six are synchronous.
#pragma once

namespace zarni {

class CommandTable;

// The address `open_maker_site` opens: a setting of the build (ZARNI_MAKER_SITE).
const char* maker_site();

void register_application(CommandTable& table);

}  // namespace zarni
