// The page bridge script, one source (bridge/bridge.js) embedded at build time and injected by
// both the web view and `zarni-host serve`: it defines window.__zarni and window.__event.
#pragma once
#include <string>
#include <string_view>

namespace zq::platform {

// The bridge as a function expression that takes its transport configuration.
std::string_view bridge_source();

// The script for the web view's window `label`; `report_events` also hands every event to the
// shell's "zarni_page_event" message handler.
std::string webview_bridge_script(std::string_view label, bool report_events);

// The script for the page served over loopback HTTP (window from the page's own address).
std::string http_bridge_script();

}  // namespace zq::platform
