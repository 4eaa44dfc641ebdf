// Books as the page sees them: a folder of the vault holding ".book.json" (zq/vault/book_file.h)
// whose chapters are the Markdown notes lying directly in it. Everything but what the user chose
// (title, author, order, target, alignments) is worked out from the folder on every read; the
// book code changes no note, and the only file it writes is the book file.
//
// Invariants: chapter order is the stored order's names that exist (repeats kept), then every
// other note name in byte order; `words` is the sum of the chapters' `count_words`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/vault/book_file.h"
#include "zq/vault/note.h"
#include "zq/vault/vault.h"

namespace zq::book {

struct Chapter {
  std::string path;   // the folder text, "/" and the file name
  std::string title;  // the file name without ".md"
  std::uint64_t words = 0;
  bool operator==(const Chapter&) const = default;
};

struct Book {
  std::string folder;  // as the caller gave it
  std::string title;   // the stored title, or the folder's name when that is blank
  std::string author;
  std::optional<std::uint32_t> target_words;
  Align align = Align::Left;
  HeadingAlign heading_align = HeadingAlign::Left;
  std::vector<Chapter> chapters;
  std::uint64_t words = 0;
};

// JSON forms, keys in this order: Book {folder,title,author,target_words,align,heading_align,
// chapters,words}; Chapter {path,title,words}.
void to_json(Json& j, const Chapter& c);
void to_json(Json& j, const Book& b);

// Words of a note body: text runs and inline code of the CommonMark tree (tables, strikethrough,
// task lists), outside pictures, cut at white space, "/", "|", "—" and "–"; a piece counts when it
// holds a letter or a digit.
std::uint64_t count_words(std::string_view markdown);

// "&" "<" ">" and '"' as entities, in that order; the apostrophe stays.
std::string escape_html(std::string_view text);

// None when the folder has no book file.
Result<std::optional<Book>> read_book(const Vault& vault, std::string_view folder);
// Vault-relative folders holding ".book.json", below the root, in byte order. Hidden folders are
// skipped; a linked folder is followed once (a link back to a parent never loops).
std::vector<std::string> list_books(const Vault& vault);

Result<Book> set_book(const Vault& vault, std::string_view folder, std::string_view title,
                      std::string_view author, std::optional<std::uint32_t> target_words);
Result<Book> set_book_align(const Vault& vault, std::string_view folder, Align align);
Result<Book> set_book_heading_align(const Vault& vault, std::string_view folder, HeadingAlign align);
Result<Book> order_chapters(const Vault& vault, std::string_view folder,
                            const std::vector<std::string>& paths);
Status unset_book(const Vault& vault, std::string_view folder);

struct ExportBook {
  Book book;
  std::vector<Note> notes;  // one per chapter, in chapter order
};
// "err.book.none" (no book file), "err.book.empty" (no chapter), or a chapter's read failure.
Result<ExportBook> book_for_export(const Vault& vault, std::string_view folder);

// The whole book as HTML for the print view: a cover header, then one section per chapter.
// Pictures carry `data-file` with their file path unless another picture source is given.
Result<std::string> book_html(const Vault& vault, std::string_view folder);
Result<std::string> book_html(const Vault& vault, std::string_view folder,
                              const std::function<std::optional<std::string>(const std::filesystem::path&)>& images);

// A whole HTML page around a body for printing to PDF: the book's fonts, the alignment classes
// of `book_html`, each chapter on a new page, pictures no wider than the page.
std::string print_document(std::string_view lang, std::string_view title, std::string_view body);

}  // namespace zq::book
