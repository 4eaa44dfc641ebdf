// The asset protocol's scope: decoding and checking of requested paths.
#include "zq/platform/asset_scope.h"

#include <system_error>

namespace zq::platform {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string asset_url(const std::filesystem::path& file) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out = "zarni-asset://localhost";
  for (unsigned char c : file.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void AssetScope::allow(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path canon = std::filesystem::canonical(folder, ec);
  if (ec) canon = folder.lexically_normal();
  std::lock_guard l(lock_);
  for (const auto& f : folders_)
    if (f == canon) return;
  folders_.push_back(canon);
}

std::vector<std::filesystem::path> AssetScope::folders() const {
  std::lock_guard l(lock_);
  return folders_;
}

std::optional<std::filesystem::path> AssetScope::resolve(std::string_view url_path) const {
  auto decoded = percent_decode(url_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  if (decoded->find('\0') != std::string::npos) return std::nullopt;
  const std::filesystem::path asked(*decoded);
  // Refuse any dot-dot outright rather than resolving it: a request never needs one.
  for (const auto& part : asked)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  const std::filesystem::path canon = std::filesystem::canonical(asked, ec);
  if (ec || !std::filesystem::is_regular_file(canon, ec)) return std::nullopt;
  std::lock_guard l(lock_);
  for (const auto& f : folders_)
    if (path_within(canon, f)) return canon;
  return std::nullopt;
}

}  // namespace zq::platform
