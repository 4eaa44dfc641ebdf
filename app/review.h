// Weekly review and wiki page commands.
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;


void register_review(CommandTable& table);

}  // namespace zarni
