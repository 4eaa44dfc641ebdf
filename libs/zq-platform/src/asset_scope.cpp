// The asset protocol's scope: decoding and checking of requested paths.
#include "zq/platform/asset_scope.h"

#include <algorithm>
#include <system_error>

#include "zq/base/files.h"
#include "zq/base/text.h"

namespace zq::platform {
// The file should be absolute: resolve_file refuses a path without a leading slash, so a URL made
// from a relative one does not resolve.
std::string asset_url(const std::filesystem::path& file) {
  return "zarni-asset://localhost" + percent_encode(file.string(), "/");
}

// Both ends of the range are inclusive, and out is written only for Part. With size 1000,
// "bytes=200-" gives 200 to 999, "bytes=-300" gives 700 to 999, and "bytes=1000-" is
// Unsatisfiable.
RangeAsk byte_range(std::string_view h, std::uint64_t size, ByteRange& out) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  h = trim(h);
  if (!h.starts_with("bytes=")) return RangeAsk::Whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeAsk::Whole;  // several ranges: send it all
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeAsk::Whole;
  auto number = [](std::string_view v, std::uint64_t& n) {
    // Nineteen digits fit in 64 bits whatever they are, so the sum below cannot overflow.
    if (v.empty() || v.size() > 19) return false;
    n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last) || last == 0) return b.empty() ? RangeAsk::Whole : RangeAsk::Unsatisfiable;
    if (size == 0) return RangeAsk::Unsatisfiable;
    // Here last is a count of bytes from the end. A count beyond the size means everything: size
    // 500 and last 800 give 0 to 499.
    out = {last >= size ? 0 : size - last, size - 1};
    return RangeAsk::Part;
  }
  if (!number(a, first)) return RangeAsk::Whole;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!number(b, last) || last < first) {
    return RangeAsk::Whole;
  }
  // This also catches size 0, so the size - 1 below cannot wrap round.
  if (first >= size) return RangeAsk::Unsatisfiable;
  out = {first, std::min(last, size - 1)};
  return RangeAsk::Part;
}

// The extension is matched without regard to ASCII case. resolve_file uses the empty result to
// refuse other kinds of file.
std::optional<std::string_view> asset_content_type(const std::filesystem::path& file) {
  static const std::pair<std::string_view, std::string_view> TYPES[] = {
      {".png", "image/png"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"},  {".svg", "image/svg+xml"}, {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},  {".wav", "audio/wav"},  {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},
  };
  std::string ext = file.extension().string();
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, type] : TYPES)
    if (ext == e) return type;
  return std::nullopt;
}

// Replaces the earlier folders. The folder is stored canonical because resolve_file compares
// canonical paths; one that cannot be resolved is only normalised as text.
void AssetScope::allow_only(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::canonical(folder, ec);
  if (ec) canon = folder.lexically_normal();
  std::lock_guard l(lock_);
  folders_.assign(1, canon);
}

std::vector<std::filesystem::path> AssetScope::folders() const {
  std::lock_guard l(lock_);
  return folders_;
}

// Decoding comes first, so the checks see an escaped dot-dot or zero byte in its plain form.
std::optional<std::filesystem::path> AssetScope::resolve(std::string_view url_path) const {
  auto decoded = percent_decode(url_path);
  if (!decoded) return std::nullopt;
  return resolve_file(std::filesystem::path(*decoded));
}

std::optional<std::filesystem::path> AssetScope::resolve_file(const std::filesystem::path& asked) const {
  const std::string& text = asked.native();
  // System calls stop at a zero byte, so a path holding one would be opened under a shorter name
  // than the one checked.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  // Refuse any dot-dot outright rather than resolving it: a request never needs one.
  for (const auto& part : asked)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  // Symbolic links are resolved before the folder check, so a link inside the folder is judged by
  // where it leads. A missing file fails here.
  const std::filesystem::path canon = std::filesystem::canonical(asked, ec);
  if (ec || !std::filesystem::is_regular_file(canon, ec) || !asset_content_type(canon)) return std::nullopt;
  std::lock_guard l(lock_);
  for (const auto& f : folders_) {
    if (!zq::path_within(canon, f)) continue;
    // Below the folder, nothing hidden: the history repository and dot files are no pictures.
    for (const auto& part : canon.lexically_relative(f))
      if (part.native().starts_with('.')) return std::nullopt;
    return canon;
  }
  return std::nullopt;
}

}  // namespace zq::platform
