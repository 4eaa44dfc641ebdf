// Lookup of the embedded page files. The resource is registered by hand on first use so that
// linking the platform library from a static archive cannot drop it.
#include "zq/platform/page_assets.h"

#include <gio/gio.h>

#include <string>

#include <mutex>

extern "C" GResource* zarni_page_get_resource(void);
extern "C" void zarni_page_register_resource(void);

namespace zq::platform {
namespace {

constexpr const char* PREFIX = "/app/zarni/page";

}  // namespace

GBytes* page_asset(std::string_view path) {
  if (path.empty() || path.front() != '/') return nullptr;
  static std::once_flag registered;
  std::call_once(registered, [] { zarni_page_register_resource(); });
  const std::string full = PREFIX + std::string(path);
  return g_resource_lookup_data(zarni_page_get_resource(), full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

bool page_is_stand_in() {
  GBytes* b = page_asset("/zarni-stand-in.txt");
  if (!b) return false;
  g_bytes_unref(b);
  return true;
}

}  // namespace zq::platform
