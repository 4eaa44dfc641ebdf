// The page bridge as both shells inject it: one embedded source, called with a configuration
// whose label is JSON text (quotes and line separators cannot end the string or the script).
#include <gtest/gtest.h>

#include "zq/platform/page_bridge.h"

namespace zq::platform {
namespace {

TEST(PageBridge, OneSourceCalledWithEachShellsTransport) {
  const std::string source(bridge_source());
  ASSERT_NE(source.find("window.__zarni"), std::string::npos);
  const std::string web = webview_bridge_script("ma\"in\xE2\x80\xA8", true);
  const std::string http = http_bridge_script();
  for (const auto& script : {web, http}) {
    EXPECT_TRUE(script.starts_with("(" + source + ")(")) << script.substr(0, 80);
    EXPECT_TRUE(script.ends_with(");\n"));
  }
  EXPECT_TRUE(web.ends_with(R"(({"report":true,"transport":"webview","window":"ma\"in\u2028"});)"
                            "\n"))
      << web.substr(web.size() - 80);
  EXPECT_TRUE(http.ends_with(R"(({"transport":"http"});)"
                             "\n"));
}

}  // namespace
}  // namespace zq::platform
