// The one-line alignment marker that the editor, the exports and the search chunker read alike.
#include <gtest/gtest.h>

#include "zq/vault/align.h"

namespace {

TEST(AlignMarker, Lines) {
  const struct {
    const char* line;
    std::optional<std::string> word;
  } cases[] = {
      {"<!-- align: center -->", "center"},
      {"<!--align:center-->", "center"},
      {"  <!--   align:   justify   -->  ", "justify"},
      {"\u00A0<!--\u2003align:\u3000right -->\t", "right"},  // Unicode white space counts
      {"<!-- align: left -->", "left"},
      {"<!-- Align: center -->", std::nullopt},
      {"<!-- align : center -->", std::nullopt},
      {"<!-- align: centre -->", std::nullopt},
      {"<!-- align: Left -->", std::nullopt},
      {"<!---->", std::nullopt},  // nothing between the markers
      {"<!-->", std::nullopt},    // the markers would share characters
      {"<!-- align: center --> more", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::parse_align_marker(c.line), c.word) << c.line;
}

}  // namespace
