// The note file form and its front matter. yaml-cpp reads the YAML; writing is done here because
// an exact round trip needs what yaml-cpp's emitter does not keep: whether a scalar was quoted
// (a quoted "2024" must stay a text, a plain 2024 a number) and scalars resolved by YAML's core
// schema. Unknown keys are kept as a canonical one-line flow text that reads back to itself.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdio>
#include <set>

#include "zq/base/text.h"
#include "zq/vault/note.h"

namespace zq {
namespace {

enum class Kind { Null, Bool, Int, Float, Str };

bool all_of(std::string_view s, auto pred) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// How YAML's core schema resolves a plain scalar.
Kind resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Kind::Bool;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view u = s;
  if (u.front() == '-' || u.front() == '+') u.remove_prefix(1);
  if (all_of(u, digit)) return Kind::Int;
  if (s.starts_with("0o") && all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; })) return Kind::Int;
  if (s.starts_with("0x") && all_of(s.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return Kind::Int;
  if (u == ".inf" || u == ".Inf" || u == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return Kind::Float;
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < u.size() && digit(u[i])) ++i, ++int_digits;
  bool point = false;
  if (i < u.size() && u[i] == '.') {
    point = true;
    ++i;
    while (i < u.size() && digit(u[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return Kind::Str;
  if (!point && int_digits == 0) return Kind::Str;
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '-' || u[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < u.size() && digit(u[i])) ++i, ++exp;
    if (exp == 0) return Kind::Str;
  }
  return i == u.size() ? Kind::Float : Kind::Str;
}

constexpr std::string_view STR_TAG = "tag:yaml.org,2002:str";

// The kind of a scalar node as YAML's core schema reads it; other tags count as texts.
Kind scalar_kind(const YAML::Node& n) {
  if (n.IsNull()) return Kind::Null;
  const std::string& tag = n.Tag();
  if (tag == "?" || tag.empty()) return resolve_plain(n.Scalar());
  if (tag == "tag:yaml.org,2002:null") return Kind::Null;
  if (tag == "tag:yaml.org,2002:bool") return Kind::Bool;
  if (tag == "tag:yaml.org,2002:int") return Kind::Int;
  if (tag == "tag:yaml.org,2002:float") return Kind::Float;
  return Kind::Str;
}

bool is_text(const YAML::Node& n) { return n.IsScalar() && scalar_kind(n) == Kind::Str; }

// Texts that other YAML readers (1.1) take for booleans are quoted too, though the core schema reads them as texts.
bool yaml11_special(std::string_view s) {
  static const std::set<std::string_view> words = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                                    "on", "On", "ON", "off", "Off", "OFF", "=", "<<"};
  return words.contains(s);
}

// Whether a text can be written as a plain scalar in any context (block or flow) and read back as the same text.
bool plain_safe(std::string_view s) {
  if (s.empty() || resolve_plain(s) != Kind::Str || yaml11_special(s)) return false;
  static constexpr std::string_view first_bad = "-?:,[]{}#&*!|>'\"%@` \t";
  if (first_bad.find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == '\t' || s.back() == ':') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    if (c == ':' && i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
    if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
  }
  // NEL, LS, PS and the byte-order mark are line breaks or invisible to some readers.
  for (std::string_view bad : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF", "\xC2\xA0"})
    if (s.find(bad) != std::string_view::npos) return false;
  return true;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_cp(s, i);
    char buf[16];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
          std::snprintf(buf, sizeof buf, c <= 0xFF ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(s.substr(at, i - at));
        }
    }
  }
  out += '"';
  return out;
}

std::string text_scalar(std::string_view s) { return plain_safe(s) ? std::string(s) : double_quoted(s); }

std::string tag_prefix(const std::string& tag) {
  if (tag.empty() || tag == "?" || tag == "!") return "";
  if (tag.starts_with("tag:yaml.org,2002:")) return "!!" + tag.substr(18) + " ";
  bool simple = tag.size() > 1 && tag[0] == '!';
  for (char c : tag.substr(1))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) simple = false;
  return simple ? tag + " " : "!<" + tag + "> ";
}

// The canonical flow text of a node.
std::string flow_text(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return tag_prefix(n.Tag()) + "null";
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      if (tag == "?" || tag == "!") {
        Kind k = tag == "!" ? Kind::Str : resolve_plain(n.Scalar());
        if (k != Kind::Str) return n.Scalar();
        return text_scalar(n.Scalar());
      }
      return tag_prefix(tag) + double_quoted(n.Scalar());
    }
    case YAML::NodeType::Sequence: {
      std::string out = tag_prefix(n.Tag()) + "[";
      bool first = true;
      for (const auto& item : n) {
        if (!first) out += ", ";
        first = false;
        out += flow_text(item);
      }
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::string out = tag_prefix(n.Tag()) + "{";
      bool first = true;
      for (const auto& kv : n) {
        if (!first) out += ", ";
        first = false;
        out += flow_text(kv.first) + ": " + flow_text(kv.second);
      }
      return out + "}";
    }
    default:
      return "null";
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool names_value(const YAML::Node& n, std::string_view word) {
  return is_text(n) && ascii_iequals(trim_ws(n.Scalar()), word);
}

std::expected<std::optional<std::string>, std::string> read_text_field(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return std::nullopt;
  if (!n.IsScalar()) return std::unexpected("`" + std::string(key) + "` is not a text");
  if (scalar_kind(n) == Kind::Null) return std::nullopt;
  return n.Scalar();
}

}  // namespace

