// Word documents (WordprocessingML) of our own: the Markdown of a note or a book walked on
// cmark-gfm's tree into paragraphs, runs, tables, pictures and hyperlinks, written as the parts of
// one package with the program's styles and list numbering; the two Noto Serif Bengali faces are
// embedded obfuscated as the last three parts. Every text and attribute is XML-escaped here; every
// part name occurs once; list levels deeper than the nine defined ones use the last (8).
#include <cmark-gfm-core-extensions.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "cmark_tree.h"
#include "heading_ids.h"
#include "zip_writer.h"
#include "zq/export/export.h"
#include "zq/export/html.h"
#include "zq/vault/align.h"

namespace zq::book {

namespace fs = std::filesystem;

namespace {

// The w namespace of the main, styles, numbering, settings and font table parts.
constexpr const char* NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* NS_R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Common prefix of the relationship types; the kind, such as "styles", "image" or "hyperlink", is
// appended where a relationship is written.
constexpr const char* REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* BENGALI_FONT = "Noto Serif Bengali";
// Six inches at 914400 EMU to the inch, which fits between the one-inch margins of the page set in
// document_xml.
constexpr std::uint64_t MAX_WIDTH_EMU = 5486400;

// Escapes text for both element content and attributes. The apostrophe needs no escape because
// attributes here are written in double quotes.
std::string xml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The cast to unsigned matters: where char is signed, the bytes of multi-byte UTF-8 are
      // negative, would compare below 0x20 and be dropped with the controls.
      default:
        // Controls other than tab, line feed and carriage return cannot stand in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        out += c;
    }
  }
  return out;
}

// One face for each script slot of w:rFonts. run_xml leaves out an empty slot, so that slot falls
// back to the document defaults.
struct Fonts4 {
  std::string ascii, high_ansi, east_asia, complex;
};

// A picture as the document refers to it: the relationship that leads to its bytes, its shown size
// in EMU, and a number that also names the media file.
struct Picture {
  std::string rel_id;
  std::uint64_t cx = 0, cy = 0;
  int id = 0;
};

// The smallest styled unit. The kind decides which payload is written: text for Text, picture for
// Picture, and neither for the two breaks; the style fields are written for every kind.
struct Run {
  enum class Kind { Text, Break, PageBreak, Picture } kind = Kind::Text;
  std::string text;
  bool bold = false, italic = false, strike = false, underline = false;
  // Hex RGB without a leading "#", or empty for none. run_xml writes both values unescaped, so
  // they must stay plain constants like those set in Builder.
  std::string color, shading;
  std::optional<Fonts4> fonts;
  // In half-points, so 32 is 16 pt; 0 leaves the size to the paragraph's style.
  int size = 0;
  Picture picture;
};

struct Hyperlink {
  std::string rel_id;  // an outside target; or, when empty, the bookmark `anchor`
  std::vector<Run> runs;
  std::string anchor;
};

using Inline = std::variant<Run, Hyperlink>;

struct Paragraph {
  // The style is a styleId that styles_xml must define, and an empty one means the default
  // paragraph. An empty jc writes no alignment.
  std::string style, jc;
  // A num_id of 0 means no list, so real numbering ids start at 1; the level is zero-based.
  int num_id = 0, level = 0;
  // Left indent in twentieths of a point: 720 is half an inch. flush_paragraph sets either this or
  // num_id, since a numbered paragraph takes its indent from the list level.
  int indent = 0;
  std::vector<Inline> items;
  std::string bookmark;  // a heading's id, which the note's own "#…" links reach
};

// WordprocessingML wants a paragraph in each table cell, so a cell without text is still given an
// empty one when its node ends.
struct Cell {
  bool header = false;
  std::vector<Paragraph> paragraphs;
};
using Row = std::vector<Cell>;
struct Table {
  std::vector<Row> rows;
};
using Child = std::variant<Paragraph, Table>;

// One concrete list. The abstract_id picks a definition from numbering_xml: 1 for bullets, 2 for
// decimal numbers.
struct Numbering {
  int id = 0, abstract_id = 1;
  std::optional<std::pair<int, int>> start_override;  // level, start
};

// What the document refers to outside its own part: hyperlinks and pictures.
struct Package {
  // Outside targets only; a link to a heading of the note becomes a bookmark anchor and needs no
  // relationship.
  std::vector<std::pair<std::string, std::string>> links;  // id, target
  struct Media {
    std::string rel_id, name, bytes;
  };
  std::vector<Media> media;
  int next_rel = 10;  // rId1..rId9 are the fixed parts
  // Numbers pictures through the whole document, which keeps the media names and the drawing ids
  // distinct even when the same image is shown twice.
  int next_picture = 1;
  DocumentIds heading_ids;  // the headings' ids, one of each in the whole document
  // Each call uses up an id. Links and pictures draw from this one counter because they share the
  // relationships part of the document.
  std::string rel() { return "rId" + std::to_string(next_rel++); }
};

// ---- pictures ---------------------------------------------------------------------------------
struct Pixels {
  std::uint32_t w = 0, h = 0;
  std::string ext;
};

