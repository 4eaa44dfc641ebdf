// The runs are the text objects (BT … ET) of the page contents, each drawn in one font: either an
// embedded TrueType font addressed by glyph (Identity-H, CID = glyph), or, for text the writer
// emboldens itself, Type 3 fonts whose one-byte codes name their glyphs ("g1C2"). The clusters come
// from shaping every word of the document with HarfBuzz against the embedded font, or for a Type 3
// font against the installed font of its name, so a glyph sequence is only ever read as text that
// really shapes to it.
#include "pdf_text.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <hb.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <unistd.h>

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

#include "zq/base/text.h"

namespace zq::platform {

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

// The document's words: its text split at white space, once with each tag as a break (a text node
// shapes on its own when a tag changes its font) and once with tags dropped (when it does not).
std::set<std::string> words_of(const std::string& html) {
  std::string split, joined;
  auto add = [&](std::string_view t) {
    split += t;
    joined += t;
  };
  for (size_t i = 0; i < html.size();) {
    if (html.compare(i, 4, "<!--") == 0) {
      const size_t e = html.find("-->", i);
      i = e == std::string::npos ? html.size() : e + 3;
      split += ' ';
    } else if (html[i] == '<') {
      const size_t e = html.find('>', i);
      i = e == std::string::npos ? html.size() : e + 1;
      split += ' ';
    } else if (html[i] == '&') {
      const size_t e = html.find(';', i);
      const std::string_view name =
          e == std::string::npos || e - i > 10 ? std::string_view() : std::string_view(html).substr(i + 1, e - i - 1);
      char32_t c = 0;
      if (name == "amp")
        c = '&';
      else if (name == "lt")
        c = '<';
      else if (name == "gt")
        c = '>';
      else if (name == "quot")
        c = '"';
      else if (name == "apos")
        c = '\'';
      else if (name == "nbsp")
        c = ' ';
      else if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        c = static_cast<char32_t>(std::strtoul(std::string(name.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10));
        if (c > 0x10FFFF) c = 0;
      }
      if (c) {
        std::string t;
        zq::append_utf8(t, c);
        add(t);
        i = e + 1;
      } else {
        add("&");
        ++i;
      }
    } else {
      add(std::string_view(&html[i], 1));
      ++i;
    }
  }
  std::set<std::string> words;
  for (const std::string* text : {&split, &joined}) {
    size_t start = 0;
    for (size_t i = 0; i <= text->size(); ++i) {
      if (i == text->size() || std::string_view(" \t\r\n\f").find((*text)[i]) != std::string_view::npos) {
        if (i > start) words.emplace(*text, start, i - start);
        start = i + 1;
      }
    }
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
  for (const std::string& w : words) {
    hb_buffer_clear_contents(buf.get());
    hb_buffer_add_utf8(buf.get(), w.data(), static_cast<int>(w.size()), 0, static_cast<int>(w.size()));
    hb_buffer_guess_segment_properties(buf.get());
    // Right-to-left clusters would read back reversed; such runs keep what they have.
    if (hb_buffer_get_direction(buf.get()) != HB_DIRECTION_LTR) continue;
    hb_shape(hb.get(), buf.get(), nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf.get(), &n);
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
      if (known && end > info[i].cluster) {
        out.longest = std::max(out.longest, g.size());
        out.clusters.emplace(std::move(g), w.substr(info[i].cluster, end - info[i].cluster));
      }
      i = j;
    }
  }
  return out;
}

// One shown glyph: its code, the font that shows it, and the glyph in that font's face.
struct Shown {
  uint16_t code, glyph;
  const FontCodes* font;
};

// The text a run's glyphs stand for, when clusters of the document's words (and white space
// glyphs) cover all of them; the split with the fewest pieces wins.
std::optional<std::string> read_run(const std::vector<Shown>& g, const Face& face) {
  const size_t n = g.size();
  std::vector<long> from(n + 1, -1), pieces(n + 1, 0);
  std::vector<std::string> piece(n + 1);
  from[0] = 0;
  for (size_t i = 0; i < n; ++i) {
    if (from[i] < 0) continue;
    auto reach = [&](size_t to, const std::string& text) {
      if (from[to] < 0 || pieces[i] + 1 < pieces[to]) {
        from[to] = static_cast<long>(i);
        pieces[to] = pieces[i] + 1;
        piece[to] = text;
      }
    };
    Glyphs key;
    for (size_t len = 1; len <= face.longest && i + len <= n; ++len) {
      key.push_back(g[i + len - 1].glyph);
      auto it = face.clusters.find(key);
      if (it != face.clusters.end()) reach(i + len, it->second);
    }
    const auto& map = g[i].font->to_unicode;
    if (auto u = map.find(g[i].code); u != map.end() && (u->second == U" " || u->second == U"\u00A0"))
      reach(i + 1, " ");
  }
  if (n == 0 || from[n] < 0) return std::nullopt;
  std::vector<const std::string*> parts;
  for (size_t at = n; at > 0; at = static_cast<size_t>(from[at])) parts.push_back(&piece[at]);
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
  const fs::path tmp = pdf.parent_path() / (pdf.filename().string() + "." + std::to_string(::getpid()) + ".text.tmp");
  std::error_code ec;
  try {
    QPDF doc;
    doc.setSuppressWarnings(true);
    doc.processFile(pdf.c_str());
    const std::set<std::string> words = words_of(html);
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
        const FontCodes* first = nullptr;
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
          if (!fc.usable || (first && first->face != fc.face) || (!fc.one_byte && codes.size() % 2)) {
            readable = false;
            break;
          }
          if (!first) first = &fc;
          for (size_t i = 0; i < codes.size(); i += fc.one_byte ? 1 : 2) {
            const auto hi = static_cast<unsigned char>(codes[i]);
            const uint16_t code =
                fc.one_byte ? hi : static_cast<uint16_t>((hi << 8) | static_cast<unsigned char>(codes[i + 1]));
            uint16_t glyph = code;
            if (fc.one_byte) {
              auto g = fc.glyph_of.find(code);
              glyph = g == fc.glyph_of.end() ? 0 : g->second;
            }
            shown.push_back({code, glyph, &fc});
          }
        }
        if (!readable || !first) continue;
        auto face = faces.find(first->face);
        if (face == faces.end()) face = faces.emplace(first->face, shape_words(*first, words)).first;
        auto text = read_run(shown, face->second);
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
    {
      QPDFWriter w(doc, tmp.c_str());
      // Marked content with a replacement text came with PDF 1.5.
      w.setMinimumPDFVersion("1.5");
      w.write();
    }
    fs::rename(tmp, pdf, ec);
    if (ec) fs::remove(tmp, ec);
    return !ec;
  } catch (const std::exception&) {
    fs::remove(tmp, ec);
    return false;
  }
}

}  // namespace zq::platform
