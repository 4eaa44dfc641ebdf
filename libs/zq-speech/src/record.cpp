// The recording record's text form, its strict reader and the recording folders.
// The reader walks the parsed object key by key so that unknown keys are skipped, every known
// key is checked for its type, and a key given twice anywhere refuses the file.
#include "zq/speech/record.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sys/stat.h>

#include "zq/base/files.h"

namespace zq::speech {
namespace {

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Pretty text of a value: one field or element per line, two spaces a level, [] and {} when
// empty. Floating values are the record's single-precision times.
void pretty(const Json& v, int level, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        out += quote(k);
        out += ": ";
        pretty(e, level + 1, out);
      }
      out += "\n";
      indent(out, level);
      out += "}";
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        indent(out, level + 1);
        pretty(e, level + 1, out);
      }
      out += "\n";
      indent(out, level);
      out += "]";
      return;
    }
    case Json::value_t::string:
      out += quote(v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float:
      out += format_f32(static_cast<float>(v.get<double>()));
      return;
    default:
      out += v.dump();
      return;
  }
}

Json f32(float v) { return f32_json(v); }

Json mark_json(const Mark& m) {
  Json j = Json::object();
  j["at"] = f32(m.at);
  j["kind"] = m.kind;
  return j;
}

Json piece_json(const PieceRecord& p) {
  Json j = Json::object();
  j["start"] = f32(p.start);
  j["end"] = f32(p.end);
  j["text"] = p.text;
  if (p.speaker) j["speaker"] = *p.speaker;
  return j;
}

using Failure = std::optional<std::string>;

Failure read_f32(const Json& v, float& out) {
  if (!v.is_number()) return "expected a number, found " + json_unexpected(v);
  out = static_cast<float>(v.get<double>());
  return std::nullopt;
}
Failure read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return "expected a string, found " + json_unexpected(v);
  out = v.get<std::string>();
  return std::nullopt;
}
Failure read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return "expected a boolean, found " + json_unexpected(v);
  out = v.get<bool>();
  return std::nullopt;
}
Failure read_opt_string(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto f = read_string(v, s)) return f;
  out = std::move(s);
  return std::nullopt;
}
Failure read_speaker(const Json& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Integer forms only: a fraction or an exponent makes the parser give a float.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) {
      out = static_cast<std::uint32_t>(n);
      return std::nullopt;
    }
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll) {
    out = static_cast<std::uint32_t>(v.get<std::int64_t>());
    return std::nullopt;
  }
  return "expected a speaker number, found " + json_unexpected(v);
}

struct Field {
  std::string_view name;
  std::function<Failure(const Json&)> read;
  bool required;
};

// Reads an object's known fields; unknown keys are skipped, missing required ones refuse.
Failure read_fields(const Json& v, std::string_view what, const std::vector<Field>& fields) {
  if (!v.is_object()) return std::string(what) + ": expected an object, found " + json_unexpected(v);
  for (const auto& f : fields) {
    auto it = v.find(std::string(f.name));
    if (it == v.end()) {
      if (f.required) return std::string(what) + ": missing field `" + std::string(f.name) + "`";
      continue;
    }
    if (auto fail = f.read(*it)) return std::string(what) + "." + std::string(f.name) + ": " + *fail;
  }
  return std::nullopt;
}

