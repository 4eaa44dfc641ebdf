// The text pass over a printed PDF (see zq/export/pdf.h). The runs are the text objects (BT … ET)
// of the page contents: each shown string is drawn in one font, either an embedded TrueType font
// addressed by glyph (Identity-H, CID = glyph), or, for text the writer emboldens itself, Type 3
// fonts whose one-byte codes name their glyphs ("g1C2"). The clusters come from shaping every word
// of the document (read with lexbor) with HarfBuzz against the embedded font, or for a Type 3 font
// against the installed font of its name, so a glyph sequence is only ever read as text that
// really shapes to it.
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <hb.h>
#include <lexbor/dom/interfaces/character_data.h>
#include <lexbor/html/html.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "zq/base/files.h"
#include "zq/base/text.h"
#include "zq/export/pdf.h"
#include "zq/platform/print_pdf.h"

namespace zq::book {

namespace fs = std::filesystem;

namespace {

using Glyphs = std::vector<uint16_t>;

// UTF-8 to the UTF-16BE text string (with its byte order mark) a PDF text string takes.
std::string utf16_text_string(std::string_view s) {
  std::string out = "\xFE\xFF";
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t c = zq::next_cp(s, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xD800 | (c >> 10));
      unit(0xDC00 | (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

struct DocumentFree {
  void operator()(lxb_html_document_t* d) const { lxb_html_document_destroy(d); }
};
struct ParserFree {
  void operator()(lxb_html_parser_t* p) const { lxb_html_parser_destroy(p); }
};

// How deep the words are read: the web view itself nests elements no deeper than 512 (deeper ones
// it puts beside each other), and the parser's cost grows with the square of the depth, so a
// document nested deeper than this (only a hostile note makes one) gives no words, and its PDF
// stays as printed. The document is fed in pieces, the depth looked at after each.
constexpr size_t MAX_DEPTH = 1000;
constexpr size_t PARSE_PIECE = 4096;

// The script a character is shaped in: characters of no script of their own (punctuation,
// digits) as none; those that take the script of the character before them (marks, joiners) as
// inherited.
UScriptCode script_of(char32_t c) {
  UErrorCode e = U_ZERO_ERROR;
  const UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &e);
  return U_FAILURE(e) || s == USCRIPT_COMMON ? USCRIPT_INVALID_CODE : s;
}

// The pieces of a word the web view shapes apart: it cuts a text where the script changes (a
// character of no script going with the script before it, or at the start with the one after it),
// so "PNG-তে" is shaped as "PNG-" and "তে"; and where the font changes, which may leave the
// characters of no script to a font of their own.
void add_script_pieces(std::string_view word, std::set<std::string>& words) {
  struct Piece {
    std::size_t at, end;
    UScriptCode script;
  };
  std::vector<Piece> pieces;  // maximal runs of one script, or of none
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    const UScriptCode sc = script_of(next_cp(word, i));
    if (!pieces.empty() && (pieces.back().script == sc || sc == USCRIPT_INHERITED))
      pieces.back().end = i;
    else
      pieces.push_back({at, i, sc});
  }
  if (pieces.size() < 2) return;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].script != USCRIPT_INVALID_CODE)
      words.emplace(word.substr(pieces[k].at, pieces[k].end - pieces[k].at));
    else
      pieces[k].script = k > 0 ? pieces[k - 1].script : pieces[k + 1].script;
  }
  for (std::size_t k = 0; k < pieces.size();) {
    std::size_t e = k + 1;
    while (e < pieces.size() && pieces[e].script == pieces[k].script) ++e;
    words.emplace(word.substr(pieces[k].at, pieces[e - 1].end - pieces[k].at));
    k = e;
  }
}

