// Bindings and bodies of the export commands. PDFs are printed from HTML the program renders
// itself (the book's print view, or the note with its title), so what is printed never depends
// on the page's state and no script runs while printing.
#include "commands/export.h"

#include "zq/base/files.h"
#include "zq/base/text.h"

#include "commands.h"
#include "commands/notes.h"
#include "zq/export/export.h"
#include "zq/export/html.h"
#include "zq/i18n.h"

namespace zarni {

namespace bk = zq::book;
namespace fs = std::filesystem;
using zq::Json;

namespace {
// A dialog's answer as a path: a local file address is decoded, another address names no file.
std::optional<fs::path> dialog_path(const fs::path& picked) {
  auto text = zq::dialog_answer_path(picked.string());
  if (!text) return std::nullopt;
  return fs::path(*text);
}

// Only the last component counts: "Notes/a.md" passes, while "", "Notes/" and "a/.." are refused,
// so the stem taken later always has something to suggest.
bool has_name(std::string_view source) {
  const fs::path name = fs::path(std::string(source)).filename();
  return !name.empty() && name != ".." && name != ".";
}

Answer path_answer(const fs::path& p) { return Json(zq::path_text(p)); }

// The empty component appended to the root makes the address end in a slash. Relative addresses in
// the printed page then resolve inside the vault folder and not beside it.
std::string vault_base_uri(const zq::Vault& v) {
  auto src = bk::file_image_source(fs::absolute(v.root()) / "");
  // `src="file:///…/"` → the address alone.
  return src->substr(5, src->size() - 6);
}

// Both PDF commands print through here, so a failed print reaches the page as "err.export.failed"
// with the shell's text as its reason.
zq::Status print(App& app, const std::string& html, const std::string& base, const fs::path& out) {
  if (auto r = app.shell.print_pdf(html, base, out); !r)
    return std::unexpected(zq::err_reason("err.export.failed", r.error()));
  return {};
}

}  // namespace

std::optional<fs::path> choose_export_file(App& app, std::string_view source, std::string_view filter_key,
                                           std::string_view extension) {
  // Tested before the dialog opens, so a source without a name shows no dialog and ends like a
  // cancelled one.
  if (!has_name(source)) return std::nullopt;
  const fs::path name = fs::path(std::string(source)).filename();
  // Only the last extension is dropped: "Trips/Plan v1.2.md" with "pdf" suggests "Plan v1.2.pdf".
  const std::string suggested = zq::path_text(name.stem()) + "." + std::string(extension);
  auto picked = app.shell.dialogs().save_file(zq::i18n::translate("native.dialog.export"), suggested,
                                              {{zq::i18n::translate(filter_key), {std::string(extension)}}});
  if (!picked) return std::nullopt;
  // An answer that is no local file leaves `out` empty, which callers treat as a cancelled dialog.
  // A bare file name has an empty parent path, so the cleanup then looks in the current folder.
  auto out = dialog_path(*picked);
  // The export is written beside its name through a temp file: one that a killed export left in
  // this folder goes now (only ours, by their exact names, and only when no writer holds them).
  if (out) zq::remove_stale_temp_files_in(out->parent_path().empty() ? fs::path(".") : out->parent_path());
  return out;
}

// The ".md" is there for `choose_export_file`, which strips one extension: without it the title
// "Vol. 2" would be suggested as "Vol". Slashes must go too, or only the text after the last one
// would count as the name. "A/B: C" becomes "A B  C.md". Working byte by byte is sound for UTF-8,
// as the replaced characters are ASCII and never occur inside a longer sequence.
std::string book_export_source(std::string_view title) {
  std::string out(title);
  for (char& c : out)
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = ' ';
  return out + ".md";
}

void register_export(CommandTable& t) {
  t.add("export_book", [](Call& c) -> Answer {
    auto folder = c.text("folder");
    auto kind = c.text("kind");
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    auto book = bk::read_book(*v, folder);
    if (!book) return std::unexpected(book.error());
    // `read_book` has two ways to give nothing: a failure, passed on above, and an empty result
    // for a folder that holds no book.
    if (!*book) return std::unexpected(zq::err("err.book.none"));
    // A kind other than "pdf" or "word" is exported as EPUB; the dialog's filter, the extension
    // and the branch below all follow from these two flags.
    const bool pdf = kind == "pdf", word = kind == "word";
    const std::string_view key = pdf ? "native.dialog.pdf" : word ? "native.dialog.word" : "native.dialog.epub";
    const std::string_view ext = pdf ? "pdf" : word ? "docx" : "epub";
    auto out = choose_export_file(c.app, book_export_source((*book)->title), key, ext);
    if (!out) return Json(nullptr);
    if (word) {
      if (auto r = bk::export_book_docx(*v, folder, *out); !r) return std::unexpected(r.error());
    } else if (!pdf) {
      if (auto r = bk::export_epub(*v, folder, *out); !r) return std::unexpected(r.error());
    } else {
      auto body = bk::book_html(*v, folder, bk::file_image_source);
      if (!body) return std::unexpected(body.error());
      // The notes are fetched besides the finished HTML because the document's language is worked
      // out from the title and the notes.
      auto eb = bk::book_for_export(*v, folder);
      if (!eb) return std::unexpected(eb.error());
      const std::string lang = bk::book_language((*book)->title, eb->notes);
      if (auto r = print(c.app, bk::print_document(lang, (*book)->title, *body), vault_base_uri(*v), *out); !r)
        return std::unexpected(r.error());
    }
    return path_answer(*out);
  });

  t.add("export_pdf", [](Call& c) -> Answer {
    auto path = c.text("path");
    if (c.bad()) return Json();
    // Stands before the vault is asked for, so a path without a name answers null even when no
    // vault is open.
    if (!has_name(path)) return Json(nullptr);
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    auto out = choose_export_file(c.app, path, "native.dialog.pdf", "pdf");
    if (!out) return Json(nullptr);
    // The note is read after the dialog has closed, so the PDF holds what the file contains then,
    // not when the command began.
    auto split = v->read_note_file(path);
    if (!split) return std::unexpected(split.error());
    // A path that cannot be normalised is used as it came.
    auto normal = zq::normalise_rel(path);
    zq::Note note = zq::Note::from_parts(normal ? *normal : path, split->meta, split->body);
    std::string cls = "note";
    if (note.align == zq::Align::Justify) cls += " justify";
    if (note.heading_align == zq::HeadingAlign::Center) cls += " center-headings";
    // The title is plain text and must be escaped before it enters the markup; the body gets its
    // markup from the Markdown conversion. A justified note with centred headings has the class
    // "note justify center-headings".
    const std::string body = "<article class=\"" + cls + "\"><h1>" + bk::escape_html(note.title) + "</h1>" +
                             bk::markdown_to_html(*v, note, bk::file_image_source) + "</article>";
    const std::string lang = bk::book_language(note.title, {note});
    if (auto r = print(c.app, bk::print_document(lang, note.title, body), vault_base_uri(*v), *out); !r)
      return std::unexpected(r.error());
    return path_answer(*out);
  });

  t.add("export_word", [](Call& c) -> Answer {
    auto path = c.text("path");
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    // No separate name check is needed: `choose_export_file` gives none for a nameless path, which
    // answers null.
    auto out = choose_export_file(c.app, path, "native.dialog.word", "docx");
    if (!out) return Json(nullptr);
    if (auto r = bk::export_note_docx(*v, path, *out); !r) return std::unexpected(r.error());
    return path_answer(*out);
  });
}

}  // namespace zarni
