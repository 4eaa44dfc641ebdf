// Strict parsing, number forms and atomic whole-file writes shared by every record.
#include "zq/base/json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <vector>

#include "zq/i18n.h"

namespace zq {

std::expected<Json, std::string> parse_strict(std::string_view text, int max_dup_depth) {
  // The parser skips a UTF-8 byte-order mark; a file that starts with one is not JSON text for us.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("byte-order mark before the value");
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  bool too_deep = false;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        if (depth >= 128) too_deep = true;
        keys.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        if (depth >= 128) too_deep = true;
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
    if (too_deep) return std::unexpected(std::string("recursion limit exceeded"));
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

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return data;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temp name carries the process id so a child forked mid-save never collides with its parent.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                 std::to_string(rng() % 1000000000) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(why);
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(why);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(why);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 14) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 30) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (valid_utf8(s)) return s;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    unsigned char c = s[i];
    if (c >= 0x80) {
      len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (len == 0 || i + len > s.size() || !valid_utf8(std::string_view(s).substr(i, len))) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

}  // namespace zq
