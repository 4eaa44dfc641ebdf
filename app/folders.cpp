// Folder information and moving the vault and the models folder.
#include "folders.h"

#include "commands.h"

namespace zarni {

void register_folders(CommandTable& /*table*/) {}

}  // namespace zarni
