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

// One space between words: none after a space or a line's end. A buffer's first space stays, so
// an inline element whose text begins with one still parts from the word before it; a block's
// lines are trimmed when it is written.
void add_space(std::string& out) {
  if (out.empty() || (out.back() != ' ' && out.back() != '\n')) out += ' ';
}

// Inline text of the page: white space runs become one space; Markdown characters escaped.
void append_text(std::string& out, std::string_view s) {
  for (char c : s) {
    if (white(c)) {
      add_space(out);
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

// Joins blocks with an empty line between them, leaving out empty ones.
std::string join_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (auto& b : blocks) {
    if (b.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  return out;
}

// The writer walks the DOM with an explicit stack of frames, one per element whose children are
// being written, so its own stack stays the same whatever the page's depth. A frame visits its
// children as blocks (into the blocks of its sink frame, with a buffer of loose inline text of its
// own) or inline (into the buffer of another frame); leaving a frame writes what it gathered into
// the frame named by `out`. Frames are named by their index on the stack, which stays valid while
// frames above them come and go.
class Writer {
 public:
  Writer(std::string base, const Budget& budget) : base_(std::move(base)), budget_(budget) {}

  // The failure text when the time ran out during the walk (what was written is then incomplete).
  const std::string& late() const { return late_; }

  // A node given as a whole block (the article root itself may be a paragraph or a list).
  std::string block(lxb_dom_node_t* n) {
    stack_.clear();
    Frame root{};
    root.next = n;
    root.depth = 1;
    root.visit = Visit::Blocks;
    root.after = After::Root;
    stack_.push_back(std::move(root));
    std::string out;
    while (!stack_.empty()) {
      size_t top = stack_.size() - 1;
      if (lxb_dom_node_t* c = next_child(top)) {
        visit(top, c);
        continue;
      }
      if (stack_[top].after == After::Root) {
        flush(stack_[top].buf, stack_[top].blocks);
        out = join_blocks(stack_[top].blocks);
        stack_.pop_back();
        continue;
      }
      leave();
    }
    return out;
  }

 private:
  // How a frame's children are visited.
  enum class Visit { Blocks, Inline, ListItems, TableCells };
  // What leaving a frame writes.
  enum class After { Root, Flush, Heading, Quote, List, Item, Wrap, Link, Nothing, Table, Cell };

  struct Frame {
    lxb_dom_node_t* node = nullptr;
    lxb_dom_node_t* next = nullptr;  // the next child to look at
    int depth = 0;                   // the depth at which the children are visited
    Visit visit = Visit::Blocks;
    After after = After::Nothing;
    size_t sink = 0;  // Blocks: the frame whose blocks receive the children's blocks
    size_t into = 0;  // Inline: the frame whose buffer receives the children's text
    size_t out = 0;   // the frame that leaving writes into
    std::vector<std::string> blocks;
    std::string buf;
    std::string text;  // a list's items so far, a wrap's mark, a link's destination
    long number = 1;   // an ordered list's next number
    bool ordered = false;
    // A table: its rows, the next one to start, and the cells of the rows written so far.
    std::vector<lxb_dom_node_t*> rows;
    size_t row = 0;
    bool in_row = false;
    std::vector<std::string> cells;
    std::vector<std::vector<std::string>> table;
    size_t width = 0;
  };

  std::string base_;
  const Budget& budget_;
  std::string late_;
  size_t steps_ = 0;
  std::unordered_map<lxb_dom_node_t*, bool> has_block_;
  std::vector<Frame> stack_;

  // Looks at the clock every so many nodes; once late, the walk writes nothing more.
  bool out_of_time() {
    if (!late_.empty()) return true;
    if (++steps_ % 4096 != 0) return false;
    late_ = budget_.overdue();
    return !late_.empty();
  }

  // Pages nest without limit; nothing below this depth is written.
  static constexpr int MAX_DEPTH = 400;

  // A paragraph of no-break spaces alone (a spacer of the page's layout) is no text.
  static bool only_spacing(std::string_view p) {
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == ' ' || p[i] == '\n') continue;
      if (p.substr(i, 2) != "\xC2\xA0") return false;
      ++i;
    }
    return true;
  }

  void flush(std::string& buf, std::vector<std::string>& blocks) {
    std::string p = collapse_lines(buf);
    buf.clear();
    if (!p.empty() && !only_spacing(p)) blocks.push_back(guard_block_start(std::move(p)));
  }

  Frame& push(lxb_dom_node_t* n, int depth, Visit visit, After after) {
    Frame f{};
    f.node = n;
    f.next = n->first_child;
    f.depth = depth;
    f.visit = visit;
    f.after = after;
    stack_.push_back(std::move(f));
    return stack_.back();
  }

  lxb_dom_node_t* next_child(size_t at) {
    Frame& f = stack_[at];
    switch (f.visit) {
      case Visit::Blocks: case Visit::Inline: {
        lxb_dom_node_t* c = f.next;
        if (c) f.next = f.after == After::Root ? nullptr : c->next;
        return c;
      }
      case Visit::ListItems: {
        lxb_dom_node_t* c = f.next;
        while (c && tag(c) != LXB_TAG_LI) c = c->next;
        f.next = c ? c->next : nullptr;
        return c;
      }
      case Visit::TableCells:
        for (;;) {
          if (lxb_dom_node_t* c = f.next) {
            f.next = c->next;
            if (tag(c) == LXB_TAG_TD || tag(c) == LXB_TAG_TH) return c;
            continue;
          }
          if (f.in_row && !f.cells.empty()) {
            f.width = std::max(f.width, f.cells.size());
            f.table.push_back(std::move(f.cells));
          }
          f.cells.clear();
          if (f.row == f.rows.size()) return nullptr;
          f.next = f.rows[f.row++]->first_child;
          f.in_row = true;
        }
    }
    return nullptr;
  }

  void visit(size_t at, lxb_dom_node_t* c) {
    Frame& f = stack_[at];
    switch (f.visit) {
      case Visit::Blocks:
        visit_block(c, f.depth, at);
        return;
      case Visit::Inline:
        inline_node(c, f.depth, f.into);
        return;
      case Visit::ListItems: {
        int depth = f.depth;
        Frame& item = push(c, depth, Visit::Blocks, After::Item);
        item.sink = stack_.size() - 1;
        item.out = at;
        return;
      }
      case Visit::TableCells: {
        int depth = f.depth;
        Frame& cell = push(c, depth, Visit::Inline, After::Cell);
        cell.into = stack_.size() - 1;
        cell.out = at;
        return;
      }
    }
  }

  // A child of a block frame: `at` holds the loose inline text, its sink the blocks.
  void visit_block(lxb_dom_node_t* c, int depth, size_t at) {
    if (depth > MAX_DEPTH || out_of_time()) return;
    if (is_text(c)) {
      append_text(stack_[at].buf, text_data(c));
      return;
    }
    if (!is_element(c)) return;
    lxb_tag_id_t t = tag(c);
    if (is_dropped(t)) return;
    if (!is_block(t) && !contains_block(c, depth + 1)) {
      inline_node(c, depth + 1, at);
      return;
    }
    const size_t sink = stack_[at].sink;
    flush(stack_[at].buf, stack_[sink].blocks);
    switch (t) {
      case LXB_TAG_H1: case LXB_TAG_H2: case LXB_TAG_H3: case LXB_TAG_H4: case LXB_TAG_H5: case LXB_TAG_H6: {
        Frame& h = push(c, depth + 1, Visit::Inline, After::Heading);
        h.into = stack_.size() - 1;
        h.out = sink;
        return;
      }
      case LXB_TAG_UL: case LXB_TAG_OL: {
        Frame& l = push(c, depth + 1, Visit::ListItems, After::List);
        l.out = sink;
        l.ordered = t == LXB_TAG_OL;
        if (l.ordered) {
          std::string start = attr(c, "start");
          if (!start.empty() && std::all_of(start.begin(), start.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
              start.size() < 9)
            l.number = std::stol(start);
        }
        return;
      }
      case LXB_TAG_BLOCKQUOTE: {
        Frame& q = push(c, depth + 1, Visit::Blocks, After::Quote);
        q.sink = stack_.size() - 1;
        q.out = sink;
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
        stack_[sink].blocks.push_back(fence + "\n" + code + "\n" + fence);
        return;
      }
      case LXB_TAG_HR:
        stack_[sink].blocks.push_back("* * *");
        return;
      case LXB_TAG_TABLE: {
        std::vector<lxb_dom_node_t*> rows = collect_rows(c, depth + 1);
        if (is_layout(rows)) {
          Frame& d = push(c, depth + 1, Visit::Blocks, After::Flush);
          d.sink = sink;
          return;
        }
        Frame& tb = push(c, depth + 1, Visit::TableCells, After::Table);
        tb.next = nullptr;
        tb.rows = std::move(rows);
        tb.out = sink;
        return;
      }
      default: {
        Frame& d = push(c, depth + 1, Visit::Blocks, After::Flush);
        d.sink = sink;
        return;
      }
    }
  }

  // A child written inline into the buffer of frame `into`.
  void inline_node(lxb_dom_node_t* c, int depth, size_t into) {
    if (depth > MAX_DEPTH || out_of_time()) return;
    if (is_text(c)) {
      append_text(stack_[into].buf, text_data(c));
      return;
    }
    if (!is_element(c)) return;
    lxb_tag_id_t t = tag(c);
    if (is_dropped(t)) return;
    std::string& buf = stack_[into].buf;
    switch (t) {
      case LXB_TAG_BR:
        while (!buf.empty() && buf.back() == ' ') buf.pop_back();
        if (!buf.empty() && buf.back() != '\n') {
          buf += BREAK;
          buf += '\n';
        }
        return;
      case LXB_TAG_STRONG: case LXB_TAG_B: case LXB_TAG_EM: case LXB_TAG_I: {
        Frame& w = push(c, depth + 1, Visit::Inline, After::Wrap);
        w.into = stack_.size() - 1;
        w.out = into;
        w.text = t == LXB_TAG_STRONG || t == LXB_TAG_B ? "**" : "*";
        return;
      }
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
        std::string dest = resolve_link(base_, attr(c, "href"));
        Frame& a = push(c, depth + 1, Visit::Inline, After::Link);
        a.into = stack_.size() - 1;
        a.out = into;
        a.text = std::move(dest);
        return;
      }
      default: {
        Frame& s = push(c, depth + 1, Visit::Inline, After::Nothing);
        s.into = into;
        return;
      }
    }
  }

  // Pops the top frame and writes what it gathered.
  void leave() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    switch (f.after) {
      case After::Root: case After::Nothing:
        return;
      case After::Flush:
        flush(f.buf, stack_[f.sink].blocks);
        return;
      case After::Heading: {
        std::string h = single_line(collapse_lines(f.buf));
        if (!h.empty())
          stack_[f.out].blocks.push_back(std::string(static_cast<size_t>(tag(f.node) - LXB_TAG_H1 + 1), '#') + " " + h);
        return;
      }
      case After::Quote: {
        flush(f.buf, f.blocks);
        std::string inner = join_blocks(f.blocks);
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
        stack_[f.out].blocks.push_back(q);
        return;
      }
      case After::Item: {
        flush(f.buf, f.blocks);
        std::string item = join_blocks(f.blocks);
        if (item.empty()) return;
        Frame& l = stack_[f.out];
        std::string mark = l.ordered ? std::to_string(l.number++) + ". " : "- ";
        if (!l.text.empty()) l.text += "\n";
        l.text += indent(item, mark, std::string(mark.size(), ' '));
        return;
      }
      case After::List:
        stack_[f.out].blocks.push_back(std::move(f.text));
        return;
      case After::Wrap: case After::Link: {
        // The marks and the link go round the words alone; a space at either end of the
        // element's text stays outside them, between the neighbouring words.
        std::string inner = collapse_lines(f.buf);
        const bool lead = !f.buf.empty() && f.buf.front() == ' ';
        const bool trail = !f.buf.empty() && f.buf.back() == ' ';
        std::string& buf = stack_[f.out].buf;
        if (lead || (inner.empty() && trail)) add_space(buf);
        if (inner.empty()) return;
        if (f.after == After::Link) buf += f.text.empty() ? inner : "[" + inner + "](" + link_destination(f.text) + ")";
        else buf += f.text + inner + f.text;
        if (trail) buf += ' ';
        return;
      }
      case After::Cell:
        stack_[f.out].cells.push_back(single_line(collapse_lines(f.buf)));
        return;
      case After::Table: {
        std::string out;
        for (size_t r = 0; r < f.table.size(); ++r) {
          f.table[r].resize(f.width);
          out += "|";
          for (auto& cell : f.table[r]) out += " " + cell + " |";
          out += "\n";
          if (r == 0) {
            out += "|";
            for (size_t k = 0; k < f.width; ++k) out += " --- |";
            out += "\n";
          }
        }
        if (!out.empty()) out.pop_back();
        stack_[f.out].blocks.push_back(std::move(out));
        return;
      }
    }
  }

  // Whether a block element lies below `root` through inline elements only, looked at down to
  // the depth bound. Remembered per element: the walk asks it again at each level below, which
  // would otherwise cost the square of the depth.
  bool contains_block(lxb_dom_node_t* root, int depth) {
    if (auto it = has_block_.find(root); it != has_block_.end()) return it->second;
    if (depth > MAX_DEPTH) return false;
    struct Probe {
      lxb_dom_node_t* node;
      lxb_dom_node_t* next;
      int depth;
    };
    std::vector<Probe> probes{{root, root->first_child, depth}};
    bool found = false;  // the answer of the probe that ended last
    while (!probes.empty()) {
      Probe& p = probes.back();
      lxb_dom_node_t* k = found ? nullptr : p.next;
      if (!k) {
        has_block_.emplace(p.node, found);
        probes.pop_back();
        continue;
      }
      p.next = k->next;
      if (!is_element(k) || is_dropped(tag(k))) continue;
      if (is_block(tag(k))) {
        found = true;
        continue;
      }
      if (auto it = has_block_.find(k); it != has_block_.end()) {
        found = it->second;
        continue;
      }
      int below = p.depth + 1;
      if (below > MAX_DEPTH) continue;
      probes.push_back({k, k->first_child, below});
    }
    return found;
  }

  // A table that lays out the page rather than holding data: one cell, or a cell holding a block
  // that a row of a pipe table cannot show (anything but one paragraph round its words). Its
  // content is written as blocks.
  static bool is_layout(const std::vector<lxb_dom_node_t*>& rows) {
    size_t cells = 0;
    for (auto* tr : rows)
      for (lxb_dom_node_t* c = tr->first_child; c; c = c->next)
        if (tag(c) == LXB_TAG_TD || tag(c) == LXB_TAG_TH) ++cells;
    if (cells <= 1) return true;
    for (auto* tr : rows)
      for (lxb_dom_node_t* c = tr->first_child; c; c = c->next)
        if ((tag(c) == LXB_TAG_TD || tag(c) == LXB_TAG_TH) && holds_blocks(c)) return true;
    return false;
  }

  // Whether a cell holds more than one block, or one that is not a paragraph. Walks the cell with
  // an explicit stack and stops at the first sign.
  static bool holds_blocks(lxb_dom_node_t* cell) {
    size_t blocks = 0;
    std::vector<lxb_dom_node_t*> todo;
    for (lxb_dom_node_t* c = cell->last_child; c; c = c->prev) todo.push_back(c);
    while (!todo.empty()) {
      lxb_dom_node_t* n = todo.back();
      todo.pop_back();
      if (!is_element(n) || is_dropped(tag(n))) continue;
      if (is_block(tag(n)) && (tag(n) != LXB_TAG_P || ++blocks > 1)) return true;
      for (lxb_dom_node_t* c = n->last_child; c; c = c->prev) todo.push_back(c);
    }
    return false;
  }

  // The rows of a table, through its head, body and foot sections, down to the depth bound.
  std::vector<lxb_dom_node_t*> collect_rows(lxb_dom_node_t* table, int depth) {
    std::vector<lxb_dom_node_t*> rows;
    if (depth > MAX_DEPTH) return rows;
    struct Section {
      lxb_dom_node_t* next;
      int depth;
    };
    std::vector<Section> sections{{table->first_child, depth}};
    while (!sections.empty()) {
      Section& s = sections.back();
      lxb_dom_node_t* c = s.next;
      if (!c) {
        sections.pop_back();
        continue;
      }
      s.next = c->next;
      if (tag(c) == LXB_TAG_TR) {
        rows.push_back(c);
      } else if (tag(c) == LXB_TAG_THEAD || tag(c) == LXB_TAG_TBODY || tag(c) == LXB_TAG_TFOOT) {
        int below = s.depth + 1;
        if (below <= MAX_DEPTH) sections.push_back({c->first_child, below});
      }
    }
    return rows;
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
