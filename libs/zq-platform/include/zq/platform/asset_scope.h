// The scope of the page's asset protocol: the one folder whose files the page may load (the
// pictures and sound of the open vault). It starts empty; opening a vault replaces it, so a vault
// switched away from is no longer readable.
// Invariants: a request is served only when its decoded, canonical path lies inside the allowed
// folder by whole path components, no component below that folder starts with "." (the history
// repository, hidden files) and its extension is one of the picture and sound types of
// `asset_content_type`; "..", percent-encoded traversal, NUL bytes, relative paths and symbolic
// links that lead outside or to another type never escape. Thread-safe: the folder is set from
// command threads while the main thread serves requests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/files.h"  // zq::path_within: the containment check each request passes
#include "zq/base/text.h"

namespace zq::platform {

// Percent-decoding of address paths is zq::percent_decode (zq/base/text.h).
using zq::percent_decode;

// The URL of a local file under the asset scheme: zarni-asset://localhost/<percent-encoded path>.
std::string asset_url(const std::filesystem::path& file);

// The Content-Type of a file the asset protocol may serve, from its extension (any case): the
// pictures a note shows and the sound a page plays. Nothing for every other file.
std::optional<std::string_view> asset_content_type(const std::filesystem::path& file);

class AssetScope {
 public:
  // The scope becomes this folder with everything below it; the folder allowed before is
  // withdrawn. A folder that cannot be resolved is kept as given.
  void allow_only(const std::filesystem::path& folder);
  // The file to serve for the path part of an asset URL (still percent-encoded), or nothing when
  // it is malformed, outside the allowed folder, hidden, of another type or not a regular file.
  std::optional<std::filesystem::path> resolve(std::string_view url_path) const;
  // The same for an absolute path already decoded.
  std::optional<std::filesystem::path> resolve_file(const std::filesystem::path& file) const;
  std::vector<std::filesystem::path> folders() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::filesystem::path> folders_;  // canonical
};

// The byte range a request's Range header asks of a file of `size` bytes, for the media
// element's seeking: a single "bytes=first-last", "bytes=first-" or "bytes=-suffix".
struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};
enum class RangeAsk { Whole, Part, Unsatisfiable };
RangeAsk byte_range(std::string_view header, std::uint64_t size, ByteRange& out);

}  // namespace zq::platform
