// Reading scan files into pages: a picture (PNG or JPEG, recognised by its bytes) is one page,
// stored with its own bytes; each page of a PDF is drawn on white at up to 300 dots per inch
// with its longest side at most 4200 pixels and stored as a grey PNG. Every page reaches the
// caller's callback as 8-bit grey pixels beside the picture to store.
// Invariants: one page's pixels at a time (a page is handed over before the next is drawn); a
// picture whose header declares more than MAX_PICTURE_PIXELS is refused before it is decoded;
// the reader's own failure texts never reach the user ("err.scan.unreadable" {name}).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"

namespace zq::ocr {

struct ScanPage {
  std::vector<std::uint8_t> grey;  // one byte a pixel (0 black, 255 white), rows top to bottom
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> picture;  // the bytes to store for the page
  std::string extension;              // "png" or "jpg"
};

// Larger pictures are refused unread: their pixels alone would take gigabytes.
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = 100'000'000;
inline constexpr float PDF_MAX_SIDE = 4200.0f;
inline constexpr float PDF_MAX_SCALE = 4.1666665f;  // 300 / 72

// Index of the page in its file (from 0), the file's page count, the page. True: go on.
using PageCallback = std::function<Result<bool>(std::uint32_t index, std::uint32_t count, ScanPage page)>;

// "pdf", "png", "jpg" or "jpeg" from the extension (ASCII letters lower-cased), else none.
std::optional<std::string> scan_file_kind(const std::filesystem::path& path);
// The scale a PDF page of this shown size (points) is drawn at.
float pdf_page_scale(double width_points, double height_points);
// Calls back once per page, in order. "err.scan.unsupported" / "err.scan.unreadable" {name}, or
// the callback's error unchanged.
Status read_scan_file(const std::filesystem::path& path, const PageCallback& on_page);

// A picture's bytes decoded by content and made 8-bit grey (transparent parts on white);
// the reader's text on failure.
std::expected<ScanPage, std::string> decode_picture(const std::vector<std::uint8_t>& bytes);

}  // namespace zq::ocr
