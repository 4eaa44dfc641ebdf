// The book view and the bodies of the book commands. Every read lists the folder and reads each
// chapter note afresh; changes read the whole record, change one thing and write it whole
// (atomically, through the vault's book-file writer).
#include "zq/export/book.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "cmark_tree.h"
#include "heading_ids.h"
#include "zq/base/files.h"
#include "zq/export/html.h"

namespace zq::book {

namespace fs = std::filesystem;

void to_json(Json& j, const Chapter& c) {
  j = Json::object();
  j["path"] = c.path;
  j["title"] = c.title;
  j["words"] = c.words;
}

// An unset target is written as null rather than left out, so a reader finds the same eight keys
// whether or not the user set one. The chapters go through the overload above.
void to_json(Json& j, const Book& b) {
  j = Json::object();
  j["folder"] = b.folder;
  j["title"] = b.title;
  j["author"] = b.author;
  j["target_words"] = b.target_words ? Json(*b.target_words) : Json(nullptr);
  j["align"] = b.align;
  j["heading_align"] = b.heading_align;
  j["chapters"] = b.chapters;
  j["words"] = b.words;
}

// One pass over the input, so the "&" of an entity just written is not escaped again: a<b & "c"
// becomes a&lt;b &amp; &quot;c&quot;. As the apostrophe passes through, attributes built from the
// result have to stand in double quotes.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

bool separates(UChar32 c) {
  return c == '/' || c == '|' || c == 0x2014 || c == 0x2013 || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// The number types beyond decimal digits let a piece such as "Ⅷ" or "½" count as a word, while a
// lone "***" or "..." does not.
bool wordish(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Counts pieces by remembering whether the current one has held a letter or digit, and adds that
// flag as 0 or 1 at each separator. "well/known — 42 ..." splits into "well", "known", empty
// pieces, "42" and "...", which gives 3.
std::uint64_t words_in(std::string_view s) {
  std::uint64_t n = 0;
  bool piece_counts = false;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    // A malformed byte becomes U+FFFD, which neither separates nor counts, so damaged text inside
    // a word does not split it.
    if (c < 0) c = 0xFFFD;
    if (separates(c)) {
      n += piece_counts;
      piece_counts = false;
    } else if (wordish(c)) {
      piece_counts = true;
    }
  }
  // The last piece has no separator after it, so its flag is added here; without this "one two"
  // would count as 1.
  return n + piece_counts;
}

// Cuts at the last dot, so "part.1.md" gives "part.1"; a name with no dot comes back whole.
std::string file_stem(std::string_view name) { return std::string(name.substr(0, name.rfind('.'))); }

// Builds the answer by reading the folder again, so the caller gets the chapters and counts as
// they are on disk after the write. A book file missing at this point is an error here, although
// read_book reports it as a success holding nothing.
Result<Book> after_write(const Vault& vault, std::string_view folder) {
  auto b = read_book(vault, folder);
  if (!b) return std::unexpected(b.error());
  if (!*b) return std::unexpected(err_reason("err.book.write", "the book file was not kept"));
  return std::move(**b);
}

// A folder without a book file starts from a default record, so the first change made through here
// turns the folder into a book. Fields the change does not touch are written back as they were
// read. A failed read returns before the write, so an unreadable book file is not replaced by
// defaults.
template <class Change>
Result<Book> change_book(const Vault& vault, std::string_view folder, Change change) {
  auto file = read_book_file(vault.root(), folder);
  if (!file) return std::unexpected(file.error());
  BookFile record = file->value_or(BookFile{});
  change(record);
  if (auto w = write_book_file(vault.root(), folder, record); !w) return std::unexpected(w.error());
  return after_write(vault, folder);
}

// Strips ASCII white space only. Bytes of a multi-byte character never match these values, so no
// character is cut in half; a title made of other Unicode spaces survives this and is caught by
// blank when the book is read.
std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Empty text is blank. A malformed byte makes the text not blank, so such a title is kept rather
// than replaced by the folder's name.
bool blank(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

// Searches depth first, and a folder that cannot be listed ends only its own branch. Two paths are
// kept for each folder: the resolved one decides whether it lies in the vault and was seen before,
// the unresolved one is what gets reported, so a book behind a link is listed under the link's
// path.
void find_books(const fs::path& root, const fs::path& croot, const fs::path& dir, std::set<fs::path>& seen,
                std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.starts_with(".")) continue;
    std::error_code e;
    if (!fs::is_directory(p, e)) continue;
    // A folder reached twice (through a link) is searched only the first time, and one that a
    // link leads to outside the vault not at all.
    fs::path real = fs::canonical(p, e);
    if (e || !path_within(real, croot) || !seen.insert(real).second) continue;
    if (entry_within(p, BOOK_FILE) && fs::is_regular_file(p / BOOK_FILE, e))
      out.push_back(slash_path(p.lexically_relative(root)));
    // The search goes on below a folder that is itself a book, so a book nested inside another is
    // listed too.
    find_books(root, croot, p, seen, out);
  }
}

}  // namespace

