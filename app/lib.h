// Start-up steps shared by the application and the headless host.
#pragma once
#include "app.h"

namespace zarni {

// Loads the settings, sets the interface language and opens the saved vault if its folder exists.
void setup_state(App& app);

}  // namespace zarni
