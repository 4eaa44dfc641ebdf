// Reading and writing the settings record. The reader accepts an object (or an array of the
// fields in order); one bad value fails the whole text, and the caller falls back to defaults.
#include "zq/base/settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "zq/base/json.h"

namespace zq {
namespace {

// A name's position here is its field number: set_field switches on it, the array form of the
// record is read by it, and to_json lines up its values with it. Adding, removing or moving a name
// means changing all of these together, along with the 17 in both array types and in the length
// message.
constexpr std::array<const char*, 17> FIELDS = {
    "locale",          "vault",         "capture_shortcut",    "ai_enabled",     "ai_provider",
    "ai_model",        "openai_model",  "dictation_language",  "dictation_engine", "dictation_engine_en",
    "voice_engine",    "voice_engine_en", "voice_speaker",     "voice_speed",    "service_voices",
    "models_folder",   "tour_seen"};

using Fail = std::unexpected<std::string>;

std::expected<void, std::string> expect_string(const Json& v, std::string& out) {
  if (!v.is_string()) return Fail("invalid type: " + json_unexpected(v) + ", expected a string");
  out = v.get<std::string>();
  return {};
}

// T only has to be constructible from a std::string, so one reader serves optional text and
// optional paths alike. JSON null empties the option, which is how to_json writes an empty one.
template <class T>
std::expected<void, std::string> expect_opt_string(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return Fail("invalid type: " + json_unexpected(v) + ", expected a string");
  out = T(v.get<std::string>());
  return {};
}

std::expected<void, std::string> expect_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return Fail("invalid type: " + json_unexpected(v) + ", expected a boolean");
  out = v.get<bool>();
  return {};
}

// Stores one JSON value in the field at that position in FIELDS. A failure leaves the fields set
// before it as they are, which does no harm because from_json then drops the whole record.
std::expected<void, std::string> set_field(Settings& s, size_t field, const Json& v) {
  switch (field) {
    case 0: return expect_string(v, s.locale);
    case 1: return expect_opt_string(v, s.vault);
    case 2: return expect_string(v, s.capture_shortcut);
    case 3: return expect_bool(v, s.ai_enabled);
    case 4: return expect_string(v, s.ai_provider);
    case 5: return expect_string(v, s.ai_model);
    case 6: return expect_string(v, s.openai_model);
    case 7: return expect_string(v, s.dictation_language);
    case 8: return expect_string(v, s.dictation_engine);
    case 9: return expect_opt_string(v, s.dictation_engine_en);
    case 10: return expect_string(v, s.voice_engine);
    case 11: return expect_opt_string(v, s.voice_engine_en);
    case 12:
      // The parser stores non-negative integers as unsigned, and is_number_integer is true for
      // those too, so this test has to come first. Without the limit, 9223372036854775808 would
      // wrap to a negative speaker; here it is refused.
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
          return Fail("invalid value: " + json_unexpected(v) + ", expected i64");
        s.voice_speaker = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return {};
      }
      if (v.is_number_integer()) {
        s.voice_speaker = v.get<std::int64_t>();
        return {};
      }
      return Fail("invalid type: " + json_unexpected(v) + ", expected i64");
    case 13:
      // Whole numbers pass as well, so 1 is read as 1.0.
      if (!v.is_number()) return Fail("invalid type: " + json_unexpected(v) + ", expected f32");
      s.voice_speed = static_cast<float>(v.get<double>());
      // A number beyond the float range has no nearest float; the file counts as unreadable.
      if (!std::isfinite(s.voice_speed)) return Fail("invalid value: number out of range, expected f32");
      return {};
    case 14: {
      if (!v.is_object()) return Fail("invalid type: " + json_unexpected(v) + ", expected a map");
      // The map in the record replaces whatever the field held before; the two are not merged.
      s.service_voices.clear();
      for (const auto& [k, val] : v.items()) {
        if (!val.is_string()) return Fail("invalid type: " + json_unexpected(val) + ", expected a string");
        s.service_voices[k] = val.get<std::string>();
      }
      return {};
    }
    case 15: return expect_opt_string(v, s.models_folder);
    case 16: return expect_bool(v, s.tour_seen);
  }
  return {};
}

std::expected<std::string, std::string> path_value(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::string("null");
  // quote would put U+FFFD in place of bad bytes, and the record would then name a different path.
  // Failing here keeps such a path from being written at all.
  if (!valid_utf8(p->native())) return Fail("path contains invalid UTF-8 characters");
  return quote(p->native());
}

std::string opt_value(const std::optional<std::string>& s) { return s ? quote(*s) : "null"; }

}  // namespace

std::expected<Settings, std::string> Settings::from_json(std::string_view text) {
  // Repeats inside service_voices keep their last value, so only top-level repeats are refused.
  auto parsed = parse_strict(text, 1);
  if (!parsed) return Fail(parsed.error());
  Settings s;
  const Json& j = *parsed;
  if (j.is_object()) {
    // Keys not found in FIELDS are skipped without an error, and fields the object does not
    // mention keep the value a fresh Settings has.
    for (const auto& [key, value] : j.items()) {
      for (size_t f = 0; f < FIELDS.size(); ++f) {
        if (key == FIELDS[f]) {
          if (auto r = set_field(s, f, value); !r) return Fail(r.error());
          break;
        }
      }
    }
    return s;
  }
  if (j.is_array()) {
    if (j.size() > FIELDS.size()) return Fail("invalid length, expected at most 17 elements");
    // A shorter array is accepted: three elements set locale, vault and capture_shortcut, and the
    // other fourteen fields keep their initial values.
    for (size_t f = 0; f < j.size(); ++f)
      if (auto r = set_field(s, f, j[f]); !r) return Fail(r.error());
    return s;
  }
  return Fail("invalid type: " + json_unexpected(j) + ", expected struct Settings");
}

