// PDF files of the exports: the window system's print of an HTML document (zq/platform/print_pdf.h),
// then the text pass that gives the printed runs the document's own words back.
//
// The PDF writer under WebKitGTK draws each shaped run glyph by glyph and reads each glyph's text
// from the font's character map alone, so a conjunct (a glyph no character maps to) loses its text
// and a vowel sign drawn before its consonant comes out of order. The document's words, shaped
// with the embedded font, tell which text each glyph cluster stands for; a run whose glyphs read
// otherwise is wrapped in a marked-content span that carries its real text (ActualText). Glyphs no
// cluster explains (a symbol without a font, drawn as the font's empty glyph) keep what their map
// gives them inside that text. Right-to-left runs and text the document's words do not hold (such
// as CSS-generated text) keep what the writer gave them.
//
// This library is linked only where something prints (the windowed program and the tests): the
// headless host loads neither the window system nor the PDF reader the pass works with.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace zq::book {

// Prints `html` (addresses resolved against `base_uri`) to an A4 PDF at `out`, then gives its runs
// their text. The print's failure texts are those of print_html_to_pdf; a file whose text cannot
// be restored stays as printed.
std::expected<void, std::string> print_pdf(const std::string& html, const std::string& base_uri,
                                           const std::filesystem::path& out);

// The pass alone: rewrites `pdf` in place (through the one atomic writer) when at least one run got
// its text from the words of `html`, the document it was printed from; answers whether it did. A
// file that cannot be read as such a PDF is left untouched.
bool restore_pdf_text(const std::filesystem::path& pdf, const std::string& html);

}  // namespace zq::book