// The document's words: its text split at white space, once with each element as a break (a text
// node shapes on its own when an element changes its font) and once with the elements dropped
// (when it does not), and the pieces of each word that the web view shapes apart. What is not
// shown (the head, style sheets, scripts) gives no words.
std::set<std::string> words_of(const std::string& html) {
  std::set<std::string> words;
  std::unique_ptr<lxb_html_parser_t, ParserFree> parser(lxb_html_parser_create());
  if (!parser || lxb_html_parser_init(parser.get()) != LXB_STATUS_OK) return words;
  std::unique_ptr<lxb_html_document_t, DocumentFree> doc(lxb_html_parse_chunk_begin(parser.get()));
  if (!doc) return words;
  for (size_t at = 0; at < html.size(); at += PARSE_PIECE) {
    const size_t n = std::min(PARSE_PIECE, html.size() - at);
    if (lxb_html_parse_chunk_process(parser.get(), reinterpret_cast<const lxb_char_t*>(html.data() + at), n) !=
            LXB_STATUS_OK ||
        lxb_html_parser_tree(parser.get())->open_elements->length > MAX_DEPTH)
      return words;
  }
  if (lxb_html_parse_chunk_end(parser.get()) != LXB_STATUS_OK) return words;
  std::string split, joined;
  // Document order without recursion: down to the first child, else along to the next sibling,
  // else back up to the nearest ancestor that has one.
  lxb_dom_node_t* root = lxb_dom_interface_node(doc.get());
  for (lxb_dom_node_t* n = root->first_child; n;) {
    bool down = true;
    if (n->type == LXB_DOM_NODE_TYPE_TEXT) {
      const lexbor_str_t& data = lxb_dom_interface_character_data(n)->data;
      const std::string_view t(reinterpret_cast<const char*>(data.data), data.length);
      split += t;
      joined += t;
    } else if (n->type == LXB_DOM_NODE_TYPE_ELEMENT) {
      const lxb_tag_id_t tag = lxb_dom_node_tag_id(n);
      down = tag != LXB_TAG_HEAD && tag != LXB_TAG_STYLE && tag != LXB_TAG_SCRIPT && tag != LXB_TAG_TEMPLATE;
      split += ' ';
    } else {
      down = false;
    }
    if (down && n->first_child) {
      n = n->first_child;
      continue;
    }
    while (n && n != root && !n->next) {
      n = n->parent;
      if (n && n->type == LXB_DOM_NODE_TYPE_ELEMENT) split += ' ';
    }
    n = n && n != root ? n->next : nullptr;
  }
  for (const std::string* text : {&split, &joined})
    for (std::string_view w : split_ws(*text)) {
      words.emplace(w);
      add_script_pieces(w, words);
    }
  return words;
}

// What each glyph of a font reads as through its ToUnicode map (bfchar and bfrange entries).
std::map<uint16_t, std::u32string> read_to_unicode(const std::string& cmap) {
  std::vector<std::string> tokens;  // hex strings as "<bytes", brackets and keywords as they are
  for (size_t i = 0; i < cmap.size();) {
    const char c = cmap[i];
    if (c == '<' && i + 1 < cmap.size() && cmap[i + 1] != '<') {
      std::string bytes = "<";
      int nibble = -1;
      for (++i; i < cmap.size() && cmap[i] != '>'; ++i) {
        const char h = cmap[i];
        const int v = zq::hex_value(h);
        if (v < 0) continue;
        if (nibble < 0)
          nibble = v;
        else {
          bytes += static_cast<char>(nibble * 16 + v);
          nibble = -1;
        }
      }
      ++i;
      tokens.push_back(std::move(bytes));
    } else if (c == '[' || c == ']') {
      tokens.emplace_back(1, c);
      ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t e = i;
      while (e < cmap.size() && std::isalnum(static_cast<unsigned char>(cmap[e]))) ++e;
      tokens.emplace_back(cmap, i, e - i);
      i = e;
    } else {
      ++i;
    }
  }
  auto code = [](const std::string& t) -> long {
    if (t[0] != '<' || (t.size() != 2 && t.size() != 3)) return -1;
    if (t.size() == 2) return static_cast<unsigned char>(t[1]);
    return (static_cast<unsigned char>(t[1]) << 8) | static_cast<unsigned char>(t[2]);
  };
  auto text = [](const std::string& t) {
    std::u32string out;
    for (size_t i = 1; i + 1 < t.size(); i += 2) {
      char32_t u = (static_cast<unsigned char>(t[i]) << 8) | static_cast<unsigned char>(t[i + 1]);
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < t.size()) {
        const char32_t lo = (static_cast<unsigned char>(t[i + 2]) << 8) | static_cast<unsigned char>(t[i + 3]);
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
      out += u;
    }
    return out;
  };
  std::map<uint16_t, std::u32string> map;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "beginbfchar") {
      for (++i; i + 1 < tokens.size() && tokens[i] != "endbfchar"; i += 2)
        if (long g = code(tokens[i]); g >= 0 && tokens[i + 1][0] == '<') map[g] = text(tokens[i + 1]);
    } else if (tokens[i] == "beginbfrange") {
      for (++i; i + 2 < tokens.size() && tokens[i] != "endbfrange";) {
        const long lo = code(tokens[i]), hi = code(tokens[i + 1]);
        i += 2;
        if (tokens[i] == "[") {
          for (long g = lo; ++i < tokens.size() && tokens[i] != "]"; ++g)
            if (g >= 0 && g <= hi) map[g] = text(tokens[i]);
          ++i;
          continue;
        }
        std::u32string t = text(tokens[i]);
        for (long g = lo; lo >= 0 && g <= hi && !t.empty(); ++g, ++t.back()) map[g] = t;
        ++i;
      }
    }
  }
  return map;
}

