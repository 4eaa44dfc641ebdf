// AI commands: questions, help, filing, proofreading, keys and options (AiState).
#include "ai.h"

#include "commands.h"

namespace zarni {

void register_ai(CommandTable& /*table*/) {}

}  // namespace zarni
