// Readability scoring on lexbor's DOM. Each pass parses the page afresh, removes what is never
// article (navigation, sidebars, footers, scripts), scores paragraph-like blocks by their text
// (length and commas, less their share of link text) into their ancestors, picks the best
// ancestor, widens it when several near-best candidates share a parent or when it is one of
// several sibling sections of text (a manual's chapters), and adds siblings that score well. A pass whose article is shorter than the threshold is retried with the looser
// rules; the longest result wins when none reaches it. Every pass runs inside the page's budget.
#include "readable.h"

#include <lexbor/css/css.h>
#include <lexbor/selectors/selectors.h>

#include <algorithm>
#include <unordered_map>

namespace zq::capture {
namespace {

using namespace dom;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool has_any(const std::string& s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

std::string class_and_id(lxb_dom_node_t* n) { return lower(attr(n, "class") + " " + attr(n, "id")); }

bool unlikely(const std::string& ci) {
  return has_any(ci, {"-ad-", "banner", "breadcrumb", "combx", "comment", "community", "cover-wrap", "disqus",
                      "extra", "footer", "gdpr", "header", "legends", "menu", "related", "remark", "replies",
                      "rss", "shoutbox", "sidebar", "skyscraper", "social", "sponsor", "supplemental",
                      "ad-break", "agegate", "pagination", "pager", "popup", "navbar", "cookie"}) &&
         !has_any(ci, {"and", "article", "body", "column", "content", "main", "shadow"});
}

int class_weight(lxb_dom_node_t* n) {
  std::string ci = class_and_id(n);
  int w = 0;
  if (has_any(ci, {"article", "body", "content", "entry", "hentry", "h-entry", "main", "page", "post", "text",
                   "blog", "story"}))
    w += 25;
  if (has_any(ci, {"-ad-", "hidden", "banner", "combx", "comment", "com-", "contact", "foot", "footnote", "gdpr",
                   "masthead", "media", "meta", "outbrain", "promo", "related", "scroll", "share", "shoutbox",
                   "sidebar", "skyscraper", "sponsor", "shopping", "tags", "widget"}))
    w -= 25;
  return w;
}

int tag_weight(lxb_tag_id_t t) {
  switch (t) {
    case LXB_TAG_DIV: case LXB_TAG_ARTICLE: case LXB_TAG_MAIN: return 5;
    case LXB_TAG_PRE: case LXB_TAG_TD: case LXB_TAG_BLOCKQUOTE: return 3;
    case LXB_TAG_ADDRESS: case LXB_TAG_OL: case LXB_TAG_UL: case LXB_TAG_DL: case LXB_TAG_DD: case LXB_TAG_DT:
    case LXB_TAG_LI: case LXB_TAG_FORM: return -3;
    case LXB_TAG_H1: case LXB_TAG_H2: case LXB_TAG_H3: case LXB_TAG_H4: case LXB_TAG_H5: case LXB_TAG_H6:
    case LXB_TAG_TH: return -5;
    default: return 0;
  }
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Characters of text below a node with white space runs counted once, the part of them inside
// links, and commas. Dropped elements (scripts and the like) count for nothing.
struct TextSize {
  size_t all = 0;
  size_t links = 0;
  size_t commas = 0;
  bool has_block = false;  // an element child (or deeper) that is a block
};

void measure_text(std::string_view d, TextSize& out) {
  bool prev_white = true;
  for (size_t i = 0; i < d.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    if (white(d[i])) {
      if (!prev_white) ++out.all;
      prev_white = true;
    } else {
      if ((b & 0xC0) != 0x80) ++out.all;
      prev_white = false;
      if (d[i] == ',') ++out.commas;
    }
  }
}

// The sizes of every element below a root, measured once bottom-up. Pages nest without limit;
// below MAX_DEPTH nothing is looked at, so a hostile page cannot exhaust the stack.
constexpr int MAX_DEPTH = 400;

class Sizes {
 public:
  void measure(lxb_dom_node_t* root) { measure(root, 0); }
  const TextSize& operator()(lxb_dom_node_t* n) const {
    static const TextSize none;
    auto it = memo_.find(n);
    return it == memo_.end() ? none : it->second;
  }

 private:
  std::unordered_map<lxb_dom_node_t*, TextSize> memo_;

  TextSize measure(lxb_dom_node_t* n, int depth) {
    TextSize t;
    if (depth < MAX_DEPTH) {
      for (lxb_dom_node_t* c = n->first_child; c; c = c->next) {
        if (is_text(c)) {
          measure_text(text_data(c), t);
        } else if (is_element(c) && !is_dropped(tag(c))) {
          TextSize k = measure(c, depth + 1);
          t.all += k.all;
          t.commas += k.commas;
          t.links += tag(c) == LXB_TAG_A ? k.all : k.links;
          if (is_block(tag(c)) || k.has_block) t.has_block = true;
        }
      }
    }
    memo_[n] = t;
    return t;
  }
};

double link_density(const TextSize& t) { return t.all ? static_cast<double>(t.links) / t.all : 0.0; }

void collect(lxb_dom_node_t* n, std::vector<lxb_dom_node_t*>& out, int depth = 0) {
  if (depth >= MAX_DEPTH) return;
  for (lxb_dom_node_t* c = n->first_child; c; c = c->next)
    if (is_element(c)) {
      out.push_back(c);
      collect(c, out, depth + 1);
    }
}

bool inside(lxb_dom_node_t* n, lxb_tag_id_t t) {
  for (lxb_dom_node_t* p = n->parent; p; p = p->parent)
    if (tag(p) == t) return true;
  return false;
}

lxb_status_t gather(lxb_dom_node_t* node, lxb_css_selector_specificity_t, void* ctx) {
  static_cast<std::vector<lxb_dom_node_t*>*>(ctx)->push_back(node);
  return LXB_STATUS_OK;
}

// Elements that are never part of an article, whatever their text.
constexpr std::string_view NEVER_ARTICLE =
    "script, style, noscript, template, iframe, svg, form, button, input, select, textarea, nav, aside, "
    "footer, dialog, [role=navigation], [role=complementary], [role=contentinfo], [role=dialog], "
    "[aria-hidden=true], [hidden]";

void remove_all(std::vector<lxb_dom_node_t*>& nodes) {
  // Outer nodes may come before inner ones; destroying an outer one frees the inner, so only
  // detach here and let the document own the memory.
  for (auto* n : nodes) lxb_dom_node_remove(n);
}

// The text of a node that is not link text, in characters.
size_t own_text(const TextSize& t) { return t.all - std::min(t.links, t.all); }

// A section beside `c` that carries text of its own: a real amount with few links (a list of links
// beside a chapter is navigation, not a chapter), and either a quarter of c's text or more, or
// one of a series with c (the same element and class, as the chapters of a manual are), however
// long c itself is.
constexpr size_t SECTION_MIN_CHARS = 200;
constexpr double SECTION_SHARE = 0.25;
constexpr double SECTION_LINK_DENSITY = 0.25;

// The elements that hold a page's sections; a list or a table is not widened into.
bool holds_sections(lxb_tag_id_t t) {
  return t == LXB_TAG_DIV || t == LXB_TAG_SECTION || t == LXB_TAG_ARTICLE || t == LXB_TAG_MAIN || t == LXB_TAG_BODY;
}

bool same_series(lxb_dom_node_t* a, lxb_dom_node_t* b) {
  if (tag(a) != tag(b)) return false;
  if (tag(a) == LXB_TAG_SECTION || tag(a) == LXB_TAG_ARTICLE) return true;
  std::string ca = attr(a, "class");
  return !ca.empty() && ca == attr(b, "class");
}

bool has_similar_sibling(lxb_dom_node_t* c, const Sizes& size) {
  const size_t mine = own_text(size(c));
  for (lxb_dom_node_t* s = c->parent->first_child; s; s = s->next) {
    if (s == c || !is_element(s)) continue;
    const TextSize& t = size(s);
    const size_t theirs = own_text(t);
    if (theirs < SECTION_MIN_CHARS || link_density(t) >= SECTION_LINK_DENSITY) continue;
    if (static_cast<double>(theirs) >= SECTION_SHARE * static_cast<double>(mine) || same_series(c, s)) return true;
  }
  return false;
}

struct Pass {
  bool strip_unlikely;
  bool weigh_classes;
};

struct Candidate {
  lxb_dom_node_t* node;
  double score;
};

std::expected<Article, std::string> run_pass(std::string_view html, const ReadabilityOptions& options, Pass pass,
                                             const Budget& budget) {
  auto parsed = parse_page(html, budget);
  if (!parsed) return std::unexpected(parsed.error());
  HtmlDoc doc = std::move(*parsed);
  Article art;
  size_t tlen = 0;
  const lxb_char_t* t = lxb_html_document_title(doc.get(), &tlen);
  if (t) art.title.assign(reinterpret_cast<const char*>(t), tlen);

  lxb_dom_node_t* body = lxb_dom_interface_node(lxb_html_document_body_element(doc.get()));
  if (!body) return std::unexpected(std::string("the page has no body"));
  if (art.title.empty()) {
    std::vector<lxb_dom_node_t*> all;
    collect(body, all);
    for (auto* n : all)
      if (tag(n) == LXB_TAG_H1) {
        size_t len = 0;
        lxb_char_t* s = lxb_dom_node_text_content(n, &len);
        if (s) {
          art.title.assign(reinterpret_cast<const char*>(s), len);
          lxb_dom_document_destroy_text(n->owner_document, s);
        }
        break;
      }
  }

  {
    std::unique_ptr<lxb_css_parser_t, void (*)(lxb_css_parser_t*)> parser(
        lxb_css_parser_create(), [](lxb_css_parser_t* p) { lxb_css_parser_destroy(p, true); });
    std::unique_ptr<lxb_selectors_t, void (*)(lxb_selectors_t*)> sel(
        lxb_selectors_create(), [](lxb_selectors_t* s) { lxb_selectors_destroy(s, true); });
    if (!parser || !sel || lxb_css_parser_init(parser.get(), nullptr) != LXB_STATUS_OK ||
        lxb_selectors_init(sel.get()) != LXB_STATUS_OK)
      return std::unexpected(std::string("the page could not be read"));
    lxb_css_selector_list_t* list = lxb_css_selectors_parse(
        parser.get(), reinterpret_cast<const lxb_char_t*>(NEVER_ARTICLE.data()), NEVER_ARTICLE.size());
    if (!list) return std::unexpected(std::string("the page could not be read"));
    std::vector<lxb_dom_node_t*> junk;
    lxb_selectors_find(sel.get(), body, list, gather, &junk);
    lxb_css_selector_list_destroy_memory(list);
    remove_all(junk);
  }

  std::vector<lxb_dom_node_t*> elements;
  collect(body, elements);
  std::vector<lxb_dom_node_t*> gone;
  for (auto* n : elements) {
    // A page header outside the article holds the site's name and menu, not the article.
    if (tag(n) == LXB_TAG_HEADER && !inside(n, LXB_TAG_ARTICLE)) gone.push_back(n);
    else if (pass.strip_unlikely && tag(n) != LXB_TAG_ARTICLE && tag(n) != LXB_TAG_MAIN && unlikely(class_and_id(n)))
      gone.push_back(n);
  }
  remove_all(gone);
  elements.clear();
  collect(body, elements);

  if (auto late = budget.overdue(); !late.empty()) return std::unexpected(late);
  Sizes size;
  size.measure(body);
  std::unordered_map<lxb_dom_node_t*, double> scores;
  std::vector<lxb_dom_node_t*> scored_order;
  auto init = [&](lxb_dom_node_t* n) -> double& {
    auto it = scores.find(n);
    if (it != scores.end()) return it->second;
    scored_order.push_back(n);
    double base = tag_weight(tag(n)) + (pass.weigh_classes ? class_weight(n) : 0);
    return scores.emplace(n, base).first->second;
  };
  for (auto* n : elements) {
    lxb_tag_id_t tg = tag(n);
    bool paragraph = tg == LXB_TAG_P || tg == LXB_TAG_PRE || tg == LXB_TAG_TD ||
                     ((tg == LXB_TAG_DIV || tg == LXB_TAG_SECTION) && !size(n).has_block);
    if (!paragraph) continue;
    const TextSize& ts = size(n);
    if (ts.all < 25) continue;
    double score = 1.0 + static_cast<double>(ts.commas) + std::min<double>(static_cast<double>(ts.all / 100), 3.0);
    int level = 0;
    for (lxb_dom_node_t* a = n->parent; a && is_element(a) && level < 5; a = a->parent, ++level) {
      if (tag(a) == LXB_TAG_HTML) break;
      double div = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
      init(a) += score / div;
    }
  }

  std::vector<Candidate> cands;
  for (auto* n : scored_order) cands.push_back({n, scores[n] * (1.0 - link_density(size(n)))});
  std::stable_sort(cands.begin(), cands.end(), [](auto& a, auto& b) { return a.score > b.score; });
  if (cands.size() > options.top_candidates) cands.resize(options.top_candidates);

  lxb_dom_node_t* top = cands.empty() ? body : cands[0].node;
  double top_score = cands.empty() ? 0.0 : cands[0].score;
  if (!cands.empty()) {
    // Several near-best candidates under one ancestor mean the article is that ancestor.
    std::vector<lxb_dom_node_t*> close;
    for (size_t i = 1; i < cands.size(); ++i)
      if (cands[i].score >= top_score * 0.75) close.push_back(cands[i].node);
    if (close.size() >= 3) {
      for (lxb_dom_node_t* p = top->parent; p && p != body->parent; p = p->parent) {
        size_t within = 0;
        for (auto* c : close)
          for (lxb_dom_node_t* a = c; a; a = a->parent)
            if (a == p) {
              ++within;
              break;
            }
        if (within >= 3) {
          top = p;
          break;
        }
      }
    }
  }

  // Documentation keeps its text in sibling sections (the chapters and appendices of a manual,
  // the sections of a chapter): when the best candidate is one of several sections of similar
  // weight, the article is their parent. The highest ancestor where that holds wins, so a
  // candidate deep in one chapter still brings in the others.
  if (!cands.empty()) {
    lxb_dom_node_t* widened = top;
    for (lxb_dom_node_t* c = top; c != body && c->parent && is_element(c->parent); c = c->parent) {
      if (holds_sections(tag(c->parent)) && has_similar_sibling(c, size)) widened = c->parent;
      if (c->parent == body) break;
    }
    top = widened;
  }

  if (top == body || !top->parent) {
    art.nodes.push_back(top);
  } else {
    double threshold = std::max(10.0, top_score * 0.2);
    for (lxb_dom_node_t* s = top->parent->first_child; s; s = s->next) {
      if (!is_element(s)) continue;
      bool take = s == top;
      if (!take) {
        auto it = scores.find(s);
        if (it != scores.end() && it->second * (1.0 - link_density(size(s))) >= threshold) take = true;
      }
      if (!take && tag(s) == LXB_TAG_P) {
        const TextSize& ts = size(s);
        double ld = link_density(ts);
        if (ts.all > 80 && ld < 0.25) take = true;
      }
      if (take) art.nodes.push_back(s);
    }
  }

  // Inside the article, boxes made mostly of links (related posts, tag lists) are not text.
  for (auto* root : art.nodes) {
    std::vector<lxb_dom_node_t*> inner, drop;
    collect(root, inner);
    for (auto* n : inner) {
      lxb_tag_id_t tg = tag(n);
      if (tg != LXB_TAG_DIV && tg != LXB_TAG_SECTION && tg != LXB_TAG_UL && tg != LXB_TAG_OL && tg != LXB_TAG_TABLE)
        continue;
      const TextSize& ts = size(n);
      if (ts.commas >= 10) continue;
      if (link_density(ts) > 0.5 || (pass.weigh_classes && class_weight(n) < 0 && ts.all < 200)) drop.push_back(n);
    }
    // Detaching an outer box already takes its inner ones along; the sizes measured before
    // stay good enough for the boxes that remain.
    remove_all(drop);
  }
  Sizes kept;
  for (auto* n : art.nodes) {
    kept.measure(n);
    art.text_chars += kept(n).all;
  }
  art.doc = std::move(doc);
  return art;
}

struct ParserFree {
  void operator()(lxb_html_parser_t* p) const { lxb_html_parser_destroy(p); }
};

// Bytes given to the parser at a time: small enough that a piece of hostile nesting stays cheap.
constexpr size_t PARSE_PIECE = 4096;

}  // namespace

std::string Budget::overdue() const {
  if (std::chrono::steady_clock::now() < deadline) return {};
  auto ms = limit.count();
  std::string limit_text = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the page took longer than " + limit_text + " to convert";
}

std::expected<HtmlDoc, std::string> parse_page(std::string_view html, const Budget& budget) {
  const std::string unreadable = "the page could not be read";
  std::unique_ptr<lxb_html_parser_t, ParserFree> parser(lxb_html_parser_create());
  if (!parser || lxb_html_parser_init(parser.get()) != LXB_STATUS_OK) return std::unexpected(unreadable);
  HtmlDoc doc(lxb_html_parse_chunk_begin(parser.get()));
  if (!doc) return std::unexpected(unreadable);
  for (size_t at = 0; at < html.size(); at += PARSE_PIECE) {
    size_t n = std::min(PARSE_PIECE, html.size() - at);
    if (lxb_html_parse_chunk_process(parser.get(), reinterpret_cast<const lxb_char_t*>(html.data() + at), n) !=
        LXB_STATUS_OK)
      return std::unexpected(unreadable);
    if (lxb_html_parser_tree(parser.get())->open_elements->length > budget.max_depth)
      return std::unexpected("the page nests its elements deeper than " + std::to_string(budget.max_depth) + " levels");
    if (auto late = budget.overdue(); !late.empty()) return std::unexpected(late);
  }
  if (lxb_html_parse_chunk_end(parser.get()) != LXB_STATUS_OK) return std::unexpected(unreadable);
  return doc;
}

std::expected<Article, std::string> extract_article(std::string_view html, const ReadabilityOptions& options,
                                                    const Budget& budget) {
  std::optional<Article> best;
  for (Pass pass : {Pass{true, true}, Pass{false, true}, Pass{false, false}}) {
    auto art = run_pass(html, options, pass, budget);
    if (!art) return art;
    if (art->text_chars >= options.char_threshold) return art;
    if (!best || art->text_chars > best->text_chars) best = std::move(*art);
  }
  return std::move(*best);
}

}  // namespace zq::capture
