// The application's own commands. `set_locale` switches the language first, then saves it, then
// refreshes the native texts, then tells every window; a failed step answers its error and the
// steps before it stay done (the language stays switched for this run).
#include "commands/application.h"

#include "commands.h"
#include "lib.h"
#include "commands/settings.h"
#include "zq/i18n.h"

#ifndef ZARNI_MAKER_SITE
#define ZARNI_MAKER_SITE "https://zarni.app/"
#endif

namespace zarni {

const char* maker_site() { return ZARNI_MAKER_SITE; }

void register_application(CommandTable& table) {
  table.add("get_locale", [](Call&) -> Answer { return Json(zq::i18n::is_english() ? "en" : "bn"); });

  table.add("set_locale", [](Call& c) -> Answer {
    std::string locale = c.text("locale");
    if (c.bad()) return Json();
    if (locale != "bn" && locale != "en") return std::unexpected(zq::err("err.locale.unsupported", "locale", locale));
    const bool english = locale == "en";
    zq::i18n::set_language(english);
    if (auto r = save_locale(c.app, english); !r) return std::unexpected(zq::err_reason("err.settings.save", r.error()));
    if (auto r = refresh_native_texts(c.app); !r)
      return std::unexpected(zq::err_reason("err.native.refresh", r.error()));
    c.app.emit("locale-changed", zq::quote(locale));
    return Json();
  });

  table.add("tour_seen", [](Call& c) -> Answer { return Json(load_settings(c.app).tour_seen); });

  table.add("finish_tour", [](Call& c) -> Answer {
    if (auto r = save_tour_seen(c.app); !r) return std::unexpected(zq::err_reason("err.settings.save", r.error()));
    return Json();
  });

  table.add("app_version", [](Call&) -> Answer { return Json(ZARNI_VERSION); });

  table.add("open_maker_site", [](Call& c) -> Answer {
    if (auto r = c.app.shell.open_uri(maker_site()); !r)
      return std::unexpected(zq::err_reason("err.site.open", r.error()));
    return Json();
  });
}

}  // namespace zarni
