// cmark-gfm set up once per parse with the three extensions of the program's Markdown.
#include "cmark_tree.h"

#include <cmark-gfm-core-extensions.h>

#include <string>
#include <vector>

namespace zq::book {

// The extensions must be registered before they can be found by name, and attached before the text
// is fed, or tables and task lists would parse as plain paragraphs.
Tree parse_markdown(std::string_view text) {
  cmark_gfm_core_extensions_ensure_registered();
  Tree t;
  t.parser.reset(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough", "tasklist"})
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(t.parser.get(), ext);
  cmark_parser_feed(t.parser.get(), text.data(), text.size());
  t.doc.reset(cmark_parser_finish(t.parser.get()));
  // This list belongs to the parser, so it is valid only while the Tree holds that parser.
  t.extensions = cmark_parser_get_syntax_extensions(t.parser.get());
  return t;
}

// Works in two passes, because freeing nodes during the walk would pull them from under the
// iterator. The first pass notes where each run of two or more texts begins; the second joins
// them, so "snake", "_", "case" becomes "snake_case" in the first node and the other two are
// freed.
void merge_texts(cmark_node* root) {
  std::vector<cmark_node*> firsts;
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_TEXT) continue;
    cmark_node* prev = cmark_node_previous(n);
    if (prev && cmark_node_get_type(prev) == CMARK_NODE_TEXT) continue;
    cmark_node* next = cmark_node_next(n);
    if (next && cmark_node_get_type(next) == CMARK_NODE_TEXT) firsts.push_back(n);
  }
  cmark_iter_free(it);
  for (cmark_node* first : firsts) {
    std::string joined = cmark_node_get_literal(first);
    std::vector<cmark_node*> gone;
    for (cmark_node* n = cmark_node_next(first); n && cmark_node_get_type(n) == CMARK_NODE_TEXT;
         n = cmark_node_next(n)) {
      joined += cmark_node_get_literal(n);
      gone.push_back(n);
    }
    cmark_node_set_literal(first, joined.c_str());
    for (cmark_node* n : gone) cmark_node_free(n);
  }
}

}  // namespace zq::book
