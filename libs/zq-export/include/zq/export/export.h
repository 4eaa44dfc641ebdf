// The files written for the user: an EPUB 3 book, a Word document of a note or a book (with the
// Noto Serif Bengali faces embedded and obfuscated), each built whole in memory and written to a
// temp file beside the destination that is renamed over it only on success, so a failure leaves
// an existing file untouched and no partial one behind.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"
#include "zq/export/book.h"
#include "zq/vault/vault.h"

namespace zq::book {

// The two faces the program carries, read whole: "err.export.failed" {reason} when missing.
struct Fonts {
  std::string regular;  // NotoSerifBengali-Regular.ttf
  std::string bold;     // NotoSerifBengali-Bold.ttf
};
Result<Fonts> carried_fonts();

// ---- EPUB --------------------------------------------------------------------------------
struct EpubImage {
  std::filesystem::path path;
  std::string media_type;
};
std::optional<std::string> image_media_type(const std::filesystem::path& file);
// "en" when the title and bodies hold more ASCII letters than Bengali characters, else "bn".
std::string book_language(std::string_view title, const std::vector<Note>& notes);
// "urn:uuid:" and a version-4 form made from the title, the author and the clock.
std::string epub_identifier(std::string_view title, std::string_view author);
std::string xhtml_page(std::string_view lang, std::string_view title, std::string_view body);
// The picture's attributes in an EPUB chapter, adding it to `images`; none for a picture that
// cannot be read (so no chapter refers to a file the package lacks) or has no media type.
std::optional<std::string> epub_image_source(std::vector<EpubImage>& images, const std::filesystem::path& file);
Status export_epub(const Vault& vault, std::string_view folder, const std::filesystem::path& out);

// ---- Word ----------------------------------------------------------------------------------
Status export_note_docx(const Vault& vault, std::string_view note_path, const std::filesystem::path& out);
Status export_book_docx(const Vault& vault, std::string_view folder, const std::filesystem::path& out);

// The Word package's parts for a note or a book, in package order, fonts embedded; exposed for tests.
struct Part {
  std::string name;
  std::string bytes;
};
struct DocChapter {
  std::string path, title, body;
};
Result<std::vector<Part>> note_docx_parts(const Vault& vault, std::string_view note_path, std::string_view title,
                                          bool justify, bool center_headings, std::string_view body);
Result<std::vector<Part>> book_docx_parts(const Vault& vault, std::string_view title, std::string_view author,
                                          bool justify, bool center_headings, const std::vector<DocChapter>& chapters);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the clock and the name.
std::string font_key(std::string_view name);
// The first 32 bytes XORed with the key's bytes read from its digit pairs backwards.
std::string obfuscate_font(std::string bytes, std::string_view key);

// Writes bytes through a temp file in the destination's folder; "err.export.failed" {reason}.
Status write_export(const std::filesystem::path& out, std::string_view bytes);

}  // namespace zq::book
