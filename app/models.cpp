// Model catalogue, downloads and deletion commands (ModelsState).
#include "models.h"

#include "commands.h"

namespace zarni {

void register_models(CommandTable& /*table*/) {}

}  // namespace zarni
