// Markdown of one chapter as HTML (cmark-gfm with tables, strikethrough and task lists): the
// one-line alignment markers become paragraph and heading styles, headings move one level down,
// note-link brackets are dropped, raw HTML shows as escaped text, links with a script-capable
// scheme lose their link, headings get ids for the note's own links, and each picture found inside the vault is handed to the caller's
// callback, which decides how it is referred to. The output is well-formed XHTML (void elements
// closed), so the EPUB pages can take it as it is. Never fails.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zq/vault/note.h"
#include "zq/vault/vault.h"

namespace zq::book {

// Attribute text for a picture file (such as `src="images/picture-001.png"`), or none to leave
// the picture out.
using ImageSource = std::function<std::optional<std::string>(const std::filesystem::path& file)>;

// Headings get ids their note's own "#…" links reach (heading_ids.h); such a link points at its
// heading's id. One note as a document of its own; every other link is kept as written.
std::string markdown_to_html(const Vault& vault, const Note& chapter, const ImageSource& images);

// One chapter of a larger document: `ids` holds the ids its earlier chapters took. With
// `links_in_book`, a link that reaches nothing inside the document (a relative address of a file,
// or a "#…" that names no heading of the note) is written as its text.
struct DocumentIds;
std::string markdown_to_html(const Vault& vault, const Note& chapter, const ImageSource& images, DocumentIds& ids,
                             bool links_in_book);

// The print view's callback: `data-file="{escaped path}"`.
std::optional<std::string> book_image_source(const std::filesystem::path& file);

// Printing's callback: `src="file:///…"` with the path percent-encoded.
std::optional<std::string> file_image_source(const std::filesystem::path& file);

// True for a link destination whose scheme could run code or reach local files in the web view
// (javascript:, vbscript:, file:, data:), compared without regard to case or embedded controls.
bool unsafe_link(std::string_view destination);

}  // namespace zq::book
