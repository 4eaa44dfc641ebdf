// HTML → Markdown for clips, and the clip's page step. The writer walks lexbor's DOM: blocks
// become paragraphs, headings, lists, quotes, fenced code and pipe tables; inline text is
// escaped so the page's words never turn into Markdown structure; links are resolved against
// the page's address and written so that any address still works. Scripts, media, forms and
// the other dropped elements leave nothing behind. The walk runs inside the page's budget and
// looks at each element's block content once, so its cost grows with the page, not the square
// of its depth.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "html_dom.h"
#include "readable.h"
#include "zq/capture/clip.h"
#include "zq/vault/capture_text.h"
#include "zq/vault/vault.h"

namespace zq::capture {
namespace {

using namespace dom;

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Inline text of the page: white space runs become one space; Markdown characters escaped.
void append_text(std::string& out, std::string_view s) {
  for (char c : s) {
    if (white(c)) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
      continue;
    }
    switch (c) {
      case '\\': case '*': case '_': case '`': case '[': case ']': case '<': case '|': case '~':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
}

// A line break (<br>) is kept in the inline buffers as this mark before a line feed, so that
// one at the end of a block can be dropped without touching an escaped backslash of the text.
constexpr char BREAK = '\x01';

std::string collapse_lines(std::string s) {
  // Trim each line of the paragraph, drop breaks and empty lines at its end, and write the
  // remaining breaks as Markdown hard breaks.
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string_view line(s.data() + start, end - start);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!out.empty()) out += '\n';
    out += line;
    start = end + 1;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == BREAK || out.back() == ' ')) out.pop_back();
  for (char& c : out)
    if (c == BREAK) c = '\\';
  return out;
}

// A paragraph that begins like a block marker would change meaning; escape its first character.
std::string guard_block_start(std::string p) {
  if (p.empty()) return p;
  char c = p[0];
  if (c == '#' || c == '>' || c == '+' || c == '-' || c == '=') return "\\" + p;
  size_t d = 0;
  while (d < p.size() && p[d] >= '0' && p[d] <= '9') ++d;
  if (d > 0 && d < p.size() && (p[d] == '.' || p[d] == ')') && (d + 1 == p.size() || p[d + 1] == ' '))
    p.insert(d, "\\");
  return p;
}

// Inline Markdown on one line (headings, table cells): hard breaks become spaces.
std::string single_line(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
      // Only a break mark is a backslash directly before a line feed; an escaped backslash of
      // the text is two of them, and the second is the one before the line feed.
      size_t run = 0;
      for (size_t k = i + 1; k > 0 && s[k - 1] == '\\'; --k) ++run;
      if (run % 2 == 1) {
        out += ' ';
        ++i;
        continue;
      }
    }
    out += s[i] == '\n' ? ' ' : s[i];
  }
  return out;
}

std::string indent(const std::string& s, std::string_view first, std::string_view rest) {
  std::string out(first);
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\n' && i + 1 < s.size()) {
      if (s[i + 1] == '\n') continue;
      out += rest;
    }
  }
  return out;
}

class Writer {
 public:
  Writer(std::string base, const Budget& budget) : base_(std::move(base)), budget_(budget) {}

  // The failure text when the time ran out during the walk (what was written is then incomplete).
  const std::string& late() const { return late_; }

