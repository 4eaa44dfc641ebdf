// Dictation commands and speech settings (DictationState).
#include "dictation.h"

#include "commands.h"

namespace zarni {

void register_dictation(CommandTable& /*table*/) {}

}  // namespace zarni