// These four read from bytes directly and check no bounds; picture_size tests the length before
// each use. PNG and JPEG store numbers high byte first, GIF and BMP low byte first.
std::uint32_t be32(const unsigned char* p) { return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
std::uint32_t be16(const unsigned char* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t le16(const unsigned char* p) { return (std::uint32_t(p[1]) << 8) | p[0]; }
std::uint32_t le32(const unsigned char* p) { return (std::uint32_t(p[3]) << 24) | (p[2] << 16) | (p[1] << 8) | p[0]; }

// The pixel size from the file's own header; none for anything that is not a whole PNG, JPEG, GIF
// or BMP header (so a damaged picture is left out rather than shown broken).
std::optional<Pixels> picture_size(std::string_view b) {
  auto u = reinterpret_cast<const unsigned char*>(b.data());
  // The IHDR chunk must come first in a PNG, so width and height stand at bytes 16 and 20, and 24
  // bytes are enough to read both.
  if (b.size() >= 24 && std::memcmp(u, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(u + 12, "IHDR", 4) == 0)
    return Pixels{be32(u + 16), be32(u + 20), "png"};
  if (b.size() >= 10 && (std::memcmp(u, "GIF87a", 6) == 0 || std::memcmp(u, "GIF89a", 6) == 0))
    return Pixels{le16(u + 6), le16(u + 8), "gif"};
  if (b.size() >= 26 && u[0] == 'B' && u[1] == 'M') {
    // A BMP height is signed: a negative one means that the rows are stored from the top down, and
    // its size is still the picture's height.
    auto h = static_cast<std::int32_t>(le32(u + 22));
    return Pixels{le32(u + 18), static_cast<std::uint32_t>(h < 0 ? -h : h), "bmp"};
  }
  // A JPEG has no fixed place for its size, so the segments after the two-byte start marker are
  // walked until a frame header turns up.
  if (b.size() >= 4 && u[0] == 0xFF && u[1] == 0xD8) {
    std::size_t i = 2;
    // The furthest byte read below is i + 8, the low byte of the width, so this bound covers every
    // read of one turn.
    while (i + 9 < b.size()) {
      if (u[i] != 0xFF) return std::nullopt;
      unsigned char m = u[i + 1];
      // A marker may be preceded by extra 0xFF fill bytes; moving on by one lets the last of them
      // act as the marker's lead byte.
      if (m == 0xFF) {
        ++i;
        continue;
      }
      std::uint32_t len = be16(u + i + 2);
      // The frame headers are C0 to CF except C4, C8 and CC, which hold Huffman tables, a reserved
      // extension and arithmetic coding conditions.
      bool sof = (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
      // After the marker come two length bytes and one precision byte, then the height at i + 5
      // and the width at i + 7, in that order.
      if (sof) return Pixels{be16(u + i + 7), be16(u + i + 5), "jpeg"};
      // The length counts its own two bytes but not the marker's two. A segment of length 16 at i
      // = 2 therefore puts the next marker at 20.
      i += 2 + len;
    }
  }
  return std::nullopt;
}

// ---- the converter --------------------------------------------------------------------------
enum class CharClass { Bengali, Latin, Neutral };

// Sorts a code point by the face it needs. Latin here stands for letters of any script other than
// Bengali; digits, spaces and punctuation outside the Bengali block are Neutral and take the face
// of their surroundings.
CharClass char_class(UChar32 c) {
  // The two dandas lie in the Devanagari block and the two joiners among general punctuation, but
  // Bengali text uses them all. Left out, they would not count as Bengali when they open a text or
  // follow Latin letters.
  if (c == 0x0964 || c == 0x0965 || (c >= 0x0980 && c <= 0x09FF) || c == 0x200C || c == 0x200D) return CharClass::Bengali;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return CharClass::Latin;
  if (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return CharClass::Latin;
  return CharClass::Neutral;
}

// Cuts text where the script changes and gives each piece the style of base, with the Bengali face
// on the Bengali pieces. "(ক) a" becomes three runs: "(", "ক) " and "a". Joined together, the
// pieces give back the input bytes; empty text gives no runs.
std::vector<Run> script_runs(const Run& base, std::string_view text) {
  std::vector<Run> out;
  if (text.empty()) return out;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(text.size());
  std::string piece;
  CharClass cls = CharClass::Latin;
  bool started = false;
  // Ends the current piece. Only Bengali replaces the fonts of base, so code keeps its monospaced
  // face for the other pieces.
  auto close = [&] {
    Run r = base;
    r.text = std::move(piece);
    // A moved-from string has an unspecified value, so it is emptied before the next piece is
    // gathered.
    piece.clear();
    if (cls == CharClass::Bengali) r.fonts = Fonts4{BENGALI_FONT, BENGALI_FONT, BENGALI_FONT, BENGALI_FONT};
    out.push_back(std::move(r));
  };
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, len, c);
    // U8_NEXT gives a negative value for malformed UTF-8. Such bytes count as Neutral and stay in
    // the current piece.
    CharClass k = c < 0 ? CharClass::Neutral : char_class(c);
    std::string_view bytes = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    if (!started) {
      // Neutral characters at the very start have nothing before them to follow, so they open a
      // Latin piece.
      cls = k == CharClass::Bengali ? CharClass::Bengali : CharClass::Latin;
      started = true;
    } else if (k != CharClass::Neutral && k != cls) {
      close();
      cls = k;
    }
    piece += bytes;
  }
  // The loop closes a piece only when the script changes, so the last one is still open here.
  close();
  return out;
}

// An open list. The flag item is raised when an item starts and lowered by its first numbered
// paragraph, so that one item shows one bullet or number.
struct ListEntry {
  int num_id;
  bool item;
};

// Walks the Markdown tree and collects the document body. Inline nodes add runs to pending, or to
// link_runs inside a link, and flush_paragraph turns pending into a paragraph styled by the state
// at that moment. For this reason enter and exit flush before they change block state. Finished
// blocks go to children, or to row_cells while a table is open.
struct Builder {
  Builder(const Vault& v, Package& p) : vault(v), package(p) {}
  // Both are references, so the vault and the package must outlive the builder.
  const Vault& vault;
  Package& package;
  std::string note_path;
  bool in_heading = false;
  int heading_level = 0;
  std::vector<Child> children;
  // Grows through every note read by the same builder, so list ids stay distinct across the
  // chapters of a book.
  std::vector<Numbering> numberings;
  std::vector<Inline> pending;
  std::vector<ListEntry> lists;
  std::vector<Cell> row_cells;
  // Set while a link is open, even when its address is empty; run_style also colours and
  // underlines text by it.
  std::optional<std::string> link_target;
  std::vector<Run> link_runs;
  // Holding a value, even without rows, means that a table is open, and flush_paragraph then makes
  // cells instead of body paragraphs.
  std::optional<std::vector<Row>> table_rows;
  // Added to each Markdown heading level. A book sets it to 1 to leave Heading1 to the chapter
  // titles.
  int heading_offset = 0;
  int quote_depth = 0, strong_depth = 0, emphasis_depth = 0, strike_depth = 0;
  bool in_code_block = false, in_picture = false, in_table_head = false;
  bool justify = false, center_headings = false;
  // Alignment from a marker line, kept until the next paragraph that has content takes it.
  std::optional<std::string> pending_align;  // left, center, right, both
  // The box of a task item, held until the item's first paragraph opens, since the item node comes
  // before any text.
  std::optional<std::string> task_marker;
  ChapterIds ids;              // of the note being read
  // Index into ids.ids: the walk must meet the headings in the same order in which the ids were
  // given.
  std::size_t heading = 0;     // its headings met so far
  std::string heading_id;      // the open heading's

  // Inside a link the runs are held back, because end_link decides from the target whether they
  // become a hyperlink or plain runs.
  void put(Run r) {
    if (link_target) link_runs.push_back(std::move(r));
    else pending.emplace_back(std::move(r));
  }

  // Style for text at the current nesting. Depth counters, unlike flags, keep the style when an
  // inner element of the same kind closes before the outer one.
  Run run_style() const {
    Run r;
    r.bold = strong_depth > 0 || in_table_head;
    r.italic = quote_depth > 0 || emphasis_depth > 0;
    r.strike = strike_depth > 0;
    if (quote_depth > 0) r.color = "555555";
    // Placed after the quote colour so that a link inside a quotation still looks like a link.
    if (link_target) {
      r.color = "3B2F8F";
      r.underline = true;
    }
    return r;
  }

  void code_runs(std::string_view text) {
    Run base = run_style();
    // The empty East Asian slot is left out of the XML. Bengali pieces lose these fonts in
    // script_runs but keep the shading.
    base.fonts = Fonts4{"Consolas", "Consolas", "", BENGALI_FONT};
    base.shading = "ECEAF6";
    for (auto& r : script_runs(base, text)) put(std::move(r));
  }

  void add_text(std::string_view text) {
    // The children of an image node are its alternative text, which is not printed.
    if (in_picture) return;
    if (in_code_block) {
      std::string_view t = text;
      while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
      // Each line of a code block becomes a paragraph of its own: "a\nb\n" loses its final line
      // feed and gives one paragraph for "a" and one for "b".
      std::size_t start = 0;
      // The test is <= because the last line has no line feed after it; its end is set to
      // t.size(), and start then moves one past that and stops the loop.
      while (start <= t.size()) {
        auto end = t.find('\n', start);
        if (end == std::string_view::npos) end = t.size();
        code_runs(t.substr(start, end - start));
        flush_paragraph();
        start = end + 1;
      }
      return;
    }
    // Wiki brackets are dropped and their words kept: "[[Name]]" comes out as "Name". Code spans
    // and code blocks do not pass here and keep theirs.
    std::string s(text);
    for (std::string_view pair : {"[[", "]]"})
      for (auto at = s.find(pair); at != std::string::npos; at = s.find(pair, at)) s.erase(at, 2);
    for (auto& r : script_runs(run_style(), s)) put(std::move(r));
  }

  // Ends the current paragraph. With nothing pending it returns before touching the alignment, the
  // heading id or the list flag, so these wait for real content and extra calls do no harm.
  void flush_paragraph() {
    if (pending.empty()) return;
    Paragraph p;
    p.items = std::move(pending);
    pending.clear();
    // Moving from an optional leaves it engaged, so it needs the reset as well. A marker is used
    // up here even when a table cell or code line ignores it.
    auto taken = std::move(pending_align);
    pending_align.reset();
    const bool in_table = table_rows.has_value();
    if (in_heading) {
      p.style = "Heading" + std::to_string(heading_level);
      // The exchange empties heading_id, so a bookmark name is written on one paragraph only.
      p.bookmark = std::exchange(heading_id, {});
      if (taken) p.jc = *taken;
      else if (center_headings) p.jc = "center";
    } else if (taken && !in_code_block && !in_table) {
      // A marker's own alignment comes before the note's general justification. Code and table
      // cells take neither.
      p.jc = *taken;
    } else if (justify && !in_code_block && !in_table) {
      p.jc = "both";
    }
    const int d = static_cast<int>(lists.size());
    if (d > 0) {
      // The first paragraph of an item carries the bullet or number. Code never does, and it
      // leaves the flag raised for the item's next ordinary paragraph.
      if (lists.back().item && !in_code_block) {
        lists.back().item = false;
        p.num_id = lists.back().num_id;
        // The depth counts from 1 but levels from 0, so a paragraph in the second nested list has
        // level 1.
        p.level = std::min(d - 1, 8);
      } else {
        // Later paragraphs of an item line up with its text, since level l of list_numbering
        // indents by 720 * (l + 1). At list depth 2 inside one quotation this gives (2 + 1) * 720
        // = 2160.
        p.indent = (d + quote_depth) * 720;
      }
    } else if (quote_depth > 0) {
      p.indent = quote_depth * 720;
    }
    if (in_table) {
      // In a table one flush makes one whole cell, so nothing may flush between the pieces of a
      // cell's content.
      Cell c{in_table_head, {}};
      c.paragraphs.push_back(std::move(p));
      row_cells.push_back(std::move(c));
    } else {
      children.emplace_back(std::move(p));
    }
  }

  // Adds an image as a run. One that cannot be resolved, read or measured, or has a zero side, is
  // left out before an id is taken, so no relationship points at nothing.
  void picture(std::string_view destination) {
    auto file = vault.resolve_image(note_path, destination);
    if (!file) return;
    auto bytes = read_file(*file);
    if (!bytes) return;
    auto px = picture_size(*bytes);
    if (!px || px->w == 0 || px->h == 0) return;
    // At 96 pixels to the inch a pixel is 914400 / 96 = 9525 EMU.
    std::uint64_t cx = std::uint64_t(px->w) * 9525, cy = std::uint64_t(px->h) * 9525;
    if (cx > MAX_WIDTH_EMU) {
      // The height must be scaled while cx still holds the full width. A picture of 1152 by 768
      // pixels is 10972800 by 7315200 EMU and becomes 5486400 by 3657600.
      cy = cy * MAX_WIDTH_EMU / cx;
      cx = MAX_WIDTH_EMU;
    }
    Run r;
    r.kind = Run::Kind::Picture;
    r.picture.rel_id = package.rel();
    r.picture.cx = cx;
    r.picture.cy = cy;
    r.picture.id = package.next_picture++;
    package.media.push_back({r.picture.rel_id, "image" + std::to_string(r.picture.id) + "." + px->ext, std::move(*bytes)});
    put(std::move(r));
  }

  // Closes a link in one of three ways: plain runs for a refused target, a bookmark anchor for a
  // heading of this note, or an outside relationship.
  void end_link() {
    auto target = std::move(link_target);
    // Cleared before anything is queued, so that later runs go to pending again.
    link_target.reset();
    if (!target) return;
    auto runs = std::move(link_runs);
    link_runs.clear();
    if (unsafe_link(*target)) {
      // No link to a script or a local file; the words stay.
      for (auto& r : runs) pending.emplace_back(std::move(r));
      return;
    }
    if (auto anchor = ids.target(*target)) {
      pending.emplace_back(Hyperlink{"", std::move(runs), std::move(*anchor)});
      return;
    }
    // An id is taken only on this path, and the same id goes into the package's links, which write
    // the target.
    Hyperlink h{package.rel(), std::move(runs), {}};
    package.links.push_back({h.rel_id, *target});
    pending.emplace_back(std::move(h));
  }

  // A thematic break is drawn as a centred line of characters. It goes straight to children, so it
  // takes no list number or indent, and any pending text must be flushed first to keep the order.
  void rule() {
    flush_paragraph();
    Paragraph p;
    p.jc = "center";
    Run r;
    r.text = "────────────";
    r.color = "999999";
    p.items.emplace_back(std::move(r));
    children.emplace_back(std::move(p));
  }

  // Handles the start of a node. Leaf nodes such as text, code and breaks get no exit event from
  // cmark, so all their work is done here.
  void enter(cmark_node* n) {
    const std::string_view kind = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        flush_paragraph();
        // Added after the flush, so the box leads the item's own first paragraph.
        if (task_marker) {
          add_text(*task_marker);
          task_marker.reset();
        }
        return;
      case CMARK_NODE_HEADING: {
        flush_paragraph();
        in_heading = true;
        // A heading beyond the known ids gets an empty one and hence no bookmark.
        heading_id = heading < ids.ids.size() ? ids.ids[heading] : std::string();
        ++heading;
        int l = cmark_node_get_heading_level(n);
        // Three heading styles exist, so deeper levels share the third. With an offset of 1,
        // levels 1, 2 and 3 become Heading2, Heading3 and Heading3.
        heading_level = std::min(3, heading_offset + (l >= 3 ? 3 : l));
        return;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        flush_paragraph();
        ++quote_depth;
        return;
      case CMARK_NODE_CODE_BLOCK:
        flush_paragraph();
        // add_text reads this flag to split lines and flush_paragraph to skip alignment and
        // numbering, so it stays up for exactly this call.
        in_code_block = true;
        add_text(cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "");
        in_code_block = false;
        return;
      case CMARK_NODE_LIST: {
        flush_paragraph();
        Numbering num;
        // Each list gets its own numbering instance, so a second ordered list does not continue
        // the count of the first. Counting from 1 keeps 0 free for "no list".
        num.id = static_cast<int>(numberings.size()) + 1;
        if (cmark_node_get_list_type(n) == CMARK_ORDERED_LIST) {
          num.abstract_id = 2;
          // Taken before the push, so the size is the zero-based level of this list. A list
          // starting at 5 inside a bullet list stores {1, 5}.
          num.start_override = std::pair{std::min(static_cast<int>(lists.size()), 8), cmark_node_get_list_start(n)};
        }
        numberings.push_back(num);
        lists.push_back({num.id, false});
        return;
      }
      case CMARK_NODE_ITEM:
        flush_paragraph();
        if (!lists.empty()) lists.back().item = true;
        // The task list extension keeps the ordinary item type and changes only the type name, so
        // the name tells the two apart.
        if (kind == "tasklist") task_marker = cmark_gfm_extensions_get_tasklist_item_checked(n) ? "☑ " : "☐ ";
        return;
      case CMARK_NODE_EMPH: ++emphasis_depth; return;
      case CMARK_NODE_STRONG: ++strong_depth; return;
      case CMARK_NODE_LINK:
        link_target = cmark_node_get_url(n) ? cmark_node_get_url(n) : "";
        link_runs.clear();
        return;
      case CMARK_NODE_IMAGE:
        // The picture is queued before in_picture is set; the flag is for the alternative text
        // that follows.
        picture(cmark_node_get_url(n) ? cmark_node_get_url(n) : "");
        in_picture = true;
        return;
      case CMARK_NODE_TEXT:
        add_text(cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "");
        return;
      case CMARK_NODE_HTML_INLINE:
        // Inline HTML is not interpreted: its tags appear as literal text.
        add_text(cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "");
        return;
      case CMARK_NODE_HTML_BLOCK: {
        std::string_view lit = cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "";
        // Goes line by line, because an alignment marker may stand among other HTML lines. The
        // line feed stays on the line so that lit advances past it.
        while (!lit.empty()) {
          auto end = lit.find('\n');
          std::string_view line = lit.substr(0, end == std::string_view::npos ? lit.size() : end + 1);
          lit.remove_prefix(line.size());
          std::string_view bare = line;
          if (bare.ends_with('\n')) bare.remove_suffix(1);
          if (auto word = zq::parse_align_marker(bare)) {
            // Text before the marker is closed first, otherwise the marker would align the
            // paragraph already begun.
            flush_paragraph();
            // WordprocessingML calls justified text "both".
            pending_align = *word == "justify" ? "both" : *word;
          } else {
            add_text(line);
          }
        }
        return;
      }
      case CMARK_NODE_CODE:
        code_runs(cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "");
        return;
      case CMARK_NODE_SOFTBREAK:
        add_text(" ");
        return;
      case CMARK_NODE_LINEBREAK: {
        Run r;
        r.kind = Run::Kind::Break;
        put(std::move(r));
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        rule();
        return;
      default:
        break;
    }
    // Extension nodes get their type numbers at run time, so they cannot be case labels and are
    // told apart by name.
    if (kind == "table") {
      flush_paragraph();
      table_rows.emplace();
    } else if (kind == "table_header") {
      in_table_head = true;
    } else if (kind == "strikethrough") {
      ++strike_depth;
    }
  }

  // Handles the end of a node. Blocks flush before their depth or flag is lowered, so the last
  // paragraph inside still gets the indent, number or heading style of its block.
  void exit(cmark_node* n) {
    const std::string_view kind = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_ITEM:
        flush_paragraph();
        return;
      case CMARK_NODE_HEADING:
        flush_paragraph();
        in_heading = false;
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        flush_paragraph();
        quote_depth = std::max(0, quote_depth - 1);
        return;
      case CMARK_NODE_LIST:
        flush_paragraph();
        if (!lists.empty()) lists.pop_back();
        return;
      case CMARK_NODE_EMPH: emphasis_depth = std::max(0, emphasis_depth - 1); return;
      case CMARK_NODE_STRONG: strong_depth = std::max(0, strong_depth - 1); return;
      case CMARK_NODE_LINK: end_link(); return;
      case CMARK_NODE_IMAGE: in_picture = false; return;
      default: break;
    }
    if (kind == "table_cell") {
      // flush_paragraph adds no cell when nothing is pending. Comparing the count shows this, and
      // an empty cell is put in so that later cells keep their columns.
      auto before = row_cells.size();
      flush_paragraph();
      if (row_cells.size() == before) {
        Cell c{in_table_head, {Paragraph{}}};
        row_cells.push_back(std::move(c));
      }
    } else if (kind == "table_row" || kind == "table_header") {
      // Header cells have all been closed by now, each with its header mark, so the body rows
      // start without it.
      in_table_head = false;
      auto cells = std::move(row_cells);
      row_cells.clear();
      if (table_rows) table_rows->push_back(std::move(cells));
    } else if (kind == "table") {
      auto rows = std::move(table_rows);
      // Ends table mode; from here flushes go to the body again.
      table_rows.reset();
      if (rows) {
        children.emplace_back(Table{std::move(*rows)});
        // Word joins two tables that follow each other directly, so an empty paragraph is set
        // after each.
        children.emplace_back(Paragraph{});
      }
    } else if (kind == "strikethrough") {
      strike_depth = std::max(0, strike_depth - 1);
    }
  }

  // Reads one note into the builder and may be called again for further notes. The path is kept
  // for resolving relative images.
  void markdown(std::string_view path, std::string_view text) {
    note_path = std::string(path);
    Tree t = parse_markdown(text);
    merge_texts(t.doc.get());
    // Ids come from the package-wide pool and are ready before the walk, so a link can reach a
    // heading further down the note.
    ids = package.heading_ids.chapter(t.doc.get());
    heading = 0;
    cmark_iter* it = cmark_iter_new(t.doc.get());
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it);
      if (n == t.doc.get()) continue;
      if (ev == CMARK_EVENT_ENTER) enter(n);
      else if (ev == CMARK_EVENT_EXIT) exit(n);
    }
    cmark_iter_free(it);
    // Some content, such as an HTML block at the end of a note, has no exit event that flushes it.
    // Without this it would run into whatever comes next.
    flush_paragraph();
  }
};

// ---- XML of the parts -------------------------------------------------------------------
void run_xml(std::string& out, const Run& r) {
  out += "<w:r>";
  std::string pr;
  if (r.fonts) {
    pr += "<w:rFonts";
    if (!r.fonts->ascii.empty()) pr += " w:ascii=\"" + xml(r.fonts->ascii) + "\"";
    if (!r.fonts->high_ansi.empty()) pr += " w:hAnsi=\"" + xml(r.fonts->high_ansi) + "\"";
    if (!r.fonts->east_asia.empty()) pr += " w:eastAsia=\"" + xml(r.fonts->east_asia) + "\"";
    if (!r.fonts->complex.empty()) pr += " w:cs=\"" + xml(r.fonts->complex) + "\"";
    pr += "/>";
  }
  // Word formats complex scripts, Bengali among them, by separate properties, so bold, italic and
  // size are written twice, the second time with the Cs suffix.
  if (r.bold) pr += "<w:b/><w:bCs/>";
  if (r.italic) pr += "<w:i/><w:iCs/>";
  if (r.strike) pr += "<w:strike/>";
  if (!r.color.empty()) pr += "<w:color w:val=\"" + r.color + "\"/>";
  if (r.size) pr += "<w:sz w:val=\"" + std::to_string(r.size) + "\"/><w:szCs w:val=\"" + std::to_string(r.size) + "\"/>";
  if (r.underline) pr += "<w:u w:val=\"single\"/>";
  if (!r.shading.empty()) pr += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"" + r.shading + "\"/>";
  if (!pr.empty()) out += "<w:rPr>" + pr + "</w:rPr>";
  switch (r.kind) {
    // Without xml:space="preserve" Word trims outer spaces, and script_runs often leaves a space
    // at the edge of a run, as in "ক) ".
    case Run::Kind::Text: out += "<w:t xml:space=\"preserve\">" + xml(r.text) + "</w:t>"; break;
    case Run::Kind::Break: out += "<w:br/>"; break;
    case Run::Kind::PageBreak: out += "<w:br w:type=\"page\"/>"; break;
    case Run::Kind::Picture: {
      const auto& p = r.picture;
      const std::string id = std::to_string(p.id), cx = std::to_string(p.cx), cy = std::to_string(p.cy);
      // The size stands twice, in the inline extent and in the shape's transform, and both must
      // agree. The prefixes wp, a, pic and r are declared on the root in document_xml.
      out += "<w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"" + cx + "\" cy=\"" +
             cy + "\"/><wp:docPr id=\"" + id + "\" name=\"Picture " + id +
             "\"/><wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/></wp:cNvGraphicFramePr>"
             "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
             "<pic:nvPicPr><pic:cNvPr id=\"" + id + "\" name=\"Picture " + id +
             "\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"" + p.rel_id +
             "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" +
             cx + "\" cy=\"" + cy + "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic>"
             "</a:graphicData></a:graphic></wp:inline></w:drawing>";
      break;
    }
  }
  out += "</w:r>";
}

// Writes a paragraph, its properties again in schema order. The counter bookmarks is shared by the
// whole document, because a bookmark's start and end are paired by that id.
void paragraph_xml(std::string& out, const Paragraph& p, int& bookmarks) {
  out += "<w:p>";
  std::string pr;
  if (!p.style.empty()) pr += "<w:pStyle w:val=\"" + p.style + "\"/>";
  if (p.num_id) pr += "<w:numPr><w:ilvl w:val=\"" + std::to_string(p.level) + "\"/><w:numId w:val=\"" + std::to_string(p.num_id) + "\"/></w:numPr>";
  if (p.indent) pr += "<w:ind w:left=\"" + std::to_string(p.indent) + "\"/>";
  if (!p.jc.empty()) pr += "<w:jc w:val=\"" + p.jc + "\"/>";
  if (!pr.empty()) out += "<w:pPr>" + pr + "</w:pPr>";
  for (const auto& item : p.items) {
    if (const Run* r = std::get_if<Run>(&item)) {
      run_xml(out, *r);
    } else {
      const auto& h = std::get<Hyperlink>(item);
      // An empty rel_id marks a link inside the document, which names a bookmark instead of a
      // relationship.
      out += h.rel_id.empty() ? "<w:hyperlink w:anchor=\"" + xml(h.anchor) + "\">" : "<w:hyperlink r:id=\"" + h.rel_id + "\">";
      for (const auto& r2 : h.runs) run_xml(out, r2);
      out += "</w:hyperlink>";
    }
  }
  if (!p.bookmark.empty()) {
    // The bookmark encloses nothing: start and end stand together after the heading's text, which
    // is enough for a jump.
    const std::string id = std::to_string(bookmarks++);
    out += "<w:bookmarkStart w:id=\"" + id + "\" w:name=\"" + xml(p.bookmark) + "\"/><w:bookmarkEnd w:id=\"" + id + "\"/>";
  }
  out += "</w:p>";
}

void table_xml(std::string& out, const Table& t, int& bookmarks) {
  // The widest row sets the number of grid columns; shorter rows are written as they are.
  std::size_t cols = 0;
  for (const auto& r : t.rows) cols = std::max(cols, r.size());
  out += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/></w:tblPr><w:tblGrid>";
  for (std::size_t i = 0; i < cols; ++i) out += "<w:gridCol/>";
  out += "</w:tblGrid>";
  for (const auto& row : t.rows) {
    out += "<w:tr>";
    for (const auto& c : row) {
      out += "<w:tc>";
      if (c.header) out += "<w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"ECEAF6\"/></w:tcPr>";
      for (const auto& p : c.paragraphs) paragraph_xml(out, p, bookmarks);
      out += "</w:tc>";
    }
    out += "</w:tr>";
  }
  out += "</w:tbl>";
}

// Builds one heading style. The size is in half-points, so 36 is 18 pt, and the outline level
// counts from 0.
std::string heading_style(int n, int size) {
  const std::string s = std::to_string(size);
  return "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + std::to_string(n) + "\"><w:name w:val=\"heading " +
         std::to_string(n) + "\"/><w:pPr><w:outlineLvl w:val=\"" + std::to_string(n - 1) +
         "\"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val=\"" + s + "\"/><w:szCs w:val=\"" + s + "\"/></w:rPr></w:style>";
}

// The style ids must match the names used elsewhere: "Title" and "Heading1" for text_paragraph,
// and "Heading" plus 1 to 3 from flush_paragraph. Bengali runs name their face themselves; the cs
// default covers complex script in other runs.
std::string styles_xml() {
  return std::string(XML_DECL) + "<w:styles xmlns:w=\"" + NS_W +
         "\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Nirmala UI\" w:hAnsi=\"Nirmala UI\" "
         "w:eastAsia=\"Nirmala UI\" w:cs=\"Noto Serif Bengali\"/><w:sz w:val=\"24\"/><w:szCs w:val=\"24\"/></w:rPr>"
         "</w:rPrDefault><w:pPrDefault/></w:docDefaults>"
         "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
         "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:rPr><w:b/><w:bCs/>"
         "<w:sz w:val=\"52\"/><w:szCs w:val=\"52\"/></w:rPr></w:style>" +
         heading_style(1, 36) + heading_style(2, 30) + heading_style(3, 26) + "</w:styles>";
}

// Defines the nine levels of a list kind. Bullets repeat every three levels, so level 3 shows "•"
// again. A decimal level shows only its own number: "%2." at level 1, not "1.1.".
std::string list_numbering(int id, bool decimal) {
  static constexpr const char* BULLETS[] = {"•", "◦", "▪"};
  std::string out = "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) + "\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
  for (int l = 0; l < 9; ++l) {
    const std::string text = decimal ? "%" + std::to_string(l + 1) + "." : BULLETS[l % 3];
    out += "<w:lvl w:ilvl=\"" + std::to_string(l) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" +
           (decimal ? "decimal" : "bullet") + "\"/><w:lvlText w:val=\"" + text +
           "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" + std::to_string(720 * (l + 1)) +
           "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
  }
  return out + "</w:abstractNum>";
}

// The schema wants all abstract definitions before the first w:num. The ids 1 and 2 are those that
// Numbering::abstract_id refers to.
std::string numbering_xml(const std::vector<Numbering>& nums) {
  std::string out = std::string(XML_DECL) + "<w:numbering xmlns:w=\"" + NS_W + "\">" + list_numbering(1, false) +
                    list_numbering(2, true);
  for (const auto& n : nums) {
    out += "<w:num w:numId=\"" + std::to_string(n.id) + "\"><w:abstractNumId w:val=\"" + std::to_string(n.abstract_id) + "\"/>";
    // Ordered lists set their first number here, which also makes Word restart the count for this
    // instance at that level.
    if (n.start_override)
      out += "<w:lvlOverride w:ilvl=\"" + std::to_string(n.start_override->first) + "\"><w:startOverride w:val=\"" +
             std::to_string(n.start_override->second) + "\"/></w:lvlOverride>";
    out += "</w:num>";
  }
  return out + "</w:numbering>";
}

// Writes the body. The section properties must be its last element; they set an A4 page with
// one-inch margins, in twentieths of a point.
std::string document_xml(const std::vector<Child>& children) {
  std::string out = std::string(XML_DECL) + "<w:document xmlns:w=\"" + NS_W + "\" xmlns:r=\"" + NS_R +
                    "\" xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
                    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>";
  int bookmarks = 0;
  for (const auto& c : children) {
    if (const Paragraph* p = std::get_if<Paragraph>(&c)) paragraph_xml(out, *p, bookmarks);
    else table_xml(out, std::get<Table>(c), bookmarks);
  }
  out += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" "
         "w:left=\"1440\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
  return out;
}

// Builds a paragraph outside the Markdown walk, for titles and the author. Empty text gives a
// paragraph with its style but no runs.
Paragraph text_paragraph(std::string style, std::string jc, const Run& base, std::string_view text) {
  Paragraph p;
  p.style = std::move(style);
  p.jc = std::move(jc);
  for (auto& r : script_runs(base, text)) p.items.emplace_back(std::move(r));
  return p;
}

// The package of a finished document: the program's parts, then the fonts embedded.
Result<std::vector<Part>> package_parts(const Builder& b, const std::vector<Child>& head, const Package& pkg) {
  // The title matter goes before the walked body; the head is built apart from the builder's
  // children for this.
  std::vector<Child> all = head;
  all.insert(all.end(), b.children.begin(), b.children.end());
  std::vector<Part> parts;
  std::string types = std::string(XML_DECL) +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Default Extension=\"png\" ContentType=\"image/png\"/>"
                      "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
                      "<Default Extension=\"gif\" ContentType=\"image/gif\"/>"
                      "<Default Extension=\"bmp\" ContentType=\"image/bmp\"/>";
  // Each part named below must also be pushed under word/ with the same name, or its content type
  // would describe a part that does not exist.
  const std::string wml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  for (auto [part, type] : {std::pair{"document.xml", "document.main+xml"}, {"styles.xml", "styles+xml"},
                            {"numbering.xml", "numbering+xml"}, {"settings.xml", "settings+xml"},
                            {"fontTable.xml", "fontTable+xml"}})
    types += "<Override PartName=\"/word/" + std::string(part) + "\" ContentType=\"" + wml + type + "\"/>";
  types += "</Types>";
  parts.push_back({"[Content_Types].xml", types});
  parts.push_back({"_rels/.rels", std::string(XML_DECL) +
                                      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                      "<Relationship Id=\"rId1\" Type=\"" + REL + "officeDocument\" Target=\"word/document.xml\"/>"
                                      "</Relationships>"});
  parts.push_back({"word/document.xml", document_xml(all)});
  // The fixed parts take rId1 to rId4. Links and pictures follow with the ids the builder already
  // wrote into the document.
  std::string rels = std::string(XML_DECL) + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                     "<Relationship Id=\"rId1\" Type=\"" + REL + "styles\" Target=\"styles.xml\"/>" +
                     "<Relationship Id=\"rId2\" Type=\"" + REL + "numbering\" Target=\"numbering.xml\"/>" +
                     "<Relationship Id=\"rId3\" Type=\"" + REL + "settings\" Target=\"settings.xml\"/>" +
                     "<Relationship Id=\"rId4\" Type=\"" + REL + "fontTable\" Target=\"fontTable.xml\"/>";
  for (const auto& [id, target] : pkg.links)
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + REL + "hyperlink\" Target=\"" + xml(target) + "\" TargetMode=\"External\"/>";
  for (const auto& m : pkg.media)
    rels += "<Relationship Id=\"" + m.rel_id + "\" Type=\"" + REL + "image\" Target=\"media/" + m.name + "\"/>";
  rels += "</Relationships>";
  parts.push_back({"word/_rels/document.xml.rels", rels});
  parts.push_back({"word/styles.xml", styles_xml()});
  parts.push_back({"word/numbering.xml", numbering_xml(b.numberings)});
  parts.push_back({"word/settings.xml", std::string(XML_DECL) + "<w:settings xmlns:w=\"" + NS_W +
                                            "\"><w:zoom w:percent=\"100\"/></w:settings>"});
  parts.push_back({"word/fontTable.xml", std::string(XML_DECL) + "<w:fonts xmlns:w=\"" + NS_W + "\" xmlns:r=\"" + NS_R +
                                             "\"><w:font w:name=\"Nirmala UI\"/><w:font w:name=\"Consolas\"/></w:fonts>"});
  for (const auto& m : pkg.media) parts.push_back({"word/media/" + m.name, m.bytes});

  // The fonts: settings, font table and content types gain their entries; three parts follow.
  auto fonts = carried_fonts();
  if (!fonts) return std::unexpected(fonts.error());
  const std::string regular_key = font_key("regular");
  const std::string bold_key = font_key("bold");
  // Does nothing when the text is not found, so the strings searched for below must stay the same
  // as those written above.
  auto replace_first = [](std::string& s, std::string_view what, std::string_view with) {
    if (auto at = s.find(what); at != std::string::npos) s.replace(at, what.size(), with);
  };
  // Changes the parts in place by reference. New parts are pushed only after the loop, since
  // growing the vector would invalidate those references.
  for (auto& p : parts) {
    if (p.name == "word/settings.xml") {
      // The schema puts the embedding switch after w:zoom, so it is inserted behind that element's
      // closing mark.
      if (auto z = p.bytes.find("<w:zoom"); z != std::string::npos) {
        auto close = p.bytes.find("/>", z);
        if (close != std::string::npos) p.bytes.insert(close + 2, "<w:embedTrueTypeFonts />");
        else p.bytes.insert(z, "<w:embedTrueTypeFonts />");
      } else {
        replace_first(p.bytes, "</w:settings>", "<w:embedTrueTypeFonts /></w:settings>");
      }
    } else if (p.name == "word/fontTable.xml") {
      replace_first(p.bytes, "</w:fonts>",
                    "<w:font w:name=\"Noto Serif Bengali\"><w:panose1 w:val=\"02020502060505020204\" /><w:charset w:val=\"00\" />"
                    "<w:family w:val=\"roman\" /><w:pitch w:val=\"variable\" /><w:embedRegular r:id=\"rIdFont1\" w:fontKey=\"" +
                        regular_key + "\" /><w:embedBold r:id=\"rIdFont2\" w:fontKey=\"" + bold_key + "\" /></w:font></w:fonts>");
    } else if (p.name == "[Content_Types].xml") {
      // The replacement ends with the "<Default " it took away, so the new entry lands before the
      // first one and that one stays whole.
      replace_first(p.bytes, "<Default ",
                    "<Default ContentType=\"application/vnd.openxmlformats-officedocument.obfuscatedFont\" Extension=\"odttf\" /><Default ");
    }
  }
  const std::string font_rel = std::string(REL) + "font";
  // These ids belong to the font table's own relationships, apart from those of the document, and
  // must match the r:id values put into fontTable.xml.
  parts.push_back({"word/_rels/fontTable.xml.rels",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"rIdFont1\" Type=\"" + font_rel + "\" Target=\"fonts/font1.odttf\" />"
                   "<Relationship Id=\"rIdFont2\" Type=\"" + font_rel + "\" Target=\"fonts/font2.odttf\" /></Relationships>"});
  // Each face must be made with the same key that stands as its fontKey in the font table, or Word
  // cannot restore it.
  parts.push_back({"word/fonts/font1.odttf", obfuscate_font(std::move(fonts->regular), regular_key)});
  parts.push_back({"word/fonts/font2.odttf", obfuscate_font(std::move(fonts->bold), bold_key)});
  return parts;
}

// Builds the archive completely before write_export is called, so a failed add or finish leaves
// the target file untouched. Failures of the archive are reported under one export error with
// their reason.
Status write_parts(const std::vector<Part>& parts, const fs::path& out) {
  ZipWriter zip;
  for (const auto& p : parts)
    if (auto r = zip.add(p.name, p.bytes, false); !r) return std::unexpected(err_reason("err.export.failed", r.error()));
  auto bytes = zip.finish();
  if (!bytes) return std::unexpected(err_reason("err.export.failed", bytes.error()));
  return write_export(out, *bytes);
}

}  // namespace

