// GIO backend of opening with the default program.
#include "zq/platform/open_uri.h"

#include <gio/gio.h>

namespace zq::platform {

std::expected<void, std::string> open_with_default(const std::string& uri_or_path) {
  std::string uri = uri_or_path;
  if (!uri.empty() && uri.front() == '/') {
    GFile* f = g_file_new_for_path(uri.c_str());
    char* u = g_file_get_uri(f);
    uri = u;
    g_free(u);
    g_object_unref(f);
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // Copied before g_error_free releases the message.
    std::string reason = err && err->message ? err->message : "no program opens it";
    if (err) g_error_free(err);
    return std::unexpected(reason);
  }
  return {};
}

}  // namespace zq::platform
