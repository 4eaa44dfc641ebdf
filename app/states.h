// The state objects of the areas whose commands have not landed: each holds only its lock, so
// the application context keeps its nine objects and their lock order from the start.
#pragma once
#include <mutex>

namespace zarni {

struct RecordingState {
  std::mutex lock;
};

}  // namespace zarni
