// Giving a printed PDF the text of its shaped glyph runs back. The PDF writer under WebKitGTK
// draws each run glyph by glyph and reads each glyph's text from the font's character map alone,
// so a conjunct (a glyph no character maps to) loses its text and a vowel sign drawn before its
// consonant comes out of order. The document's own words, shaped with the embedded font, tell
// which text each glyph cluster stands for; a run whose glyphs read otherwise is wrapped in a
// marked-content span that carries its real text.
//
// Only a run whose every glyph is explained by a cluster of the document's words (or is a white
// space glyph) is given a text, and only when that text differs from what its glyphs already read;
// every other run and everything the pages draw stay as they were. A file that cannot be read as
// such a PDF is left untouched.
#pragma once
#include <filesystem>
#include <string>

namespace zq::platform {

// `html` is the document the PDF was printed from: its words are the texts runs are matched to.
// Rewrites `pdf` in place (through a temp file beside it) when at least one run got its text;
// answers whether it did.
bool restore_pdf_text(const std::filesystem::path& pdf, const std::string& html);

}  // namespace zq::platform