template <class T>
Failure read_list(const Json& v, std::vector<T>& out, const std::function<Failure(const Json&, T&)>& element) {
  if (!v.is_array()) return "expected a list, found " + json_unexpected(v);
  out.clear();
  for (const auto& e : v) {
    T item{};
    if (auto f = element(e, item)) return f;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

Failure read_mark(const Json& v, Mark& m) {
  return read_fields(v, "mark", {{"at", [&](const Json& x) { return read_f32(x, m.at); }, true},
                                 {"kind", [&](const Json& x) { return read_string(x, m.kind); }, true}});
}

Failure read_piece(const Json& v, PieceRecord& p) {
  return read_fields(v, "piece", {{"start", [&](const Json& x) { return read_f32(x, p.start); }, true},
                                  {"end", [&](const Json& x) { return read_f32(x, p.end); }, true},
                                  {"text", [&](const Json& x) { return read_string(x, p.text); }, true},
                                  {"speaker", [&](const Json& x) { return read_speaker(x, p.speaker); }, false}});
}

}  // namespace

std::string encode_record(const Record& r) {
  Json j = Json::object();
  Json marks = Json::array();
  for (const auto& m : r.marks) marks.push_back(mark_json(m));
  j["marks"] = std::move(marks);
  j["capturing"] = r.capturing;
  if (r.input) j["input"] = *r.input;
  j["title"] = r.title;
  j["sound"] = r.sound;
  j["seconds"] = f32(r.seconds);
  j["done"] = f32(r.done);
  j["language"] = r.language;
  j["engine"] = r.engine;
  Json pieces = Json::array();
  for (const auto& p : r.pieces) pieces.push_back(piece_json(p));
  j["pieces"] = std::move(pieces);
  j["finished"] = r.finished;
  j["note"] = r.note ? Json(*r.note) : Json(nullptr);
  if (r.minutes) j["minutes"] = zq::minutes::to_json_value(*r.minutes);
  if (r.agenda) j["agenda"] = *r.agenda;
  std::string out;
  pretty(j, 0, out);
  return out;
}

std::expected<Record, std::string> decode_record(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  Record r;
  auto fail = read_fields(
      *parsed, "record",
      {{"marks", [&](const Json& x) { return read_list<Mark>(x, r.marks, read_mark); }, false},
       {"capturing", [&](const Json& x) { return read_bool(x, r.capturing); }, false},
       {"input", [&](const Json& x) { return read_opt_string(x, r.input); }, false},
       {"title", [&](const Json& x) { return read_string(x, r.title); }, true},
       {"sound", [&](const Json& x) { return read_string(x, r.sound); }, true},
       {"seconds", [&](const Json& x) { return read_f32(x, r.seconds); }, true},
       {"done", [&](const Json& x) { return read_f32(x, r.done); }, true},
       {"language", [&](const Json& x) { return read_string(x, r.language); }, true},
       {"engine", [&](const Json& x) { return read_string(x, r.engine); }, true},
       {"pieces", [&](const Json& x) { return read_list<PieceRecord>(x, r.pieces, read_piece); }, true},
       {"finished", [&](const Json& x) { return read_bool(x, r.finished); }, true},
       {"note", [&](const Json& x) { return read_opt_string(x, r.note); }, false},
       {"minutes",
        [&](const Json& x) -> Failure {
          if (x.is_null()) return std::nullopt;
          if (!x.is_object()) return "expected an object, found " + json_unexpected(x);
          auto m = zq::minutes::read_minutes(x);
          if (!m) return m.error();
          r.minutes = std::move(*m);
          return std::nullopt;
        },
        false},
       {"agenda", [&](const Json& x) { return read_opt_string(x, r.agenda); }, false}});
  if (fail) return std::unexpected(*fail);
  // The sound is read, cut, uploaded and shown: a name that could lead out of the folder makes
  // the whole record unusable rather than a window onto another file.
  if (!is_plain_name(r.sound)) return std::unexpected("record.sound: not a file name of the folder");
  return r;
}

AppError transcribe_read_error(std::string reason) { return err_reason("err.transcribe.read", std::move(reason)); }

Result<Record> read_record(const std::filesystem::path& folder) {
  // The record file passes the check its sound name passes: a link leading out of the folder,
  // or a pipe or folder under its name, is no record.
  auto file = entry_within(folder, RECORD_FILE);
  if (!file) return std::unexpected(err("err.transcribe.missing"));
  auto text = read_file(*file);
  if (!text) return std::unexpected(err("err.transcribe.missing"));
  auto r = decode_record(*text);
  if (!r || !entry_within(folder, r->sound)) return std::unexpected(err("err.transcribe.missing"));
  return std::move(*r);
}

Status write_record(const std::filesystem::path& folder, const Record& record) {
  auto w = write_file_atomic(folder / RECORD_FILE, encode_record(record));
  if (!w) return std::unexpected(transcribe_read_error(w.error()));
  return {};
}

bool valid_recording_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> recording_folder(const std::filesystem::path& vault_root, std::string_view id) {
  if (!valid_recording_id(id)) return std::unexpected(err("err.transcribe.missing"));
  auto folder = vault_root / RECORDINGS_DIR / std::string(id);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(err("err.transcribe.missing"));
  // A recording folder that is a link leading out of the vault is no recording of it.
  auto croot = std::filesystem::canonical(vault_root, ec);
  if (ec || !canonical_within(croot, folder)) return std::unexpected(err("err.transcribe.missing"));
  return folder;
}

std::string recording_id_at(std::int64_t unix_ms) { return "rec-" + std::to_string(unix_ms < 0 ? 0 : unix_ms); }

std::int64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Result<NewRecordingFolder> create_recording_folder(const std::filesystem::path& vault_root, std::int64_t unix_ms) {
  // Made only inside the vault: an "attachments" or "recordings" that is a link leading out
  // stops it before anything is made there.
  auto made = make_folders_within(vault_root, RECORDINGS_DIR);
  if (!made) return std::unexpected(transcribe_read_error(made.error()));
  const auto& parent = *made;
  std::int64_t ms = unix_ms < 0 ? 0 : unix_ms;
  // mkdir fails with EEXIST when the name is taken: the next millisecond is tried, so a clash
  // never reuses (and later overwrites) another recording's folder.
  for (int attempt = 0; attempt < 100000; ++attempt, ++ms) {
    auto id = recording_id_at(ms);
    auto folder = parent / id;
    if (::mkdir(folder.c_str(), 0777) == 0) return NewRecordingFolder{id, folder};
    if (errno != EEXIST) return std::unexpected(transcribe_read_error(std::strerror(errno)));
  }
  return std::unexpected(transcribe_read_error("no free recording name"));
}

Json marks_page_json(const std::vector<Mark>& marks) {
  Json out = Json::array();
  for (const auto& m : marks) out.push_back(mark_json(m));
  return out;
}

Json piece_view_json(const PieceRecord& p, const std::vector<std::string>& marks) {
  Json j = Json::object();
  j["start"] = f32(p.start);
  j["end"] = f32(p.end);
  j["text"] = p.text;
  j["speaker"] = p.speaker ? Json(*p.speaker) : Json(nullptr);
  Json kinds = Json::array();
  for (const auto& k : marks) kinds.push_back(k);
  j["marks"] = std::move(kinds);
  return j;
}

}  // namespace zq::speech
