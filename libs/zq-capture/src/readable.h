// The readability extractor: scores the page's blocks by their text and finds the article.
// Private to the capture sources.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "html_dom.h"

namespace zq::capture {

struct HtmlDocFree {
  void operator()(lxb_html_document_t* d) const { lxb_html_document_destroy(d); }
};
using HtmlDoc = std::unique_ptr<lxb_html_document_t, HtmlDocFree>;

struct Article {
  HtmlDoc doc;                          // owns the nodes below
  std::string title;                    // as the page names itself, untidied
  std::vector<lxb_dom_node_t*> nodes;   // the article's blocks in document order
  size_t text_chars = 0;
};

struct ReadabilityOptions {
  size_t top_candidates = 5;
  size_t char_threshold = 500;
};

// Fails with a description when the page cannot be parsed.
std::expected<Article, std::string> extract_article(std::string_view html, const ReadabilityOptions& options);

}  // namespace zq::capture
