// Bindings of the recording commands (live).
#include "commands/recording.h"

#include "commands.h"

namespace zarni {

void register_recording_live(CommandTable&) {}

}  // namespace zarni
