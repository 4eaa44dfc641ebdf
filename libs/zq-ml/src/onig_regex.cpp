// Oniguruma behind OnigPattern; the library is initialised once for UTF-8.
#include "onig_regex.h"

#include <oniguruma.h>

#include <mutex>

namespace zq::ml {

namespace {
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}
}  // namespace

void OnigPattern::Free::operator()(re_pattern_buffer* r) const { onig_free(r); }

std::expected<OnigPattern, std::string> OnigPattern::compile(std::string_view pattern) {
  init_once();
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(msg, rc, &info);
    return std::unexpected("invalid pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(msg));
  }
  OnigPattern out;
  out.re_.reset(re);
  return out;
}

std::expected<OnigPattern, std::string> OnigPattern::literal(std::string_view text) {
  return compile(onig_escape(text));
}

std::optional<std::pair<std::size_t, std::size_t>> OnigPattern::find(std::string_view text, std::size_t from) const {
  if (from > text.size()) return std::nullopt;
  OnigRegion* region = onig_region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  const int at = onig_search(re_.get(), start, end, start + from, end, region, ONIG_OPTION_NONE);
  std::optional<std::pair<std::size_t, std::size_t>> out;
  if (at >= 0) out = std::pair{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
  onig_region_free(region, 1);
  return out;
}

OnigPattern::Searcher::Searcher(const OnigPattern& p) : p_(p), region_(onig_region_new()) {}
OnigPattern::Searcher::~Searcher() { onig_region_free(static_cast<OnigRegion*>(region_), 1); }

std::optional<std::pair<std::size_t, std::size_t>> OnigPattern::Searcher::find(std::string_view text, std::size_t from) {
  if (from > text.size()) return std::nullopt;
  auto* region = static_cast<OnigRegion*>(region_);
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  const int at = onig_search(p_.re_.get(), start, end, start + from, end, region, ONIG_OPTION_NONE);
  if (at < 0) return std::nullopt;
  return std::pair{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
}

std::string onig_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) {
      if (c == '\n') { out += "\\n"; continue; }
      if (c == '\t') { out += "\\t"; continue; }
      if (c == '\r') { out += "\\r"; continue; }
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace zq::ml