struct HbBlobFree {
  void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
};
struct HbFaceFree {
  void operator()(hb_face_t* f) const { hb_face_destroy(f); }
};
struct HbFontFree {
  void operator()(hb_font_t* f) const { hb_font_destroy(f); }
};
struct HbBufferFree {
  void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};

// One font of the PDF: how its codes are read and what they read as. The Type 3 fonts the writer
// makes of one emboldened font share that font's glyphs (and its shaping face).
struct FontCodes {
  bool usable = false;
  bool one_byte = false;                          // a Type 3 font; else two-byte glyph identities
  std::map<uint16_t, uint16_t> glyph_of;          // a Type 3 font's codes
  std::map<uint16_t, std::u32string> to_unicode;  // by code
  std::string face;                               // the key of its face among the document's faces
  QPDFObjectHandle file;                          // the embedded font program, if any
  std::string installed;                          // else the installed file and its face index
  unsigned index = 0;
};

// The clusters of the document's words in one face.
struct Face {
  std::map<Glyphs, std::string> clusters;
  size_t longest = 0;
};

// The installed font file a PostScript name (less a subset tag) names, through fontconfig as
// WebKit finds its fonts.
std::string installed_font(std::string name, unsigned* index) {
  if (name.size() > 7 && name[6] == '+') name.erase(0, 7);
  std::string file;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr);
  FcFontSet* set = FcFontList(nullptr, pat, os);
  if (set && set->nfont > 0) {
    FcChar8* f = nullptr;
    int i = 0;
    if (FcPatternGetString(set->fonts[0], FC_FILE, 0, &f) == FcResultMatch) file = reinterpret_cast<char*>(f);
    if (FcPatternGetInteger(set->fonts[0], FC_INDEX, 0, &i) == FcResultMatch) *index = static_cast<unsigned>(i);
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  return file;
}

// Whether an installed font is the one a Type 3 font was made from (another version of the same
// name would number its glyphs otherwise): every glyph shown has the advance the font lists for it.
bool same_advances(const FontCodes& fc, QPDFObjectHandle font) {
  QPDFObjectHandle widths = font.getKey("/Widths"), first = font.getKey("/FirstChar");
  if (!widths.isArray() || !first.isInteger() || fc.glyph_of.empty()) return false;
  std::unique_ptr<hb_blob_t, HbBlobFree> blob(hb_blob_create_from_file(fc.installed.c_str()));
  std::unique_ptr<hb_face_t, HbFaceFree> face(hb_face_create(blob.get(), fc.index));
  std::unique_ptr<hb_font_t, HbFontFree> hb(hb_font_create(face.get()));
  const unsigned glyphs = hb_face_get_glyph_count(face.get());
  const double upem = hb_face_get_upem(face.get());
  const long n = widths.getArrayNItems(), from = first.getIntValue();
  for (const auto& [code, glyph] : fc.glyph_of) {
    const long at = code - from;
    if (glyph >= glyphs || at < 0 || at >= n || !widths.getArrayItem(static_cast<int>(at)).isNumber()) return false;
    // Type 3 widths are in thousandths of the em.
    const double want = hb_font_get_glyph_h_advance(hb.get(), glyph) * 1000.0 / upem;
    if (std::abs(widths.getArrayItem(static_cast<int>(at)).getNumericValue() - want) > 1.0) return false;
  }
  return true;
}