// Only the two paths can fail, so they are turned into text before anything else is built. The
// layout is made by hand, which fixes the field order and the two-space indent.
std::expected<std::string, std::string> Settings::to_json() const {
  auto vault_text = path_value(vault);
  if (!vault_text) return vault_text;
  auto models_text = path_value(models_folder);
  if (!models_text) return models_text;
  std::string voices = "{}";
  // Entries sit one level deeper than the fields, at four spaces, with the closing brace back at
  // two; an empty map stays "{}" on one line.
  if (!service_voices.empty()) {
    voices = "{";
    bool first = true;
    for (const auto& [k, v] : service_voices) {
      voices += first ? "\n    " : ",\n    ";
      first = false;
      voices += quote(k) + ": " + quote(v);
    }
    voices += "\n  }";
  }
  // Each element is finished JSON text in the order of FIELDS. All are strings, so the compiler
  // would not notice two swapped values; they would simply be written under each other's names.
  const std::array<std::string, 17> values = {
      quote(locale),         *vault_text,         quote(capture_shortcut),
      ai_enabled ? "true" : "false",              quote(ai_provider),
      quote(ai_model),       quote(openai_model), quote(dictation_language),
      quote(dictation_engine), opt_value(dictation_engine_en), quote(voice_engine),
      opt_value(voice_engine_en), std::to_string(voice_speaker), format_f32(voice_speed),
      voices,                *models_text,        tour_seen ? "true" : "false"};
  std::string out = "{";
  for (size_t f = 0; f < FIELDS.size(); ++f) {
    out += f ? ",\n  " : "\n  ";
    out += quote(FIELDS[f]);
    out += ": ";
    out += values[f];
  }
  out += "\n}";
  return out;
}

void Settings::set_ai_options(bool enabled, std::string_view provider, std::string model, std::string_view openai) {
  ai_enabled = enabled;
  // The match is exact, and any other provider, the empty text included, is stored as "local".
  ai_provider = provider == "claude" ? "claude" : provider == "openai" ? "openai" : "local";
  ai_model = std::move(model);
  // An empty name puts back the model a fresh Settings starts with.
  openai_model = openai.empty() ? Settings{}.openai_model : std::string(openai);
}

void Settings::set_voice_options(std::string engine, std::optional<std::string> engine_en, std::int64_t speaker,
                                 float speed) {
  voice_engine = std::move(engine);
  voice_engine_en = std::move(engine_en);
  voice_speaker = speaker;
  // std::clamp would let not-a-number through, format_f32 would write it as null, and set_field
  // would then refuse the whole file on the next read. Other values are pulled into range, so 3.0
  // becomes 2.0.
  voice_speed = std::isnan(speed) ? 1.0f : std::clamp(speed, 0.5f, 2.0f);
}

namespace {

// The record in the file, or nothing when the file is there but holds no record; the defaults
// when there is no file.
std::optional<Settings> read_record(const std::filesystem::path& path, bool& present) {
  std::error_code ec;
  // The link itself is looked at, not its target: a dangling link counts as present, fails to read
  // and gives nothing, where a missing file gives defaults.
  present = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  if (!present) return Settings::defaults();
  auto bytes = read_file(path);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  auto s = Settings::from_json(*bytes);
  if (!s) return std::nullopt;
  return std::move(*s);
}

}  // namespace

// An unreadable record gives defaults here and the file stays where it is; only
// update_settings_file moves it.
Settings read_settings_file(const std::filesystem::path& path) {
  bool present = false;
  auto s = read_record(path, present);
  return s ? std::move(*s) : Settings::defaults();
}

std::filesystem::path unreadable_settings_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto candidate = path;
  candidate += ".unreadable";
  // Looks for the first free name: when "x.unreadable" is taken, the next tried is
  // "x.unreadable-2". A dangling link also counts as taken, since a rename onto it would replace
  // it.
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n) {
    candidate = path;
    candidate += ".unreadable-" + std::to_string(n);
  }
  return candidate;
}

std::expected<void, std::string> update_settings_file(const std::filesystem::path& path,
                                                      const std::function<void(Settings&)>& change) {
  bool present = false;
  auto read = read_record(path, present);
  std::error_code ec;
  if (!read) {
    // Whatever the user had stays on disk, under a name that says why it was set aside.
    auto kept = unreadable_settings_path(path);
    // This has to succeed before anything is written, since write_file_atomic would otherwise
    // replace the only copy of the old content.
    std::filesystem::rename(path, kept, ec);
    if (ec) return std::unexpected("cannot keep the unreadable " + path.string() + " as " + kept.string() + ": " +
                                   ec.message());
  }
  Settings s = read ? std::move(*read) : Settings::defaults();
  change(s);
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The text is complete before the write begins, so a path that cannot be written as JSON ends
  // the update with no new file at the path.
  auto text = s.to_json();
  if (!text) return std::unexpected(text.error());
  return write_file_atomic(path, *text);
}

}  // namespace zq