// One note as a package: its title in the Title style, then the body. The walk must be over before
// package_parts runs, because it fills the links, media and numberings read there.
Result<std::vector<Part>> note_docx_parts(const Vault& vault, std::string_view note_path, std::string_view title,
                                          bool justify, bool center_headings, std::string_view body) {
  Package pkg;
  Builder b(vault, pkg);
  b.justify = justify;
  b.center_headings = center_headings;
  b.markdown(note_path, body);
  std::vector<Child> head;
  head.emplace_back(text_paragraph("Title", center_headings ? "center" : "", Run{}, title));
  return package_parts(b, head, pkg);
}

// A whole book through a single builder and package, so list, picture, relationship and heading
// ids do not clash between chapters.
Result<std::vector<Part>> book_docx_parts(const Vault& vault, std::string_view title, std::string_view author,
                                          bool justify, bool center_headings, const std::vector<DocChapter>& chapters) {
  Package pkg;
  Builder b(vault, pkg);
  // Chapter titles are Heading1, so a chapter's own top heading moves down to Heading2.
  b.heading_offset = 1;
  b.justify = justify;
  b.center_headings = center_headings;
  for (const auto& c : chapters) {
    // Every chapter, the first included, starts with a page break, which also leaves the title
    // page on its own. The direct pushes keep the order because markdown ends with a flush and
    // leaves nothing pending.
    Paragraph brk;
    Run pb;
    pb.kind = Run::Kind::PageBreak;
    brk.items.emplace_back(pb);
    b.children.emplace_back(std::move(brk));
    b.children.emplace_back(text_paragraph("Heading1", center_headings ? "center" : "", Run{}, c.title));
    b.markdown(c.path, c.body);
  }
  std::vector<Child> head;
  Paragraph breaks;
  // Eight line breaks in one paragraph push the title down the page.
  for (int i = 0; i < 8; ++i) {
    Run r;
    r.kind = Run::Kind::Break;
    breaks.items.emplace_back(r);
  }
  head.emplace_back(std::move(breaks));
  head.emplace_back(text_paragraph("Title", "center", Run{}, title));
  // Without an author no empty line is left for one. The size of 32 half-points is 16 pt, smaller
  // than the Title style's 26.
  if (!author.empty()) {
    Run big;
    big.size = 32;
    head.emplace_back(text_paragraph("", "center", big, author));
  }
  return package_parts(b, head, pkg);
}

