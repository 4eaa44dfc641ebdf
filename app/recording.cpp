// Recording commands (RecordingState).
#include "recording.h"

#include "commands.h"

namespace zarni {

void register_recording(CommandTable& /*table*/) {}

}  // namespace zarni