FontCodes font_codes(QPDFObjectHandle font) {
  FontCodes fc;
  if (!font.isDictionary()) return fc;
  QPDFObjectHandle uni = font.getKey("/ToUnicode");
  if (!uni.isStream()) return fc;
  if (font.getKey("/Subtype").isNameAndEquals("/Type0")) {
    if (!font.getKey("/Encoding").isNameAndEquals("/Identity-H")) return fc;
    QPDFObjectHandle kids = font.getKey("/DescendantFonts");
    if (!kids.isArray() || kids.getArrayNItems() != 1) return fc;
    QPDFObjectHandle cid = kids.getArrayItem(0);
    QPDFObjectHandle map = cid.getKey("/CIDToGIDMap");
    if (!cid.getKey("/Subtype").isNameAndEquals("/CIDFontType2") || !(map.isNull() || map.isNameAndEquals("/Identity")))
      return fc;
    fc.file = cid.getKey("/FontDescriptor").getKey("/FontFile2");
    if (!fc.file.isStream()) return fc;
    fc.face = "embedded " + fc.file.getObjGen().unparse(' ');
  } else if (font.getKey("/Subtype").isNameAndEquals("/Type3")) {
    QPDFObjectHandle diff = font.getKey("/Encoding").getKey("/Differences");
    QPDFObjectHandle name = font.getKey("/FontDescriptor").getKey("/FontName");
    if (!diff.isArray() || !name.isName()) return fc;
    long code = -1;
    for (auto& item : diff.getArrayAsVector()) {
      if (item.isInteger()) {
        code = item.getIntValue();
      } else if (item.isName() && code >= 0 && code < 256) {
        const std::string g = item.getName();  // "/g1C2"
        char* end = nullptr;
        const unsigned long gid = g.size() > 2 && g[1] == 'g' ? std::strtoul(g.c_str() + 2, &end, 16) : 0;
        if (end && *end == 0 && gid > 0 && gid <= 0xFFFF)
          fc.glyph_of[static_cast<uint16_t>(code)] = static_cast<uint16_t>(gid);
        ++code;
      }
    }
    fc.installed = installed_font(name.getName().substr(1), &fc.index);
    if (fc.installed.empty() || !same_advances(fc, font)) return fc;
    fc.face = "installed " + std::to_string(fc.index) + " " + fc.installed;
    fc.one_byte = true;
  } else {
    return fc;
  }
  auto cmap = uni.getStreamData();
  fc.to_unicode = read_to_unicode(std::string(reinterpret_cast<const char*>(cmap->getBuffer()), cmap->getSize()));
  fc.usable = true;
  return fc;
}

