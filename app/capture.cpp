// Quick capture, the web clipper and the capture window commands (CaptureState).
#include "capture.h"

#include "commands.h"

namespace zarni {

void register_capture(CommandTable& /*table*/) {}

void register_capture_shortcut(App& /*app*/) {}

}  // namespace zarni
