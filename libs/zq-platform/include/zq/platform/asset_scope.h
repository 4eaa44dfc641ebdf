// The scope of the page's asset protocol: the folders whose files the page may load (pictures and
// sound of the open vault). It starts empty and only grows, for the whole run.
// Invariants: a request is served only when its decoded, canonical path lies inside an allowed
// folder by whole path components; "..", percent-encoded traversal, NUL bytes, relative paths and
// symbolic links that lead outside never escape. Thread-safe: folders are allowed from command
// threads while the main thread serves requests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/files.h"  // zq::path_within: the containment check each request passes

namespace zq::platform {

// "%41" → "A"; a malformed escape ("%4", "%zz") gives nothing.
std::optional<std::string> percent_decode(std::string_view s);

// The URL of a local file under the asset scheme: zarni-asset://localhost/<percent-encoded path>.
std::string asset_url(const std::filesystem::path& file);

class AssetScope {
 public:
  // Adds a folder with everything below it. A folder that cannot be resolved is kept as given.
  void allow(const std::filesystem::path& folder);
  // The file to serve for the path part of an asset URL (still percent-encoded), or nothing when
  // it is malformed, outside every allowed folder, or not a regular file.
  std::optional<std::filesystem::path> resolve(std::string_view url_path) const;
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