Face shape_words(const FontCodes& fc, const std::set<std::string>& words) {
  Face out;
  std::shared_ptr<Buffer> data;
  std::unique_ptr<hb_blob_t, HbBlobFree> blob;
  if (fc.file.isStream()) {
    QPDFObjectHandle file = fc.file;  // reading a stream is not const
    data = file.getStreamData();
    blob.reset(hb_blob_create(reinterpret_cast<const char*>(data->getBuffer()), static_cast<unsigned>(data->getSize()),
                              HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  } else {
    blob.reset(hb_blob_create_from_file(fc.installed.c_str()));
  }
  std::unique_ptr<hb_face_t, HbFaceFree> face(hb_face_create(blob.get(), fc.index));
  if (hb_face_get_glyph_count(face.get()) == 0) return out;
  std::unique_ptr<hb_font_t, HbFontFree> hb(hb_font_create(face.get()));
  std::unique_ptr<hb_buffer_t, HbBufferFree> buf(hb_buffer_create());
  // A text of joiners and other invisible characters alone (or of white space) explains no glyph:
  // its glyph, when it has one, is the space's.
  auto invisible = [](std::string_view t) {
    for (size_t i = 0; i < t.size();) {
      const char32_t c = zq::next_cp(t, i);
      if (!zq::is_white_space(c) && !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return false;
    }
    return true;
  };
  hb_codepoint_t space = 0;
  if (!hb_font_get_nominal_glyph(hb.get(), ' ', &space) || space > 0xFFFF) space = 0;
  for (const std::string& w : words) {
    // A word with joiners (ZWNJ, ZWJ) is shaped both ways the web view may draw it: with their
    // empty glyphs, and with them dropped (their text then belongs to the cluster around them).
    const unsigned passes = invisible(w) ? 0 : [&] {
      for (size_t i = 0; i < w.size();)
        if (u_hasBinaryProperty(static_cast<UChar32>(zq::next_cp(w, i)), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
          return 2u;
      return 1u;
    }();
    for (unsigned pass = 0; pass < passes; ++pass) {
      hb_buffer_clear_contents(buf.get());
      hb_buffer_add_utf8(buf.get(), w.data(), static_cast<int>(w.size()), 0, static_cast<int>(w.size()));
      hb_buffer_guess_segment_properties(buf.get());
      // Right-to-left clusters would read back reversed; such runs keep what they have.
      if (hb_buffer_get_direction(buf.get()) != HB_DIRECTION_LTR) break;
      // Clearing the buffer keeps its flags: each pass sets its own.
      hb_buffer_set_flags(buf.get(), pass == 1 ? HB_BUFFER_FLAG_REMOVE_DEFAULT_IGNORABLES : HB_BUFFER_FLAG_DEFAULT);
      hb_shape(hb.get(), buf.get(), nullptr, 0);
      unsigned n = 0;
      const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf.get(), &n);
      std::vector<std::pair<Glyphs, std::string>> found;  // this word's clusters; empty text: unknown
      for (unsigned i = 0; i < n;) {
        unsigned j = i;
        bool known = true;
        Glyphs g;
        for (; j < n && info[j].cluster == info[i].cluster; ++j) {
          known = known && info[j].codepoint != 0 && info[j].codepoint <= 0xFFFF;
          g.push_back(static_cast<uint16_t>(info[j].codepoint));
        }
        // Clusters rise along the glyphs of a left-to-right run: the next one ends this one's text.
        const unsigned end = j < n ? info[j].cluster : static_cast<unsigned>(w.size());
        std::string text = known && end > info[i].cluster ? w.substr(info[i].cluster, end - info[i].cluster) : "";
        // A joiner's own (empty) glyph belongs with the cluster it joins: alone it would read a
        // space glyph as a joiner.
        if (!text.empty() && invisible(text)) {
          if (!found.empty() && !found.back().second.empty()) {
            found.back().first.insert(found.back().first.end(), g.begin(), g.end());
            found.back().second += text;
          }
        } else {
          found.emplace_back(std::move(g), std::move(text));
        }
        i = j;
      }
      for (auto& [g, text] : found) {
        if (text.empty()) continue;
        // A cluster that ends in a joiner may be drawn with the joiner's empty glyph, the space's.
        const char32_t last = zq::scalar_before(text, text.size()).cp;
        if (space && g.back() != space &&
            u_hasBinaryProperty(static_cast<UChar32>(last), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
          Glyphs with = g;
          with.push_back(static_cast<uint16_t>(space));
          out.longest = std::max(out.longest, with.size());
          out.clusters.emplace(std::move(with), text);
        }
        out.longest = std::max(out.longest, g.size());
        out.clusters.emplace(std::move(g), std::move(text));
      }
    }
  }
  return out;
}

// One shown glyph: its code, the font that shows it, and the glyph in that font's face.
struct Shown {
  uint16_t code, glyph;
  const FontCodes* font;
  const Face* face;  // the clusters of the font's face
};

// The text a run's glyphs stand for: clusters of the document's words and white space glyphs
// cover what they can, the split with the fewest pieces winning; a glyph no cluster explains (one
// the font has no character for, drawn as its empty glyph, or one of text the words do not hold)
// reads as its map gives it, or as nothing. None when no glyph is explained by a cluster.
std::optional<std::string> read_run(const std::vector<Shown>& g) {
  constexpr long UNEXPLAINED = 1L << 20;  // a glyph read from its map costs more than any split
  const size_t n = g.size();
  std::vector<long> from(n + 1, -1), cost(n + 1, 0);
  std::vector<std::string> piece(n + 1);
  std::vector<bool> by_cluster(n + 1, false);
  from[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    if (from[i] < 0) continue;
    auto reach = [&](size_t to, const std::string& text, long c, bool cluster) {
      if (from[to] < 0 || cost[i] + c < cost[to]) {
        from[to] = static_cast<long>(i);
        cost[to] = cost[i] + c;
        piece[to] = text;
        by_cluster[to] = cluster;
      }
    };
    // A cluster lies in one face: a run may change fonts (to one of another face) on its way.
    const Face& face = *g[i].face;
    Glyphs key;
    for (size_t len = 1; len <= face.longest && i + len <= n && g[i + len - 1].face == &face; ++len) {
      key.push_back(g[i + len - 1].glyph);
      auto it = face.clusters.find(key);
      if (it != face.clusters.end()) reach(i + len, it->second, 1, true);
    }
    const auto& map = g[i].font->to_unicode;
    auto u = map.find(g[i].code);
    if (u != map.end() && (u->second == U" " || u->second == U"\u00A0")) {
      reach(i + 1, " ", 1, false);
    } else {
      std::string own;
      if (u != map.end())
        for (char32_t c : u->second)
          if (c != 0) zq::append_utf8(own, c);
      reach(i + 1, own, UNEXPLAINED, false);
    }
  }
  if (n == 0 || from[n] < 0) return std::nullopt;
  std::vector<const std::string*> parts;
  bool explained = false;
  for (size_t at = n; at > 0; at = static_cast<size_t>(from[at])) {
    parts.push_back(&piece[at]);
    explained = explained || by_cluster[at];
  }
  if (!explained) return std::nullopt;
  std::string text;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) text += **it;
  return text;
}

// What the run reads as today, through its fonts' ToUnicode maps; empty when a glyph reads as nothing.
std::string read_by_map(const std::vector<Shown>& g) {
  std::string text;
  for (const Shown& s : g) {
    auto it = s.font->to_unicode.find(s.code);
    if (it == s.font->to_unicode.end()) return {};
    for (char32_t c : it->second) {
      if (c == 0) return {};
      zq::append_utf8(text, c);
    }
  }
  return text;
}

// Whether two texts are the same once compatibility forms are unfolded: a run that reads "ﬃ"
// where its word has "ffi" already reads right to search and copy, and keeps what it has.
bool same_text(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (b.empty()) return false;
  std::unique_ptr<gchar, decltype(&g_free)> na(g_utf8_normalize(a.c_str(), -1, G_NORMALIZE_ALL), g_free),
      nb(g_utf8_normalize(b.c_str(), -1, G_NORMALIZE_ALL), g_free);
  return na && nb && std::string_view(na.get()) == std::string_view(nb.get());
}

// Finds the text objects of one page's contents and where each begins and ends.
struct Runs : QPDFObjectHandle::ParserCallbacks {
  struct Run {
    size_t begin = 0, end = 0;
    bool plain = true;                                       // holds only text state and shown strings
    std::vector<std::pair<std::string, std::string>> shown;  // (font resource name, codes) in order
  };
  std::vector<Run> runs;
  std::vector<QPDFObjectHandle> operands;
  std::vector<bool> spans;  // the open marked-content spans outside text objects: whether each gives a text
  bool in_text = false;
  std::string font;
  Run cur;

  void add_string(const std::string& s) {
    if (font.empty())
      cur.plain = false;
    else if (cur.shown.empty() || cur.shown.back().first != font)
      cur.shown.emplace_back(font, s);
    else
      cur.shown.back().second += s;
  }

  void handleObject(QPDFObjectHandle obj, size_t offset, size_t length) override {
    if (!obj.isOperator()) {
      operands.push_back(obj);
      return;
    }
    const std::string op = obj.getOperatorValue();
    if (op == "BT") {
      in_text = true;
      font.clear();
      // A run inside a span that already gives its text (this pass's own, say) keeps it.
      cur = Run{offset, 0, std::find(spans.begin(), spans.end(), true) == spans.end(), {}};
    } else if (op == "ET" && in_text) {
      in_text = false;
      cur.end = offset + length;
      if (!cur.shown.empty()) runs.push_back(std::move(cur));
    } else if (!in_text && (op == "BDC" || op == "BMC")) {
      spans.push_back(op == "BDC" && operands.size() == 2 && operands[1].isDictionary() &&
                      operands[1].hasKey("/ActualText"));
    } else if (!in_text && op == "EMC") {
      if (!spans.empty()) spans.pop_back();
    } else if (in_text) {
      if (op == "Tf" && operands.size() == 2 && operands[0].isName()) {
        font = operands[0].getName();
      } else if ((op == "Tj" || op == "'") && operands.size() == 1 && operands[0].isString()) {
        add_string(operands[0].getStringValue());
      } else if (op == "\"" && operands.size() == 3 && operands[2].isString()) {
        add_string(operands[2].getStringValue());
      } else if (op == "TJ" && operands.size() == 1 && operands[0].isArray()) {
        for (auto& item : operands[0].getArrayAsVector())
          if (item.isString()) add_string(item.getStringValue());
      } else if (op == "BDC" || op == "BMC" || op == "EMC" || op == "Do" || op == "BI" || op == "Tj" || op == "TJ" ||
                 op == "'" || op == "\"") {
        cur.plain = false;
      }
    }
    operands.clear();
  }
  void handleEOF() override {}
};

}  // namespace

bool restore_pdf_text(const fs::path& pdf, const std::string& html) {
  try {
    QPDF doc;
    const std::set<std::string> words = words_of(html);
    if (words.empty()) return false;
    doc.setSuppressWarnings(true);
    doc.processFile(pdf.c_str());
    std::map<QPDFObjGen, FontCodes> fonts;
    std::map<std::string, Face> faces;
    bool changed = false;
    for (auto& page : QPDFPageDocumentHelper(doc).getAllPages()) {
      QPDFObjectHandle resources = page.getAttribute("/Resources", false);
      QPDFObjectHandle font_dict = resources.isDictionary() ? resources.getKey("/Font") : QPDFObjectHandle::newNull();
      if (!font_dict.isDictionary()) continue;
      std::string contents;
      Pl_String sink("page contents", nullptr, contents);
      page.pipeContents(&sink);
      Runs runs;
      QPDFObjectHandle::parseContentStream(QPDFObjectHandle::newStream(&doc, contents), &runs);
      std::string out;
      size_t copied = 0;
      for (const auto& run : runs.runs) {
        if (!run.plain) continue;
        std::vector<Shown> shown;
        bool readable = true;
        for (const auto& [name, codes] : run.shown) {
          QPDFObjectHandle font = font_dict.getKey(name);
          if (!font.isIndirect()) {
            readable = false;
            break;
          }
          auto at = fonts.find(font.getObjGen());
          if (at == fonts.end()) at = fonts.emplace(font.getObjGen(), font_codes(font)).first;
          const FontCodes& fc = at->second;
          if (!fc.usable || (!fc.one_byte && codes.size() % 2)) {
            readable = false;
            break;
          }
          auto face = faces.find(fc.face);
          if (face == faces.end()) face = faces.emplace(fc.face, shape_words(fc, words)).first;
          for (size_t i = 0; i < codes.size(); i += fc.one_byte ? 1 : 2) {
            const auto hi = static_cast<unsigned char>(codes[i]);
            const uint16_t code =
                fc.one_byte ? hi : static_cast<uint16_t>((hi << 8) | static_cast<unsigned char>(codes[i + 1]));
            uint16_t glyph = code;
            if (fc.one_byte) {
              auto g = fc.glyph_of.find(code);
              glyph = g == fc.glyph_of.end() ? 0 : g->second;
            }
            shown.push_back({code, glyph, &fc, &face->second});
          }
        }
        if (!readable || shown.empty()) continue;
        auto text = read_run(shown);
        if (!text || same_text(*text, read_by_map(shown))) continue;
        out.append(contents, copied, run.begin - copied);
        out += "/Span <</ActualText <" + hex_text(utf16_text_string(*text), true) + ">>> BDC\n";
        out.append(contents, run.begin, run.end - run.begin);
        out += "\nEMC";
        copied = run.end;
      }
      if (copied == 0) continue;
      out.append(contents, copied);
      page.getObjectHandle().replaceKey("/Contents", QPDFObjectHandle::newStream(&doc, out));
      changed = true;
    }
    if (!changed) return false;
    QPDFWriter w(doc);
    w.setOutputMemory();
    // Marked content with a replacement text came with PDF 1.5.
    w.setMinimumPDFVersion("1.5");
    w.write();
    std::shared_ptr<Buffer> bytes = w.getBufferSharedPointer();
    return write_file_atomic(
               pdf, std::string_view(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize()))
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::expected<void, std::string> print_pdf(const std::string& html, const std::string& base_uri, const fs::path& out) {
  if (auto r = zq::platform::print_html_to_pdf(html, base_uri, out); !r) return r;
  // The printed file stays as it is when its text cannot be restored: it still shows every page.
  restore_pdf_text(out, html);
  return {};
}

}  // namespace zq::book
