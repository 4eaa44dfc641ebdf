// The recording record ("recording.json" in each recording's folder under
// "attachments/recordings"): its fields, the exact text form it is written in, the strict reader,
// the id rule and the exclusive creation of a new recording's folder.
// Invariants: the writer puts the fields in declaration order, pretty-printed with two spaces,
// times in the shortest form that reads back to the same float (always with a fraction or an
// exponent), "note" always (null when none), "input", "minutes", "agenda" and a piece's "speaker"
// only when present. Reading is all or nothing: a missing required field, a key given twice, a
// wrong type, text after the value or a sound that is not a plain file name refuses the whole
// file. The file is replaced atomically.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/ai/minutes.h"
#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zq::speech {

inline constexpr std::string_view RECORDINGS_DIR = "attachments/recordings";
inline constexpr std::string_view RECORD_FILE = "recording.json";
// The line the recording commands put into the history's exclude file.
inline constexpr std::string_view SOUND_EXCLUDE = "attachments/recordings/*/sound.*";

struct Mark {
  float at = 0;
  std::string kind;
  bool operator==(const Mark&) const = default;
};

struct PieceRecord {
  float start = 0;
  float end = 0;
  std::string text;
  std::optional<std::uint32_t> speaker;
  bool operator==(const PieceRecord&) const = default;
};

struct Record {
  std::vector<Mark> marks;
  bool capturing = false;
  std::optional<std::string> input;
  std::string title;
  std::string sound;
  float seconds = 0;
  float done = 0;
  std::string language;
  std::string engine;
  std::vector<PieceRecord> pieces;
  bool finished = false;
  std::optional<std::string> note;
  std::optional<zq::minutes::Minutes> minutes;
  std::optional<std::string> agenda;
  bool operator==(const Record&) const = default;
};

// The exact text of "recording.json" for a record.
std::string encode_record(const Record& record);
// The record of a file's text, or the reason it is refused.
std::expected<Record, std::string> decode_record(std::string_view text);

// The error of every input or output failure on a recording's files.
AppError transcribe_read_error(std::string reason);

// The record of "recording.json" in `folder`; "err.transcribe.missing" on any failure, and for
// a record whose sound is not a plain name of the folder or is a link leading out of it
// (zq::entry_within), so `folder / sound` of a record read here is always inside the folder.
Result<Record> read_record(const std::filesystem::path& folder);
// Replaces "recording.json" in `folder` (temp file beside it, renamed over);
// "err.transcribe.read" {reason} on failure.
Status write_record(const std::filesystem::path& folder, const Record& record);

// Whether `id` is a recording id a command may name: not empty, ASCII letters, digits and "-".
bool valid_recording_id(std::string_view id);
// The folder of recording `id` in the vault at `vault_root`; "err.transcribe.missing" when the id
// breaks the rule, the folder does not exist or it is a link leading out of the vault.
Result<std::filesystem::path> recording_folder(const std::filesystem::path& vault_root, std::string_view id);

// "rec-" and the milliseconds since 1970 (0 before it).
std::string recording_id_at(std::int64_t unix_ms);
std::int64_t now_unix_ms();

struct NewRecordingFolder {
  std::string id;
  std::filesystem::path folder;
};
// Creates the folder of a new recording exclusively: "rec-{ms}", or on a clash with an existing
// folder the next free millisecond, so no other recording's folder is ever reused.
// "err.transcribe.read" {reason} when the folder cannot be created.
Result<NewRecordingFolder> create_recording_folder(const std::filesystem::path& vault_root, std::int64_t unix_ms);

// The page forms in the answer of `read_recording`: the marks as {"at","kind"}, and one piece as
// {"start","end","text","speaker" (number or null),"marks" (its mark kinds)}.
Json marks_page_json(const std::vector<Mark>& marks);
Json piece_view_json(const PieceRecord& piece, const std::vector<std::string>& marks);

}  // namespace zq::speech
