// EPUB 3: a title page, one XHTML page per chapter, the pictures the chapters show, the table of
// contents, a style sheet with the book's alignments, the two carried fonts and the package
// document; "mimetype" first and stored, pictures stored, the rest deflated, all dated 1980.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "heading_ids.h"
#include "zip_writer.h"
#include "zq/export/export.h"
#include "zq/export/html.h"

namespace zq::book {

namespace fs = std::filesystem;

namespace {

// Gives the extension without its dot and with ASCII letters lowered, so "Map.PNG" gives "png" and
// a name with no extension gives "". Other bytes stay as they are, whatever the locale. The media
// type and the picture's name in the package both come from this value.
std::string lower_ext(const fs::path& p) {
  std::string e = path_text(p.extension());
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

// Three is the least width, not a limit: 7 gives "007" and 1000 gives "1000", so names stay
// distinct past 999.
std::string three(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03zu", n);
  return buf;
}

// The full-path here must stay equal to the name under which export_epub adds the package
// document, or a reader cannot find the book.
constexpr std::string_view CONTAINER =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "  <rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>\n"
    "</container>\n";

// The font addresses are relative to OEBPS/book.css, so they must match the font entries that
// export_epub adds under OEBPS/fonts/.
constexpr std::string_view STYLE =
    "@font-face { font-family: 'Noto Serif Bengali'; src: url(fonts/NotoSerifBengali-Regular.ttf); font-weight: normal; font-style: normal; }\n"
    "@font-face { font-family: 'Noto Serif Bengali'; src: url(fonts/NotoSerifBengali-Bold.ttf); font-weight: bold; font-style: normal; }\n"
    "body { font-family: 'Noto Serif Bengali', 'Kalpurush', 'Nirmala UI', serif; line-height: 1.7; }\n"
    "h1 { margin: 2em 0 1em; }\n"
    ".cover { margin-top: 30%; text-align: center; }\n"
    ".cover .author { font-size: 1.2em; }\n"
    "img { max-width: 100%; }\n"
    "blockquote { margin: 1em 2em; font-style: italic; }\n"
    "table { border-collapse: collapse; }\n"
    "td, th { border: 1px solid #999; padding: 0.2em 0.5em; }\n";

// The time is broken down as UTC because the format ends in a literal "Z"; local time here would
// give a wrong moment.
std::string utc_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Goes by the extension alone and does not look at the file's bytes. None means that the format is
// not carried, and epub_image_source then refuses the picture.
std::optional<std::string> image_media_type(const fs::path& file) {
  const std::string e = lower_ext(file);
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "gif") return "image/gif";
  if (e == "webp") return "image/webp";
  if (e == "svg") return "image/svg+xml";
  return std::nullopt;
}

// Weighs ASCII letters against characters of the Bengali block in the title and the raw Markdown,
// so letters in link addresses count too. "PNG-তে" has three against two and gives "en". A Bengali
// character counts once, since its second and third bytes match neither test.
std::string book_language(std::string_view title, const std::vector<Note>& notes) {
  std::uint64_t latin = 0, bengali = 0;
  auto count = [&](std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ++latin;
      // U+0980..U+09FF is E0 A6 80 .. E0 A7 BF in UTF-8.
      else if (c == 0xE0 && i + 2 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) == 0xA6 || static_cast<unsigned char>(s[i + 1]) == 0xA7))
        ++bengali;
    }
  };
  count(title);
  for (const auto& n : notes) count(n.body);
  // A tie gives "bn", and so does a book with no letters of either kind.
  return latin > bengali ? "en" : "bn";
}

// The title is escaped here, so callers pass it raw; the body goes in as it stands and must
// already be well-formed XHTML. The style sheet's address is relative, which ties these pages to
// the OEBPS folder itself.
std::string xhtml_page(std::string_view lang, std::string_view title, std::string_view body) {
  std::string l(lang);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"" + l +
         "\" xml:lang=\"" + l + "\">\n<head><meta charset=\"UTF-8\"/><title>" + escape_html(title) +
         "</title><link rel=\"stylesheet\" href=\"book.css\"/></head>\n<body>\n" + std::string(body) +
         "\n</body>\n</html>\n";
}