// Reads a note, builds its parts and writes them to out; the first error is passed on and ends the
// work.
Status export_note_docx(const Vault& vault, std::string_view note_path, const fs::path& out) {
  auto split = vault.read_note_file(note_path);
  if (!split) return std::unexpected(split.error());
  auto normal = normalise_rel(note_path);
  // If the path cannot be normalised, the given one is used as it stands.
  Note note = Note::from_parts(normal ? *normal : std::string(note_path), split->meta, split->body);
  auto parts = note_docx_parts(vault, note.path, note.title, note.align == Align::Justify,
                               note.heading_align == HeadingAlign::Center, note.body);
  if (!parts) return std::unexpected(parts.error());
  return write_parts(*parts, out);
}

// Chapters keep the order in which book_for_export lists the notes, and the book's alignment
// settings apply to all of them.
Status export_book_docx(const Vault& vault, std::string_view folder, const fs::path& out) {
  auto eb = book_for_export(vault, folder);
  if (!eb) return std::unexpected(eb.error());
  std::vector<DocChapter> chapters;
  for (const auto& n : eb->notes) chapters.push_back({n.path, n.title, n.body});
  auto parts = book_docx_parts(vault, eb->book.title, eb->book.author, eb->book.align == Align::Justify,
                               eb->book.heading_align == HeadingAlign::Center, chapters);
  if (!parts) return std::unexpected(parts.error());
  return write_parts(*parts, out);
}

}  // namespace zq::book
