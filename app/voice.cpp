// Reading aloud and saving notes as MP3 (SavingState).
#include "voice.h"

#include "commands.h"

namespace zarni {

void register_voice(CommandTable& /*table*/) {}

}  // namespace zarni
