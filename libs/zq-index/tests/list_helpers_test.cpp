// The small list helpers of the core library, as tables of cases.
#include <gtest/gtest.h>

#include "zq/index/list_helpers.h"

namespace {

TEST(ListHelpers, HexAndFontKeyBytes) {
  const std::uint8_t b[] = {0x0F, 0xA0};
  EXPECT_EQ(zq::hex_string(std::span<const std::uint8_t>()), "");
  EXPECT_EQ(zq::hex_string(b), "0fa0");
  EXPECT_EQ(zq::hex_string_upper(b), "0FA0");
  // The key text is read back to front: its last hex pair, FF, becomes byte 0 and its first, 00,
  // becomes byte 15.
  const std::array<std::uint8_t, 16> want = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                                             0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  EXPECT_EQ(zq::map_bytes("00112233445566778899AABBCCDDEEFF"), want);
  EXPECT_EQ(zq::map_bytes("00112233445566778899aabbccddeeff"), want);
  // A pair that is not hex gives 0 here, and being the first pair it lands at index 15.
  EXPECT_EQ(zq::map_bytes("zz112233445566778899aabbccddeeff")[15], 0);
}

TEST(ListHelpers, TextsAndLists) {
  EXPECT_EQ(zq::split_tags(" a, b ,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(zq::split_tags(",").empty());
  // Empty paths, a trailing slash and a final ".." give no name, so those entries drop out and the
  // rest keep their order.
  EXPECT_EQ(zq::file_names({"a/b/c.md", "", "x/..", "d.md", "e/"}), (std::vector<std::string>{"c.md", "d.md"}));
  EXPECT_EQ(zq::nonempty_texts({"a", "", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(zq::trimmed_nonblank_lines("a\r\n\r\n  b  \n"), (std::vector<std::string_view>{"a", "b"}));
  std::map<std::string, std::uint64_t> counts{{"b", 1}, {"a", 2}};
  EXPECT_EQ(zq::tag_count_list(counts), (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 2}, {"b", 1}}));
}

TEST(ListHelpers, ReviewItemsStandAlone) {
  // Nothing links to w.md or i.md either, so it is their folders that keep them out of the result.
  std::vector<zq::NoteRef> notes = {{"05-wiki/sub/w.md", "w"},   {"Root.md", "Root"}, {"02-notes/Self.md", "Self"},
                                    {"02-notes/Linked.md", "Linked"}, {"00-inbox/i.md", "i"}};
  // A note's link to itself does not count, so Self.md stays listed; LINKED matches Linked.md
  // without regard to case and removes it.
  std::vector<zq::LinkRef> links = {{"02-notes/Self.md", "self"}, {"Root.md", "LINKED"}};
  EXPECT_EQ(zq::collect_review_items(notes, links),
            (std::vector<zq::NoteRef>{{"Root.md", "Root"}, {"02-notes/Self.md", "Self"}}));
}

}  // namespace
