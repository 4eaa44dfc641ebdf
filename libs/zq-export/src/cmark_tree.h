// The one way this library parses Markdown: cmark-gfm with exactly the table, strikethrough and
// task-list extensions, each tree owned by one unique_ptr, neighbouring text nodes merged so that
// "[[Name]]" or "snake_case" arrive as one text.
#pragma once
#include <cmark-gfm.h>

#include <memory>
#include <string_view>

namespace zq::book {

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeFree>;

// The parser is kept alive with the tree: the extensions' nodes refer to it.
struct Tree {
  std::unique_ptr<cmark_parser, ParserFree> parser;
  NodePtr doc;
  cmark_llist* extensions = nullptr;
};

Tree parse_markdown(std::string_view text);
// Joins every run of adjacent text siblings into the first of them.
void merge_texts(cmark_node* root);

}  // namespace zq::book
