// The scan record ("scan.json") and the scan folder: one folder per scan under
// "attachments/scans" of the vault, holding the record and one picture per page read.
// Invariants: the writer's text is fixed byte for byte (two-blank indentation, fields always in
// their order, shortest 32-bit float forms), so reading a written record and writing it again
// gives the same bytes; the reader is strict (one value, no repeated keys, exact types, a page
// picture named only by a plain file name) and every failure of it is the one error
// "err.scan.missing"; "scan.json" is replaced atomically.
// Ids are tested before the disk is touched.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"

namespace zq::ocr {

struct Doubt {
  std::string word;
  std::uint8_t certainty = 0;  // recognition confidence, a whole number
  float left = 0, top = 0, width = 0, height = 0;  // fractions of the page, origin top left
  bool operator==(const Doubt&) const = default;
};

struct PageRecord {
  std::string image;  // file name inside the scan folder
  std::string text;
  bool approved = false;
  std::vector<Doubt> doubts;
  bool operator==(const PageRecord&) const = default;
};

struct Record {
  std::string title;
  std::string language;  // "bn", "en" or "both"
  bool handwriting = false;
  bool with_print = false;
  std::uint64_t total = 0;
  std::vector<PageRecord> pages;
  std::optional<std::string> note;
  bool operator==(const Record&) const = default;
};

inline constexpr std::string_view SCAN_RECORD_FILE = "scan.json";
inline constexpr std::string_view SCANS_FOLDER = "attachments/scans";

// The record's exact text, without a line end after the closing brace.
std::string scan_record_text(const Record& r);
// Reads the whole text of "scan.json"; the reader's message on failure (never shown to the user).
std::expected<Record, std::string> record_from_json(std::string_view text);

// A box fraction as the record writes it: the shortest text that reads back as the same float,
// always with a fraction part, in exponent form below 0.000001 ("0.25", "1.0", "5e-7").
std::string record_float(float v);

// Not empty, and only ASCII letters, digits and "-".
bool valid_scan_id(std::string_view id);
// "page-" and the number padded to three digits, "." and the extension: page-001.png, page-1000.jpg.
std::string page_image_name(std::uint64_t number, std::string_view extension);

// "err.scan.read" {reason} of a file-system failure.
AppError scan_io_error(std::string reason);

// The existing folder of a scan; "err.scan.missing" for a bad id (without touching the disk), a
// folder that is not there or one that is a link leading out of the vault.
Result<std::filesystem::path> scan_folder(const std::filesystem::path& vault_root, std::string_view id);
// "err.scan.missing" for every failure, and for a record with a page picture that is a link
// leading out of the folder (zq::entry_within): `folder / image` of a record read here is always
// inside the folder.
Result<Record> read_scan_record(const std::filesystem::path& folder);
// Writes "scan.json" through a temp file in the folder; "err.scan.read" {reason} on failure.
Status write_scan_record(const std::filesystem::path& folder, const Record& r);

}  // namespace zq::ocr
