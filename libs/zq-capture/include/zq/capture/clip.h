// The web clipper's page work: fetching a captured address (http and https only, bounded in
// time, redirects and size), decoding it from its declared character set, finding the readable
// article and writing it as Markdown. Nothing here touches the vault; failures are plain texts
// that the clip event carries as its reason.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zq/vault/inbox.h"  // ClipPage

namespace zq::capture {

inline constexpr std::string_view CLIP_USER_AGENT = "Mozilla/5.0 (compatible; Zarni web clipper)";
inline constexpr std::size_t CLIP_BODY_LIMIT = 5'242'880;
inline constexpr long CLIP_MAX_REDIRECTS = 5;
inline constexpr long CLIP_TIMEOUT_SECONDS = 20;
// A page's conversion (parsing, the readable article, Markdown) is bounded: elements nested deeper
// than this fail the clip, and so does a conversion that takes longer than the time limit. Real
// pages nest a few dozen levels; a parser's cost per element grows with the depth.
inline constexpr std::size_t CLIP_MAX_DEPTH = 10'000;
inline constexpr long CLIP_CONVERT_SECONDS = 10;

struct ClipLimits {
  std::size_t max_depth = CLIP_MAX_DEPTH;
  std::chrono::milliseconds time_limit{std::chrono::seconds(CLIP_CONVERT_SECONDS)};
};

// Test hook: "address:port" of a loopback server that the clipper treats as an outside address,
// so a test can play a page out there that redirects into the local machine.
inline constexpr const char* CLIP_TEST_OUTSIDE_VARIABLE = "ZARNI_TEST_CLIP_OUTSIDE";


// The page's text as UTF-8. Refuses anything but http(s), redirects to another scheme and
// https → http downgrades; the content type is checked before the body is read.
std::expected<std::string, std::string> fetch_page(std::string_view address);

// The character set a response declares: the content type's parameter, else a byte-order mark,
// else a <meta charset> or http-equiv declaration near the start; empty when none.
std::string declared_charset(std::string_view content_type, std::string_view body);
// The body decoded to UTF-8 from that character set (UTF-8 when empty or unknown). Bytes that
// cannot be decoded become U+FFFD; decoding never fails.
std::string decode_to_utf8(std::string_view body, std::string_view charset);

// The readable article of the page as Markdown, with the page's title (white space tidied, cut to
// the length the vault allows a title). Fails past the limits, with the limit in the text.
std::expected<ClipPage, std::string> page_to_markdown(std::string_view html, std::string_view address);
std::expected<ClipPage, std::string> page_to_markdown(std::string_view html, std::string_view address,
                                                      const ClipLimits& limits);

std::expected<ClipPage, std::string> clip_page(std::string_view address);

// A link target written in a page resolved against the page's address; empty when it names
// nothing a note can link to (javascript:, data:, an empty target).
std::string resolve_link(std::string_view base, std::string_view href);

}  // namespace zq::capture
