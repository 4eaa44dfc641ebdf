// Oniguruma behind OnigPattern; the library is opened on the first pattern and initialised once
// for UTF-8. It is never linked: it exports POSIX regcomp and regexec under glibc's names (with
// other flag values), so opened with local binding it stays out of the process's global scope
// and every other library's POSIX regex remains glibc's.
#include "onig_regex.h"

#include <oniguruma.h>

#include "zq/base/shared_library.h"

namespace zq::ml {

namespace {

// Compiles patterns and searches UTF-8 text through function pointers bound from the Oniguruma
// library. One table holds the entry points and the two data symbols; compile checks that it was
// filled, and the later calls rely on that check. A pattern owns its compiled form and releases it
// through the same table. Matches are begin and end byte offsets, and a Searcher keeps one match
// region for many searches where the plain find makes one per call.
struct Onig {
  decltype(&::onig_initialize) initialize;
  decltype(&::onig_new) new_regex;
  decltype(&::onig_free) free;
  decltype(&::onig_error_code_to_str) error_code_to_str;
  decltype(&::onig_search) search;
  decltype(&::onig_region_new) region_new;
  decltype(&::onig_region_free) region_free;
  OnigEncoding utf8;        // ONIG_ENCODING_UTF8
  OnigSyntaxType* syntax;   // ONIG_SYNTAX_DEFAULT
};

const EngineTable<Onig>& onig_engine() {
  auto bind = [](const std::vector<SharedLibrary>& libs, Onig& t, std::string& error) {
    libs[0].bind(t.initialize, "onig_initialize", error);
    libs[0].bind(t.new_regex, "onig_new", error);
    libs[0].bind(t.free, "onig_free", error);
    libs[0].bind(t.error_code_to_str, "onig_error_code_to_str", error);
    libs[0].bind(t.search, "onig_search", error);
    libs[0].bind(t.region_new, "onig_region_new", error);
    libs[0].bind(t.region_free, "onig_region_free", error);
    OnigEncodingType* utf8 = nullptr;
    // OnigDefaultSyntax is itself a pointer variable, so its symbol address needs one more
    // dereference, while OnigEncodingUTF8 is the encoding object and its address is used directly.
    OnigSyntaxType** syntax = nullptr;
    libs[0].bind(utf8, "OnigEncodingUTF8", error);
    libs[0].bind(syntax, "OnigDefaultSyntax", error);
    // A symbol that failed to bind leaves its pointer unusable, so this return must come before
    // the dereference and the call below.
    if (!error.empty()) return;
    t.utf8 = utf8;
    t.syntax = *syntax;
    OnigEncoding encodings[] = {t.utf8};
    // Oniguruma wants its encodings initialised before the first pattern is compiled.
    t.initialize(encodings, 1);
  };
  return engine_table<Onig>(std::array<std::string, 1>{ZARNI_ONIG_SONAME}, bind);
}

// The table once a pattern exists: none is made without it.
const Onig& onig() { return onig_engine().fns; }

}  // namespace

void OnigPattern::Free::operator()(re_pattern_buffer* r) const { onig().free(r); }

std::expected<OnigPattern, std::string> OnigPattern::compile(std::string_view pattern) {
  const auto& engine = onig_engine();
  if (!engine.state) return std::unexpected("no pattern engine: " + engine.state.error());
  const Onig& o = engine.fns;
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  // The option lets plain groups capture even when the pattern also has named ones.
  const int rc = o.new_regex(&re, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, o.utf8, o.syntax, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
    // info is passed along because some messages quote the offending part of the pattern.
    o.error_code_to_str(msg, rc, &info);
    return std::unexpected("invalid pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(msg));
  }
  OnigPattern out;
  out.re_.reset(re);
  return out;
}

// Escaping first means "a.b" is compiled as "a\.b" and matches only a real dot.
std::expected<OnigPattern, std::string> OnigPattern::literal(std::string_view text) {
  return compile(onig_escape(text));
}

std::optional<std::pair<std::size_t, std::size_t>> OnigPattern::find(std::string_view text, std::size_t from) const {
  // from equal to the size is allowed, so an empty match at the end can still be found.
  if (from > text.size()) return std::nullopt;
  OnigRegion* region = onig().region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  // The subject still starts at the beginning of text and only the search position moves, so
  // lookbehind and anchors see what precedes from.
  const int at = onig().search(re_.get(), start, end, start + from, end, region, ONIG_OPTION_NONE);
  std::optional<std::pair<std::size_t, std::size_t>> out;
  // A mismatch and a search error are both negative and both give nullopt. Entry 0 of the region
  // is the whole match.
  if (at >= 0) out = std::pair{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
  // The 1 frees the region itself as well as its contents; it runs whether or not there was a
  // match.
  onig().region_free(region, 1);
  return out;
}

// The region is allocated once and overwritten by each search, so one Searcher must not be used by
// two threads at a time.
OnigPattern::Searcher::Searcher(const OnigPattern& p) : p_(p), region_(onig().region_new()) {}
OnigPattern::Searcher::~Searcher() { onig().region_free(static_cast<OnigRegion*>(region_), 1); }

std::optional<std::pair<std::size_t, std::size_t>> OnigPattern::Searcher::find(std::string_view text, std::size_t from) {
  if (from > text.size()) return std::nullopt;
  auto* region = static_cast<OnigRegion*>(region_);
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  const int at = onig().search(p_.re_.get(), start, end, start + from, end, region, ONIG_OPTION_NONE);
  if (at < 0) return std::nullopt;
  return std::pair{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
}

std::string onig_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up stay bare, as a backslash before them would break into a multibyte
    // character.
    const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) {
      // Control characters with a letter escape are written that way, so a newline becomes a
      // backslash and an n.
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
