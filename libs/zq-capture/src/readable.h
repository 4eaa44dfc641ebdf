// The readability extractor: scores the page's blocks by their text and finds the article.
// Private to the capture sources.
#pragma once
#include <chrono>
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

// The bounds of one page's conversion: how deep its elements may nest, and until when it may run.
struct Budget {
  size_t max_depth;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds limit;  // for the failure text
  // The failure text once the time is up, else empty.
  std::string overdue() const;
};

struct ReadabilityOptions {
  size_t top_candidates = 5;
  size_t char_threshold = 500;
};

// Parses a page in pieces, looking at the nesting depth and the clock after each, so a page past
// a bound stops early: the parser's cost per element grows with the depth of open elements.
std::expected<HtmlDoc, std::string> parse_page(std::string_view html, const Budget& budget);

// Fails with a description when the page cannot be parsed or passes a bound of the budget.
std::expected<Article, std::string> extract_article(std::string_view html, const ReadabilityOptions& options,
                                                    const Budget& budget);

}  // namespace zq::capture