std::uint64_t count_words(std::string_view markdown) {
  Tree t = parse_markdown(markdown);
  // Has to come before counting, since each text node is counted on its own: "snake_case" left as
  // "snake", "_" and "case" would give 2 words instead of 1. Only siblings are joined, so
  // "un*believ*able" still counts as 3.
  merge_texts(t.doc.get());
  std::uint64_t n = 0;
  // A depth rather than a flag, because a picture's description may hold another picture; leaving
  // the inner one must not start counting the rest of the outer description.
  int image_depth = 0;
  cmark_iter* it = cmark_iter_new(t.doc.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it);
    const auto type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      if (ev == CMARK_EVENT_ENTER) ++image_depth;
      else if (image_depth > 0) --image_depth;
      continue;
    }
    if (ev != CMARK_EVENT_ENTER || image_depth > 0) continue;
    // Code blocks count like prose, with their line ends separating words. Raw HTML nodes are
    // passed over.
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_CODE_BLOCK)
      if (const char* lit = cmark_node_get_literal(node)) n += words_in(lit);
  }
  cmark_iter_free(it);
  return n;
}

Result<std::optional<Book>> read_book(const Vault& vault, std::string_view folder) {
  auto file = read_book_file(vault.root(), folder);
  if (!file) return std::unexpected(file.error());
  // No book file is a success holding nothing, which callers must check apart from the error case.
  if (!*file) return std::optional<Book>{};
  auto dir = book_folder(vault.root(), folder);
  if (!dir) return std::unexpected(dir.error());

  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  if (ec) return std::unexpected(err_reason("err.book.write", ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(err_reason("err.book.write", ec.message()));
    std::error_code e;
    // The test follows links, so a link to a note file is a chapter, while a folder named "x.md"
    // is not.
    if (!fs::is_regular_file(it->path(), e)) continue;
    std::string name = path_text(it->path().filename());
    auto dot = name.rfind('.');
    // The extension is matched by exact case, so "A.MD" is no chapter, and a file named just ".md"
    // is skipped because its only dot is at position 0.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
    names.push_back(std::move(name));
  }
  // Needed twice below: the binary search over names relies on it, and it gives the chapters
  // missing from the stored order their byte order.
  std::ranges::sort(names);

  const BookFile& record = **file;
  std::vector<std::string> chapters;
  std::unordered_set<std::string_view> ordered;
  // With a.md, b.md and c.md in the folder and the order c.md, x.md, a.md, c.md, this yields c.md,
  // a.md, c.md, and the next loop adds b.md. The name x.md is left out of the view but stays in
  // the stored record, so the chapter regains its place if the file returns.
  for (const auto& entry : record.order)
    if (std::ranges::binary_search(names, entry)) {
      chapters.push_back(entry);
      ordered.insert(entry);
    }
  for (const auto& name : names)
    if (!ordered.contains(name)) chapters.push_back(name);

  Book b;
  b.folder = std::string(folder);
  b.author = record.author;
  b.target_words = record.target_words;
  b.align = record.align;
  b.heading_align = record.heading_align;
  b.title = blank(record.title) ? path_text(dir->filename()) : record.title;
  // A chapter the order names more than once is listed each time but read once.
  std::unordered_map<std::string_view, std::size_t> first_at;
  for (const auto& name : chapters) {
    if (auto seen = first_at.find(name); seen != first_at.end()) {
      Chapter c = b.chapters[seen->second];
      // A repeat adds its words again: a 500-word chapter listed twice gives the book 1000.
      b.words += c.words;
      b.chapters.push_back(std::move(c));
      continue;
    }
    // An empty folder text means the vault root, where a leading "/" would change the path.
    std::string path = folder.empty() ? name : std::string(folder) + "/" + name;
    auto split = vault.read_note_file(path);
    // One unreadable chapter fails the whole read, so a total never silently lacks a chapter.
    if (!split) return std::unexpected(split.error());
    Chapter c{path, file_stem(name), count_words(split->body)};
    b.words += c.words;
    // The size before the append is the index this chapter is about to get.
    first_at.emplace(name, b.chapters.size());
    b.chapters.push_back(std::move(c));
  }
  return std::optional<Book>{std::move(b)};
}

std::vector<std::string> list_books(const Vault& vault) {
  std::vector<std::string> out;
  std::set<fs::path> seen;
  std::error_code ec;
  const fs::path croot = fs::canonical(vault.root(), ec);
  if (ec) return out;
  // Marking the root as seen keeps a link back to it from starting the whole search again.
  seen.insert(croot);
  find_books(vault.root(), croot, vault.root(), seen, out);
  std::ranges::sort(out);
  return out;
}

Result<Book> set_book(const Vault& vault, std::string_view folder, std::string_view title, std::string_view author,
                      std::optional<std::uint32_t> target_words) {
  return change_book(vault, folder, [&](BookFile& r) {
    r.title = trimmed(title);
    r.author = trimmed(author);
    // A target of 0 clears the target, the same as passing none.
    r.target_words = target_words && *target_words != 0 ? target_words : std::nullopt;
  });
}

Result<Book> set_book_align(const Vault& vault, std::string_view folder, Align align) {
  return change_book(vault, folder, [&](BookFile& r) { r.align = align; });
}

Result<Book> set_book_heading_align(const Vault& vault, std::string_view folder, HeadingAlign align) {
  return change_book(vault, folder, [&](BookFile& r) { r.heading_align = align; });
}

// Unlike the other setters this needs an existing book file and does not create one. Only the last
// part of each path is stored, and neither its folder nor its existence is checked here; read_book
// ignores names the folder lacks.
Result<Book> order_chapters(const Vault& vault, std::string_view folder, const std::vector<std::string>& paths) {
  auto file = read_book_file(vault.root(), folder);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::unexpected(err("err.book.none"));
  BookFile record = **file;
  record.order.clear();
  for (const auto& p : paths) {
    std::string_view s = p;
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    auto cut = s.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? s : s.substr(cut + 1);
    if (name.empty() || name == ".." || name == ".") continue;
    record.order.emplace_back(name);
  }
  if (auto w = write_book_file(vault.root(), folder, record); !w) return std::unexpected(w.error());
  auto b = read_book(vault, folder);
  if (!b) return std::unexpected(b.error());
  if (!*b) return std::unexpected(err("err.book.none"));
  return std::move(**b);
}

// Removes just the book file, and with it the stored title, author, target, order and alignments;
// the notes stay. A book file already gone counts as success, so the call can be repeated.
Status unset_book(const Vault& vault, std::string_view folder) {
  auto dir = book_folder(vault.root(), folder);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::remove(*dir / BOOK_FILE, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(err_reason("err.book.write", ec.message()));
  return {};
}

Result<ExportBook> book_for_export(const Vault& vault, std::string_view folder) {
  auto b = read_book(vault, folder);
  if (!b) return std::unexpected(b.error());
  if (!*b) return std::unexpected(err("err.book.none"));
  if ((*b)->chapters.empty()) return std::unexpected(err("err.book.empty"));
  ExportBook out{std::move(**b), {}};
  // The notes are read a second time here, because read_book keeps only their word counts.
  // Appending one note per chapter, repeats included, keeps both lists matched by index.
  for (const auto& c : out.book.chapters) {
    auto split = vault.read_note_file(c.path);
    if (!split) return std::unexpected(split.error());
    out.notes.push_back(Note::from_parts(c.path, split->meta, split->body));
  }
  return out;
}

Result<std::string> book_html(const Vault& vault, std::string_view folder) {
  return book_html(vault, folder, book_image_source);
}

Result<std::string> book_html(const Vault& vault, std::string_view folder,
                              const std::function<std::optional<std::string>(const fs::path&)>& images) {
  auto eb = book_for_export(vault, folder);
  if (!eb) return std::unexpected(eb.error());
  const Book& b = eb->book;
  std::string html = "<header class=\"book-cover\"><h1>" + escape_html(b.title) + "</h1>";
  if (!b.author.empty()) html += "<p class=\"book-author\">" + escape_html(b.author) + "</p>";
  html += "</header>";
  std::string cls = "book-chapter";
  if (b.align == Align::Justify) cls += " justify";
  if (b.heading_align == HeadingAlign::Center) cls += " center-headings";
  // Shared by all chapters, so a heading text used in two of them does not produce the same id
  // twice in the one document.
  DocumentIds ids;
  for (const auto& note : eb->notes) {
    // The chapter title takes the h1, and markdown_to_html moves the note's own headings one level
    // down, so they rank below it.
    html += "<section class=\"" + cls + "\"><h1>" + escape_html(note.title) + "</h1>";
    html += markdown_to_html(vault, note, images, ids, false);
    html += "</section>";
  }
  return html;
}

// The language and title are escaped but the body goes in as it is, so it must already be HTML
// such as book_html returns. The cover padding works out to 0.35 * 297 - 20 = 83.95 mm below the
// top margin.
std::string print_document(std::string_view lang, std::string_view title, std::string_view body) {
  return "<!DOCTYPE html>\n<html lang=\"" + escape_html(lang) + "\"><head><meta charset=\"utf-8\"><title>" +
         escape_html(title) +
         "</title><style>"
         "body { font-family: 'Noto Serif Bengali', serif; line-height: 1.7; font-size: 12pt; margin: 0; }"
         // The page is A4 with 20 mm margins: the cover starts 35% down the sheet (a percentage
         // padding would be a share of the page's width). Sizes are shares of the root font size.
         ".book-cover { text-align: center; padding-top: calc(0.35 * 297mm - 20mm); }"
         ".book-cover h1 { font-size: 2.4rem; margin-top: 0; }"
         ".book-cover .book-author { font-size: 1.3rem; }"
         ".book-chapter { break-before: page; }"
         ".justify p, .justify li, .justify blockquote { text-align: justify; }"
         ".center-headings h1, .center-headings h2, .center-headings h3, .center-headings h4, .center-headings h5,"
         " .center-headings h6 { text-align: center; }"
         "img { max-width: 100%; }"
         "blockquote { margin: 1em 2em; font-style: italic; }"
         "table { border-collapse: collapse; } td, th { border: 1px solid #999; padding: 0.2em 0.5em; }"
         "pre, code { font-family: monospace; }"
         // Code lines wrap at the margin instead of running off the page.
         "pre { white-space: pre-wrap; overflow-wrap: anywhere; }"
         "</style></head><body>" +
         std::string(body) + "</body></html>";
}

}  // namespace zq::book
