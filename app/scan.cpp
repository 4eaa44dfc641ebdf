// Scanned pages commands (ScanState).
#include "scan.h"

#include "commands.h"

namespace zarni {

void register_scan(CommandTable& /*table*/) {}

}  // namespace zarni
