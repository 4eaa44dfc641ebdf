// Start-up shared by the windowed application and the headless host.
#include "lib.h"

#include "notes.h"
#include "settings.h"
#include "zq/i18n.h"

namespace zarni {

void setup_state(App& app) {
  Settings s = load_settings(app);
  zq::i18n::set_language(s.locale == "en");
  load_vault_at_start(app);
}

}  // namespace zarni