  std::string blocks_of(lxb_dom_node_t* n) {
    std::vector<std::string> blocks;
    block_children(n, blocks);
    std::string out;
    for (auto& b : blocks) {
      if (b.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += b;
    }
    return out;
  }

  // A node given as a whole block (the article root itself may be a paragraph or a list).
  std::string block(lxb_dom_node_t* n) {
    std::vector<std::string> blocks;
    std::string buf;
    visit_block(n, blocks, buf);
    flush(buf, blocks);
    std::string out;
    for (auto& b : blocks) {
      if (b.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += b;
    }
    return out;
  }

 private:
  std::string base_;
  const Budget& budget_;
  std::string late_;
  size_t steps_ = 0;
  int depth_ = 0;
  std::unordered_map<lxb_dom_node_t*, bool> has_block_;

  // Looks at the clock every so many nodes; once late, the walk writes nothing more.
  bool out_of_time() {
    if (!late_.empty()) return true;
    if (++steps_ % 4096 != 0) return false;
    late_ = budget_.overdue();
    return !late_.empty();
  }

  // Pages nest without limit; nothing below this depth is written, so the walk's stack stays small.
  static constexpr int MAX_DEPTH = 400;
  struct Deeper {
    int& depth;
    explicit Deeper(int& d) : depth(++d) {}
    ~Deeper() { --depth; }
    bool too_deep() const { return depth > MAX_DEPTH; }
  };

  void flush(std::string& buf, std::vector<std::string>& blocks) {
    std::string p = collapse_lines(buf);
    buf.clear();
    if (!p.empty()) blocks.push_back(guard_block_start(std::move(p)));
  }

  void block_children(lxb_dom_node_t* n, std::vector<std::string>& blocks) {
    std::string buf;
    for (lxb_dom_node_t* c = n->first_child; c; c = c->next) visit_block(c, blocks, buf);
    flush(buf, blocks);
  }

  void visit_block(lxb_dom_node_t* c, std::vector<std::string>& blocks, std::string& buf) {
    Deeper d(depth_);
    if (d.too_deep() || out_of_time()) return;
    if (is_text(c)) {
      append_text(buf, text_data(c));
      return;
    }
    if (!is_element(c)) return;
    lxb_tag_id_t t = tag(c);
    if (is_dropped(t)) return;
    if (!is_block(t) && !contains_block(c)) {
      inline_node(c, buf);
      return;
    }
    flush(buf, blocks);
    switch (t) {
      case LXB_TAG_H1: case LXB_TAG_H2: case LXB_TAG_H3: case LXB_TAG_H4: case LXB_TAG_H5: case LXB_TAG_H6: {
        std::string h = single_line(inline_of(c));
        if (!h.empty()) blocks.push_back(std::string(static_cast<size_t>(t - LXB_TAG_H1 + 1), '#') + " " + h);
        return;
      }
      case LXB_TAG_UL: case LXB_TAG_OL:
        blocks.push_back(list(c, t == LXB_TAG_OL));
        return;
      case LXB_TAG_BLOCKQUOTE: {
        std::string inner = blocks_of(c);
        if (inner.empty()) return;
        std::string q;
        size_t start = 0;
        while (start <= inner.size()) {
          size_t end = inner.find('\n', start);
          if (end == std::string::npos) end = inner.size();
          if (!q.empty()) q += '\n';
          q += end == start ? std::string(">") : "> " + inner.substr(start, end - start);
          start = end + 1;
        }
        blocks.push_back(q);
        return;
      }
      case LXB_TAG_PRE: {
        size_t len = 0;
        lxb_char_t* s = lxb_dom_node_text_content(c, &len);
        std::string code = s ? std::string(reinterpret_cast<const char*>(s), len) : std::string();
        if (s) lxb_dom_document_destroy_text(c->owner_document, s);
        while (!code.empty() && code.back() == '\n') code.pop_back();
        if (code.empty()) return;
        std::string fence = "```";
        while (code.find(fence) != std::string::npos) fence += '`';
        blocks.push_back(fence + "\n" + code + "\n" + fence);
        return;
      }
      case LXB_TAG_HR:
        blocks.push_back("* * *");
        return;
      case LXB_TAG_TABLE:
        blocks.push_back(table(c));
        return;
      default:
        block_children(c, blocks);
        return;
    }
  }

  // Remembered per element: the walk asks it again at each level below, which would otherwise
  // cost the square of the depth.
  bool contains_block(lxb_dom_node_t* n) {
    if (auto it = has_block_.find(n); it != has_block_.end()) return it->second;
    Deeper d(depth_);
    if (d.too_deep()) return false;
    bool found = false;
    for (lxb_dom_node_t* c = n->first_child; c && !found; c = c->next)
      if (is_element(c) && !is_dropped(tag(c)) && (is_block(tag(c)) || contains_block(c))) found = true;
    has_block_.emplace(n, found);
    return found;
  }

  std::string inline_of(lxb_dom_node_t* n) {
    std::string buf;
    for (lxb_dom_node_t* c = n->first_child; c; c = c->next) inline_node(c, buf);
    return collapse_lines(buf);
  }

  void wrap(std::string& buf, lxb_dom_node_t* c, std::string_view mark) {
    std::string inner = inline_of(c);
    if (inner.empty()) return;
    if (!buf.empty() && buf.back() != ' ' && buf.back() != '\n' && c->prev && is_text(c->prev) &&
        !text_data(c->prev).empty() && white(text_data(c->prev).back()))
      buf += ' ';
    buf += mark;
    buf += inner;
    buf += mark;
  }

  void inline_node(lxb_dom_node_t* c, std::string& buf) {
    Deeper d(depth_);
    if (d.too_deep() || out_of_time()) return;
    if (is_text(c)) {
      append_text(buf, text_data(c));
      return;
    }
    if (!is_element(c)) return;
    lxb_tag_id_t t = tag(c);
    if (is_dropped(t)) return;
    switch (t) {
      case LXB_TAG_BR:
        while (!buf.empty() && buf.back() == ' ') buf.pop_back();
        if (!buf.empty() && buf.back() != '\n') {
          buf += BREAK;
          buf += '\n';
        }
        return;
      case LXB_TAG_STRONG: case LXB_TAG_B:
        wrap(buf, c, "**");
        return;
      case LXB_TAG_EM: case LXB_TAG_I:
        wrap(buf, c, "*");
        return;
      case LXB_TAG_CODE: case LXB_TAG_KBD: case LXB_TAG_SAMP: {
        size_t len = 0;
        lxb_char_t* s = lxb_dom_node_text_content(c, &len);
        std::string code = s ? std::string(reinterpret_cast<const char*>(s), len) : std::string();
        if (s) lxb_dom_document_destroy_text(c->owner_document, s);
        for (char& ch : code)
          if (white(ch)) ch = ' ';
        if (code.empty()) return;
        std::string ticks = "`";
        while (code.find(ticks) != std::string::npos) ticks += '`';
        bool pad = code.front() == '`' || code.back() == '`';
        buf += ticks + (pad ? " " : "") + code + (pad ? " " : "") + ticks;
        return;
      }
      case LXB_TAG_A: {
        std::string text = inline_of(c);
        std::string dest = resolve_link(base_, attr(c, "href"));
        if (text.empty()) return;
        if (dest.empty()) {
          buf += text;
          return;
        }
        buf += "[" + text + "](" + link_destination(dest) + ")";
        return;
      }
      default:
        for (lxb_dom_node_t* k = c->first_child; k; k = k->next) inline_node(k, buf);
    }
  }

  std::string list(lxb_dom_node_t* n, bool ordered) {
    std::string out;
    long number = 1;
    if (ordered) {
      std::string start = attr(n, "start");
      if (!start.empty() && std::all_of(start.begin(), start.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          start.size() < 9)
        number = std::stol(start);
    }
    for (lxb_dom_node_t* c = n->first_child; c; c = c->next) {
      if (tag(c) != LXB_TAG_LI) continue;
      std::string item = blocks_of(c);
      if (item.empty()) continue;
      std::string mark = ordered ? std::to_string(number++) + ". " : "- ";
      if (!out.empty()) out += "\n";
      out += indent(item, mark, std::string(mark.size(), ' '));
    }
    return out;
  }

  std::string table(lxb_dom_node_t* n) {
    std::vector<std::vector<std::string>> rows;
    std::vector<lxb_dom_node_t*> trs;
    collect_rows(n, trs);
    size_t width = 0;
    for (auto* tr : trs) {
      std::vector<std::string> cells;
      for (lxb_dom_node_t* c = tr->first_child; c; c = c->next)
        if (tag(c) == LXB_TAG_TD || tag(c) == LXB_TAG_TH) {
          cells.push_back(single_line(inline_of(c)));
        }
      if (cells.empty()) continue;
      width = std::max(width, cells.size());
      rows.push_back(std::move(cells));
    }
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r) {
      rows[r].resize(width);
      out += "|";
      for (auto& cell : rows[r]) out += " " + cell + " |";
      out += "\n";
      if (r == 0) {
        out += "|";
        for (size_t k = 0; k < width; ++k) out += " --- |";
        out += "\n";
      }
    }
    if (!out.empty()) out.pop_back();
    return out;
  }

  void collect_rows(lxb_dom_node_t* n, std::vector<lxb_dom_node_t*>& out) {
    Deeper d(depth_);
    if (d.too_deep()) return;
    for (lxb_dom_node_t* c = n->first_child; c; c = c->next) {
      if (tag(c) == LXB_TAG_TR) out.push_back(c);
      else if (tag(c) == LXB_TAG_THEAD || tag(c) == LXB_TAG_TBODY || tag(c) == LXB_TAG_TFOOT) collect_rows(c, out);
    }
  }
};

std::string tidy_title(std::string_view t) {
  std::string out;
  std::string_view rest = trim(t);
  while (!rest.empty()) {
    // The word runs to the first character that trim_start would take away.
    size_t i = 0;
    while (i < rest.size() && trim_start(rest.substr(i)).size() == rest.size() - i) {
      ++i;
      while (i < rest.size() && (static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) ++i;
    }
    if (!out.empty()) out += ' ';
    out += rest.substr(0, i);
    rest = trim_start(rest.substr(i));
  }
  return out;
}

size_t prefix_bytes(std::string_view s, size_t chars) {
  size_t i = 0;
  while (chars > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

}  // namespace

std::string resolve_link(std::string_view base, std::string_view href) {
  std::string_view h = trim(href);
  if (h.empty()) return {};
  // A scheme: letters, digits, "+", "-", "." before the first ":".
  size_t colon = h.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (size_t i = 0; i < colon; ++i) {
      char c = h[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                                   c == '-' || c == '.'));
      if (!ok) scheme = false;
    }
    if (scheme) {
      std::string s;
      for (size_t i = 0; i < colon; ++i) s += static_cast<char>(h[i] >= 'A' && h[i] <= 'Z' ? h[i] - 'A' + 'a' : h[i]);
      if (s == "http" || s == "https" || s == "mailto") return std::string(h);
      return {};
    }
  }
  size_t scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(h);
  std::string_view scheme = base.substr(0, scheme_end);
  size_t host_end = base.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = base.substr(0, host_end == std::string_view::npos ? base.size() : host_end);
  if (h.starts_with("//")) return std::string(scheme) + ":" + std::string(h);
  if (h.starts_with("#")) {
    std::string_view b = base.substr(0, base.find('#'));
    return std::string(b) + std::string(h);
  }
  std::string_view path = host_end == std::string_view::npos ? std::string_view("/") : base.substr(host_end);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path[0] != '/') path = "/";
  if (h.starts_with("?")) return std::string(origin) + std::string(path) + std::string(h);
  std::string joined;
  if (h.starts_with("/")) {
    joined = std::string(h);
  } else {
    joined = std::string(path.substr(0, path.rfind('/') + 1)) + std::string(h);
  }
  // Remove "." and ".." segments of the path (not of its query).
  size_t qpos = joined.find_first_of("?#");
  std::string p = joined.substr(0, qpos), tail = qpos == std::string::npos ? "" : joined.substr(qpos);
  std::vector<std::string> segs;
  size_t start = 1;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string seg = p.substr(start, end - start);
    bool last = end == p.size();
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      if (last) segs.push_back("");
    } else if (seg == ".") {
      if (last) segs.push_back("");
    } else {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out(origin);
  for (auto& s : segs) out += "/" + s;
  if (segs.empty()) out += "/";
  return out + tail;
}

std::expected<ClipPage, std::string> page_to_markdown(std::string_view html, std::string_view address) {
  return page_to_markdown(html, address, ClipLimits{});
}

std::expected<ClipPage, std::string> page_to_markdown(std::string_view html, std::string_view address,
                                                      const ClipLimits& limits) {
  const Budget budget{limits.max_depth, std::chrono::steady_clock::now() + limits.time_limit, limits.time_limit};
  auto art = extract_article(html, ReadabilityOptions{5, 500}, budget);
  if (!art) return std::unexpected(art.error());
  Writer w{std::string(address), budget};
  std::string md;
  for (auto* n : art->nodes) {
    std::string part = w.block(n);
    if (!w.late().empty()) return std::unexpected(w.late());
    if (part.empty()) continue;
    if (!md.empty()) md += "\n\n";
    md += part;
  }
  std::string_view trimmed = trim(md);
  trimmed = trimmed.substr(0, prefix_bytes(trimmed, CLIP_MARKDOWN_LIMIT));
  if (trimmed.empty()) return std::unexpected(std::string("the page has no readable text"));
  // A page may name itself at any length; a note's title is cut to what the vault allows.
  std::string title = tidy_title(art->title);
  title = std::string(trim(std::string_view(title).substr(0, prefix_bytes(title, NOTE_TITLE_MAX_CHARS))));
  return ClipPage{std::move(title), std::string(trimmed)};
}

std::expected<ClipPage, std::string> clip_page(std::string_view address) {
  auto html = fetch_page(address);
  if (!html) return std::unexpected(html.error());
  return page_to_markdown(*html, *web_address(address));
}

}  // namespace zq::capture
