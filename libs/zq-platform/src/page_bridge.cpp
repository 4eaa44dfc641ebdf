#include "zq/platform/page_bridge.h"

#include <nlohmann/json.hpp>

namespace zq::platform {

namespace {

std::string call_with(const nlohmann::json& config) {
  // U+2028 and U+2029 are fine in JSON but end a line in older JavaScript: dump them escaped.
  std::string text = config.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "(" + std::string(bridge_source()) + ")(" + text + ");\n";
}

}  // namespace

std::string webview_bridge_script(std::string_view label, bool report_events) {
  return call_with({{"transport", "webview"}, {"window", std::string(label)}, {"report", report_events}});
}

std::string http_bridge_script() { return call_with({{"transport", "http"}}); }

}  // namespace zq::platform
