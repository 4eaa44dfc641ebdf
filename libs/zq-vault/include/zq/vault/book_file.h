// A book's record file ".book.json" in its folder: the title, author, chapter order, word target
// and the book-wide alignments. Reading never reports a broken file (it reads as the default
// record); writing is atomic and in the one fixed layout (two-space indent, members in order).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/vault/align.h"
#include "zq/base/error.h"

namespace zq {

inline constexpr std::string_view BOOK_FILE = ".book.json";
// The most entries of the stored order that are read; those past it are ignored.
inline constexpr std::size_t BOOK_ORDER_LIMIT = 10000;

struct BookFile {
  std::string title;
  std::string author;
  std::vector<std::string> order;  // chapter file names, such as "01 Start.md"; plain names
  std::optional<std::uint32_t> target_words;
  Align align = Align::Left;
  HeadingAlign heading_align = HeadingAlign::Left;
  bool operator==(const BookFile&) const = default;
};

// The text of the file: {title, author, order, target_words, [align], [heading_align]} and "\n".
std::string book_file_text(const BookFile& book);
// Parses the file's text; anything unreadable gives the default record, and so does an order
// entry that is not a plain file name (zq::is_plain_name). The first BOOK_ORDER_LIMIT entries of
// the order are kept.
BookFile parse_book_file(std::string_view text);

// The book folder's full path: "err.vault.outside" {path} for a text that is not plain names,
// "err.book.none" {path} when it is not an existing folder.
Result<std::filesystem::path> book_folder(const std::filesystem::path& root, std::string_view folder);
// None when the folder has no readable book file.
Result<std::optional<BookFile>> read_book_file(const std::filesystem::path& root, std::string_view folder);
// "err.book.write" {reason} when the file cannot be written.
Status write_book_file(const std::filesystem::path& root, std::string_view folder, const BookFile& book);

// A note renamed inside one folder: its old file name in that folder's chapter order becomes the new
// one. Does nothing when the folders differ or the folder holds no book file; reports nothing.
void rename_in_book_order(const std::filesystem::path& root, std::string_view old_path, std::string_view new_path);

}  // namespace zq
