// Scanned pages commands (ScanState).
#pragma once
#include <mutex>

namespace zarni {

class CommandTable;
class App;

struct ScanState {
  std::mutex lock;
};

void register_scan(CommandTable& table);

}  // namespace zarni
