// The application's own commands: language, tour, version and the maker's site.
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;


void register_application(CommandTable& table);

}  // namespace zarni
