// Markdown to HTML on cmark-gfm's tree. The tree is changed in place before it is rendered:
// HTML becomes escaped text, markers become styles on the next paragraph or heading (through
// custom blocks carrying the opening and closing tags), pictures become custom inlines carrying
// the caller's attributes. Replaced nodes are kept alive until rendering is over, since inline
// literals point into their block's buffer.
#include "zq/export/html.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "cmark_tree.h"
#include "heading_ids.h"
#include "zq/export/book.h"
#include "zq/vault/align.h"
#include "zq/base/json.h"
#include "zq/base/text.h"

namespace zq::book {

namespace {

std::string without_brackets(std::string s) {
  for (std::string_view pair : {"[[", "]]"})
    for (auto at = s.find(pair); at != std::string::npos; at = s.find(pair, at)) s.erase(at, 2);
  return s;
}

bool in_tight_list(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

// Whether a link destination names a file by a relative address (no scheme, no fragment alone):
// inside an exported book there is no such file.
bool relative_file(std::string_view destination) {
  if (destination.empty() || destination.starts_with("#") || destination.starts_with("//")) return false;
  const auto colon = destination.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  if (!std::isalpha(static_cast<unsigned char>(destination[0]))) return true;
  for (char c : destination.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return true;
  return false;
}

struct Walk {
  const Vault& vault;
  const Note& chapter;
  const ImageSource& images;
  const ChapterIds& ids;
  bool links_in_book;
  std::size_t heading = 0;  // headings met so far
  std::optional<std::string> pending;
  std::vector<NodePtr> keep;  // unlinked nodes, freed after rendering

  void retire(cmark_node* n) {
    cmark_node_unlink(n);
    keep.emplace_back(n);
  }

  // Moves the children of `from` into a new custom block (or inline) that takes its place.
  cmark_node* wrap(cmark_node* from, const std::string& open, const std::string& close,
                   cmark_node_type type = CMARK_NODE_CUSTOM_BLOCK) {
    cmark_node* block = cmark_node_new(type);
    cmark_node_set_on_enter(block, open.c_str());
    cmark_node_set_on_exit(block, close.c_str());
    cmark_node_insert_before(from, block);
    while (cmark_node* c = cmark_node_first_child(from)) cmark_node_append_child(block, c);
    retire(from);
    return block;
  }

  void html_block(cmark_node* n) {
    std::string text;
    std::string_view lit = cmark_node_get_literal(n) ? cmark_node_get_literal(n) : "";
    while (!lit.empty()) {
      auto end = lit.find('\n');
      std::string_view line = lit.substr(0, end);
      lit = end == std::string_view::npos ? std::string_view{} : lit.substr(end + 1);
      if (auto word = zq::parse_align_marker(line)) {
        pending = *word;
        continue;
      }
      text += escape_html(without_brackets(std::string(line))) + "\n";
    }
    if (text.empty()) {
      retire(n);
      return;
    }
    cmark_node* block = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
    cmark_node_set_on_enter(block, text.c_str());
    cmark_node_set_on_exit(block, "");
    cmark_node_insert_before(n, block);
    retire(n);
  }

  void image(cmark_node* n) {
    std::optional<std::string> attrs;
    const char* url = cmark_node_get_url(n);
    if (auto file = vault.resolve_image(chapter.path, url ? url : "")) attrs = images(*file);
    if (attrs) {
      const char* title = cmark_node_get_title(n);
      std::string tag = "<img " + *attrs + " alt=\"" + escape_html(title ? title : "") + "\" />";
      cmark_node* img = cmark_node_new(CMARK_NODE_CUSTOM_INLINE);
      cmark_node_set_on_enter(img, tag.c_str());
      cmark_node_set_on_exit(img, "");
      cmark_node_insert_before(n, img);
    }
    retire(n);
  }

  // What is left to do for a container once all its children have been visited.
  enum class After { Nothing, Link, Paragraph, Heading };
  struct Frame {
    cmark_node* node;
    cmark_node* next;  // the next child to visit, taken before the one before it may be replaced
    After after;
    std::string open;  // a paragraph's opening tag with the alignment it took; a heading's id attribute
  };

  // Visits every node below `root` in document order with an explicit stack, so that a tree nested
  // as deep as a note can make it needs no more than the heap; each node may be replaced as it is
  // visited, and a container's own change comes after its children, as the renderer will see them.
  void walk(cmark_node* root) {
    std::vector<Frame> stack;
    stack.push_back({root, cmark_node_first_child(root), After::Nothing, {}});
    while (!stack.empty()) {
      if (cmark_node* c = stack.back().next) {
        stack.back().next = cmark_node_next(c);
        if (auto frame = enter(c)) stack.push_back(std::move(*frame));
        continue;
      }
      Frame done = std::move(stack.back());
      stack.pop_back();
      leave(done);
    }
  }

  // Changes a leaf in place, or answers the frame under which a container's children are visited.
  std::optional<Frame> enter(cmark_node* n) {
    Frame frame{n, cmark_node_first_child(n), After::Nothing, {}};
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_HTML_BLOCK:
        html_block(n);
        return std::nullopt;
      case CMARK_NODE_HTML_INLINE: {
        cmark_node* t = cmark_node_new(CMARK_NODE_TEXT);
        const char* lit = cmark_node_get_literal(n);
        cmark_node_set_literal(t, without_brackets(lit ? lit : "").c_str());
        cmark_node_insert_before(n, t);
        retire(n);
        return std::nullopt;
      }
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE_BLOCK: {
        const char* lit = cmark_node_get_literal(n);
        cmark_node_set_literal(n, without_brackets(lit ? lit : "").c_str());
        return std::nullopt;
      }
      case CMARK_NODE_IMAGE:
        image(n);
        return std::nullopt;
      case CMARK_NODE_LINK:
        frame.after = After::Link;
        return frame;
      case CMARK_NODE_PARAGRAPH:
        if (pending && !in_tight_list(n)) {
          frame.after = After::Paragraph;
          frame.open = "<p style=\"text-align: " + *pending + "\">";
          pending.reset();
        }
        return frame;
      case CMARK_NODE_HEADING:
        cmark_node_set_heading_level(n, std::min(cmark_node_get_heading_level(n) + 1, 6));
        frame.after = After::Heading;
        if (heading < ids.ids.size() && !ids.ids[heading].empty())
          frame.open = " id=\"" + escape_html(ids.ids[heading]) + "\"";
        ++heading;
        return frame;
      default:
        return frame;
    }
  }

  void leave(const Frame& f) {
    cmark_node* n = f.node;
    switch (f.after) {
      case After::Nothing:
        return;
      case After::Link: {
        const char* url = cmark_node_get_url(n);
        const std::string_view dest = url ? url : "";
        const auto target = ids.target(dest);
        if (target) {
          // Written as the id stands (the renderer would percent-encode a Bengali one), so that it
          // matches the heading's id byte for byte.
          const char* title = cmark_node_get_title(n);
          std::string open = "<a href=\"#" + escape_html(*target) + "\"";
          if (title && *title) open += " title=\"" + escape_html(title) + "\"";
          wrap(n, open + ">", "</a>", CMARK_NODE_CUSTOM_INLINE);
        } else if (unsafe_link(dest) || (links_in_book && (dest.starts_with("#") || relative_file(dest)))) {
          // The words stay; the link goes.
          while (cmark_node* c = cmark_node_first_child(n)) cmark_node_insert_before(n, c);
          retire(n);
        }
        return;
      }
      case After::Paragraph:
        wrap(n, f.open, "</p>\n");
        return;
      case After::Heading:
        if (pending || !f.open.empty()) {
          std::string tag = "h" + std::to_string(cmark_node_get_heading_level(n));
          std::string open = "<" + tag + f.open;
          if (pending) open += " style=\"text-align: " + *pending + "\"";
          pending.reset();
          wrap(n, open + ">", "</" + tag + ">\n");
        }
        return;
    }
  }
};

}  // namespace

bool unsafe_link(std::string_view destination) {
  std::string scheme;
  for (char c : destination) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20) continue;  // browsers skip controls and spaces inside a scheme
    if (c == ':') break;
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    scheme += static_cast<char>(std::tolower(u));
  }
  if (destination.find(':') == std::string_view::npos) return false;
  return scheme == "javascript" || scheme == "vbscript" || scheme == "file" || scheme == "data";
}

std::string markdown_to_html(const Vault& vault, const Note& chapter, const ImageSource& images) {
  DocumentIds ids;
  return markdown_to_html(vault, chapter, images, ids, false);
}

std::string markdown_to_html(const Vault& vault, const Note& chapter, const ImageSource& images, DocumentIds& ids,
                             bool links_in_book) {
  Tree t = parse_markdown(chapter.body);
  merge_texts(t.doc.get());
  const ChapterIds names = ids.chapter(t.doc.get());
  Walk w{vault, chapter, images, names, links_in_book, 0, std::nullopt, {}};
  w.walk(t.doc.get());
  char* html = cmark_render_html(t.doc.get(), CMARK_OPT_DEFAULT, t.extensions);
  std::string out = html ? html : "";
  free(html);
  return out;
}

std::optional<std::string> book_image_source(const std::filesystem::path& file) {
  return "data-file=\"" + escape_html(path_text(file)) + "\"";
}

std::optional<std::string> file_image_source(const std::filesystem::path& file) {
  return "src=\"file://" + percent_encode(file.string(), "/") + "\"";
}

}  // namespace zq::book
