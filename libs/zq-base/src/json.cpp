// Strict parsing and the number forms shared by every record.
#include "zq/base/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "zq/i18n.h"

namespace zq {

std::optional<std::string> json_nesting_fault(std::string_view text) {
  // Brackets inside strings do not count; a text that is not JSON is left to the parser, which
  // stops at the first fault, before any bracket this pass could have miscounted after it.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > JSON_MAX_DEPTH) return std::string("recursion limit exceeded");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<std::string> json_nul_fault(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return "parse error at byte " + std::to_string(at + 1) + ": a NUL byte; expected end of input";
}

std::expected<Json, std::string> parse_strict(std::string_view text, int max_dup_depth) {
  // The parser skips a UTF-8 byte-order mark; a file that starts with one is not JSON text for us.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark before the value");
  if (auto fault = json_nul_fault(text)) return std::unexpected(std::move(*fault));
  if (auto fault = json_nesting_fault(text)) return std::unexpected(std::move(*fault));
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (depth <= max_dup_depth && !keys.empty()) {
          auto k = parsed.get<std::string>();
          if (!keys.back().insert(k).second && duplicate.empty()) duplicate = k;
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb, true, false);
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return j;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

static std::string with_point(std::string s) {
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return with_point(std::string(buf, r.ptr));
}

float f32_within(double v) {
  if (std::isnan(v)) return 0.0f;
  constexpr double top = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(v, -top, top));
}

Json f32_json(float v) {
  v = f32_within(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return with_point(std::string(buf, r.ptr));
}

std::string quote(std::string_view s) {
  // The library's escapes are the ones the files need: the short forms \b \t \n \f \r, \u00xx
  // in lower case for other control characters, UTF-8 kept as it is.
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

static Json params_object(const AppError& e) {
  Json p = Json::object();
  for (const auto& [k, v] : e.params()) p[k] = v;
  return p;
}

Json error_answer(const AppError& e) {
  Json j = Json::object();
  j["code"] = e.code();
  j["message"] = e.fmt();
  j["params"] = params_object(e);
  return j;
}

Json error_in_event(const AppError& e) {
  Json j = Json::object();
  j["code"] = e.code();
  j["params"] = params_object(e);
  j["message"] = e.fmt();
  return j;
}

std::string json_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + quote(v.get_ref<const std::string&>());
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace zq
