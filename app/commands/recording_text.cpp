// Bindings of the recording commands (text).
#include "commands/recording.h"

#include "commands.h"

namespace zarni {

void register_recording_text(CommandTable&) {}

}  // namespace zarni