std::expected<Meta, std::string> Meta::from_yaml(std::string_view yaml) {
  // YAML has no way to write bytes that are not UTF-8: they are read as U+FFFD, so what is read
  // can always be written back and read again the same.
  std::string text = valid_text(yaml);
  // Line ends are CR LF in some files; YAML itself reads them alike, but a lone CR before LF inside a
  // quoted scalar would otherwise become part of the value.
  for (std::size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
  // A line starting "---" (then nothing, a space or a tab) starts another document wherever it
  // stands; the YAML reader drops an empty one, so it is counted here.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.starts_with("---") && (line.size() == 3 || line[3] == ' ' || line[3] == '\t'))
      return std::unexpected(std::string("more than one document"));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  Meta meta;
  if (docs.empty()) return meta;
  if (docs.size() > 1) return std::unexpected(std::string("more than one document"));
  const YAML::Node& doc = docs[0];
  if (doc.IsNull()) return meta;
  if (!doc.IsMap()) return std::unexpected(std::string("the front matter is not a mapping"));
  std::set<std::string> seen;
  try {
    for (const auto& kv : doc) {
      if (!kv.first.IsScalar()) return std::unexpected(std::string("a key that is not a scalar"));
      const std::string& key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      bool known = key == "title" || key == "created" || key == "updated" || key == "tags" || key == "align" ||
                   key == "heading_align";
      if (!known) {
        meta.extra[key] = YamlValue{flow_text(v)};
        continue;
      }
      if (!seen.insert(key).second) return std::unexpected("duplicate field `" + key + "`");
      if (key == "title" || key == "created" || key == "updated") {
        auto t = read_text_field(v, key);
        if (!t) return std::unexpected(t.error());
        (key == "title" ? meta.title : key == "created" ? meta.created : meta.updated) = *t;
      } else if (key == "tags") {
        if (v.IsNull() || (v.IsScalar() && scalar_kind(v) == Kind::Null)) continue;
        if (v.IsSequence()) {
          for (const auto& item : v) {
            if (!is_text(item)) return std::unexpected(std::string("a tag that is not a text"));
            meta.tags.push_back(item.Scalar());
          }
        } else if (is_text(v)) {
          std::string_view all = v.Scalar();
          std::size_t start = 0;
          while (start <= all.size()) {
            std::size_t comma = all.find(',', start);
            if (comma == std::string_view::npos) comma = all.size();
            auto piece = trim_ws(all.substr(start, comma - start));
            if (!piece.empty()) meta.tags.emplace_back(piece);
            start = comma + 1;
          }
        } else {
          return std::unexpected(std::string("`tags` is neither a list of texts nor a text"));
        }
      } else if (key == "align") {
        meta.align = names_value(v, "justify") ? Align::Justify : Align::Left;
      } else {
        meta.heading_align = names_value(v, "center") ? HeadingAlign::Center : HeadingAlign::Left;
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return meta;
}

Result<std::string> Meta::to_yaml() const {
  std::string out;
  if (title) out += "title: " + text_scalar(*title) + "\n";
  if (created) out += "created: " + text_scalar(*created) + "\n";
  if (updated) out += "updated: " + text_scalar(*updated) + "\n";
  if (!tags.empty()) {
    out += "tags:\n";
    for (const auto& t : tags) out += "- " + text_scalar(t) + "\n";
  }
  if (align == Align::Justify) out += "align: justify\n";
  if (heading_align == HeadingAlign::Center) out += "heading_align: center\n";
  for (const auto& [k, v] : extra) {
    if (v.text.find('\n') != std::string::npos)
      return std::unexpected(err_reason("err.note.write", "the value of `" + k + "` spans lines"));
    // A plain or quoted key is at most 1024 characters long in YAML; longer ones are explicit keys.
    std::string key = text_scalar(k);
    out += key.size() > 1000 ? "? " + key + "\n: " + v.text + "\n" : key + ": " + v.text + "\n";
  }
  if (out.empty()) out = "{}\n";
  return out;
}

std::string_view stored_body(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == '\r' || body[i] == '\n')) ++i;
  return body.substr(i);
}

SplitNote split_front_matter(std::string_view text) {
  SplitNote whole{Meta{}, std::string(text)};
  std::size_t open;
  if (text.starts_with("---\n")) {
    open = 4;
  } else if (text.starts_with("---\r\n")) {
    open = 5;
  } else {
    return whole;
  }
  std::string_view rest = text.substr(open);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t nl = rest.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? rest.size() : nl + 1;
    std::string_view line = rest.substr(pos, next - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "---") {
      auto meta = Meta::from_yaml(rest.substr(0, pos));
      if (!meta) return whole;
      return SplitNote{std::move(*meta), std::string(stored_body(rest.substr(next)))};
    }
    pos = next;
  }
  return whole;
}

std::expected<std::string, std::string> render_note_file(const Meta& meta, std::string_view body) {
  auto yaml = meta.to_yaml();
  if (!yaml) {
    const std::string* why = yaml.error().param("reason");
    return std::unexpected(why ? *why : yaml.error().code());
  }
  std::string out = "---\n";
  out += *yaml;
  out += "---\n\n";
  out += body;
  return out;
}

Note Note::from_parts(std::string path, const Meta& meta, std::string body) {
  Note n;
  std::string_view name = path;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  n.title = std::string(name);
  n.path = std::move(path);
  n.tags = meta.tags;
  n.created = meta.created;
  n.updated = meta.updated;
  n.align = meta.align;
  n.heading_align = meta.heading_align;
  n.body = std::move(body);
  return n;
}

static Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

void to_json(Json& j, const Note& n) {
  j = Json::object();
  j["path"] = n.path;
  j["title"] = n.title;
  j["tags"] = n.tags;
  j["created"] = opt_text(n.created);
  j["updated"] = opt_text(n.updated);
  j["align"] = n.align;
  j["heading_align"] = n.heading_align;
  j["body"] = n.body;
}

void to_json(Json& j, const SaveResult& r) {
  j = Json::object();
  j["changed"] = r.changed;
  j["note"] = r.note;
}

}  // namespace zq
