// Folder information and moving the vault and the models folder.
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;


void register_folders(CommandTable& table);

}  // namespace zarni