// Answers the src attribute for a picture and records it in the list on first use. Its number is
// its place in the list plus one, so entries must not be reordered or removed afterwards:
// export_epub works out the same names again from those places. A path met again reuses its
// number.
std::optional<std::string> epub_image_source(std::vector<EpubImage>& images, const fs::path& file) {
  auto type = image_media_type(file);
  if (!type) return std::nullopt;
  std::size_t number = 0;
  for (std::size_t i = 0; i < images.size(); ++i)
    if (images[i].path == file) number = i + 1;
  if (number == 0) {
    // Only a picture that can be read enters the package; a chapter never names a missing entry.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    // The bytes are dropped after this test and read again when the picture is packed, so the list
    // holds only paths and types.
    if (auto probe = read_file(file); !probe) return std::nullopt;
    images.push_back({file, *type});
    number = images.size();
  }
  // As the second picture in the list, "Map.PNG" becomes src="images/picture-002.png".
  return "src=\"images/picture-" + three(number) + "." + lower_ext(file) + "\"";
}

// Builds the whole package in memory and hands it to write_export last, so a failure before that
// leaves the output path untouched. The order matters: rendering the chapters fills the picture
// list, and the package document can be written only when the manifest and spine are complete.
Status export_epub(const Vault& vault, std::string_view folder, const fs::path& out) {
  auto eb = book_for_export(vault, folder);
  if (!eb) return std::unexpected(eb.error());
  auto fonts = carried_fonts();
  if (!fonts) return std::unexpected(fonts.error());
  const Book& b = eb->book;
  const std::string lang = book_language(b.title, eb->notes);
  // For text put straight into markup. Calls to xhtml_page take b.title for the page title
  // instead, since an escaped "&amp;" would be escaped a second time there.
  const std::string title = escape_html(b.title);

  ZipWriter zip;
  auto add = [&](std::string_view name, std::string_view bytes, bool stored) -> Status {
    if (auto r = zip.add(name, bytes, stored); !r) return std::unexpected(err_reason("err.export.failed", r.error()));
    return {};
  };
  // Readers recognise an EPUB by this entry's plain bytes at the start of the archive, so nothing
  // may be added before it and it must not be compressed.
  if (auto r = add("mimetype", "application/epub+zip", true); !r) return r;
  if (auto r = add("META-INF/container.xml", CONTAINER, false); !r) return r;
  std::string author = b.author.empty() ? "" : "<p class=\"author\">" + escape_html(b.author) + "</p>";
  if (auto r = add("OEBPS/title.xhtml",
                   xhtml_page(lang, b.title, "<section class=\"cover\"><h1>" + title + "</h1>" + author + "</section>"),
                   false);
      !r)
    return r;
  // The manifest, spine and contents list grow beside the entries they name. Their addresses leave
  // out "OEBPS/" because they are relative to files in that folder.
  std::string manifest = "<item id=\"title\" href=\"title.xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  std::string spine = "<itemref idref=\"title\"/>\n";
  std::string toc;

  std::vector<EpubImage> images;
  // Each chapter is a page of its own; its ids are still the book's, as the print view and the
  // Word document name them. Links the book cannot follow are written as their text, so that
  // readers that check the package take it.
  DocumentIds ids;
  for (std::size_t n = 1; n <= eb->notes.size(); ++n) {
    const Note& note = eb->notes[n - 1];
    const std::string file = "chapter-" + three(n) + ".xhtml";
    // The callback appends to the picture list while the chapter renders. The shared ids keep
    // heading ids distinct across chapters, and the last argument turns links the book cannot
    // follow into plain text. Note headings come out one level lower, which leaves h1 to the
    // chapter title added below.
    std::string html = markdown_to_html(
        vault, note, [&](const fs::path& p) { return epub_image_source(images, p); }, ids, true);
    const std::string t = escape_html(note.title);
    if (auto r = add("OEBPS/" + file, xhtml_page(lang, note.title, "<section><h1>" + t + "</h1>\n" + html + "</section>"),
                     false);
        !r)
      return r;
    // The letter before the number is needed because an XML id cannot start with a digit; "c" and
    // "p" also keep chapters and pictures apart.
    manifest += "<item id=\"c" + std::to_string(n) + "\" href=\"" + file + "\" media-type=\"application/xhtml+xml\"/>\n";
    spine += "<itemref idref=\"c" + std::to_string(n) + "\"/>\n";
    toc += "<li><a href=\"" + file + "\">" + t + "</a></li>\n";
  }
  for (std::size_t n = 1; n <= images.size(); ++n) {
    auto bytes = read_file(images[n - 1].path);
    // A picture that was readable during rendering but is not now fails the export, because a
    // chapter already refers to it.
    if (!bytes) return std::unexpected(err_reason("err.export.failed", bytes.error()));
    const std::string name = "images/picture-" + three(n) + "." + lower_ext(images[n - 1].path);
    if (auto r = add("OEBPS/" + name, *bytes, true); !r) return r;
    manifest += "<item id=\"p" + std::to_string(n) + "\" href=\"" + name + "\" media-type=\"" + images[n - 1].media_type +
                "\"/>\n";
  }
  if (auto r = add("OEBPS/nav.xhtml",
                   xhtml_page(lang, b.title,
                              "<nav epub:type=\"toc\" id=\"toc\"><h1>" + title + "</h1>\n<ol>\n" + toc + "</ol></nav>"),
                   false);
      !r)
    return r;
  std::string css(STYLE);
  // These are defaults for the book: a paragraph or heading with its own alignment marker carries
  // an inline style, which wins over them.
  if (b.align == Align::Justify) css += "p, li, blockquote { text-align: justify; }\n";
  if (b.heading_align == HeadingAlign::Center) css += "h1, h2, h3, h4, h5, h6 { text-align: center; }\n";
  if (auto r = add("OEBPS/book.css", css, false); !r) return r;
  if (auto r = add("OEBPS/fonts/NotoSerifBengali-Regular.ttf", fonts->regular, false); !r) return r;
  manifest += "<item id=\"font-regular\" href=\"fonts/NotoSerifBengali-Regular.ttf\" media-type=\"font/ttf\"/>\n";
  if (auto r = add("OEBPS/fonts/NotoSerifBengali-Bold.ttf", fonts->bold, false); !r) return r;
  manifest += "<item id=\"font-bold\" href=\"fonts/NotoSerifBengali-Bold.ttf\" media-type=\"font/ttf\"/>\n";

  // With no author the element is left out whole, not written empty.
  std::string creator = b.author.empty() ? "" : "<dc:creator>" + escape_html(b.author) + "</dc:creator>\n";
  // The package's unique-identifier attribute points to the dc:identifier element through the id
  // "id", so the two must change together. The contents page and style sheet are listed here
  // directly; the other items come from the gathered manifest.
  std::string opf = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\" xml:lang=\"" +
                    lang + "\">\n<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<dc:identifier id=\"id\">" +
                    epub_identifier(b.title, b.author) + "</dc:identifier>\n<dc:title>" + title + "</dc:title>\n" + creator +
                    "<dc:language>" + lang + "</dc:language>\n<meta property=\"dcterms:modified\">" + utc_now() +
                    "</meta>\n</metadata>\n<manifest>\n"
                    "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
                    "<item id=\"css\" href=\"book.css\" media-type=\"text/css\"/>\n" +
                    manifest + "</manifest>\n<spine>\n" + spine + "</spine>\n</package>\n";
  if (auto r = add("OEBPS/content.opf", opf, false); !r) return r;
  auto bytes = zip.finish();
  if (!bytes) return std::unexpected(err_reason("err.export.failed", bytes.error()));
  return write_export(out, *bytes);
}

}  // namespace zq::book
