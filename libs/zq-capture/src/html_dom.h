// Small helpers over lexbor's DOM shared by the readability extractor and the Markdown writer.
// Private to the capture sources.
#pragma once
#include <lexbor/dom/dom.h>
#include <lexbor/html/html.h>
#include <lexbor/tag/const.h>

#include <string>
#include <string_view>

namespace zq::capture::dom {

// Accepts null, as do is_text, tag and attr, so a child or sibling pointer can be tested without a
// check first.
inline bool is_element(lxb_dom_node_t* n) { return n && n->type == LXB_DOM_NODE_TYPE_ELEMENT; }
inline bool is_text(lxb_dom_node_t* n) { return n && n->type == LXB_DOM_NODE_TYPE_TEXT; }
// Text, comments and null give LXB_TAG__UNDEF, which neither is_dropped nor is_block lists, so
// comparing the result with a real tag is simply false for them.
inline lxb_tag_id_t tag(lxb_dom_node_t* n) {
  return is_element(n) ? static_cast<lxb_tag_id_t>(n->local_name) : static_cast<lxb_tag_id_t>(LXB_TAG__UNDEF);
}

// Does not check the node's type, so call it only after is_text. The view points into the DOM's
// own memory and must not outlive the node or a change to its text.
inline std::string_view text_data(lxb_dom_node_t* n) {
  auto* cd = lxb_dom_interface_character_data(n);
  return {reinterpret_cast<const char*>(cd->data.data), cd->data.length};
}

// Returns a copy; a missing attribute and an empty one both come back as an empty string.
inline std::string attr(lxb_dom_node_t* n, std::string_view name) {
  if (!is_element(n)) return {};
  size_t len = 0;
  const lxb_char_t* v = lxb_dom_element_get_attribute(lxb_dom_interface_element(n),
                                                       reinterpret_cast<const lxb_char_t*>(name.data()), name.size(), &len);
  return v ? std::string(reinterpret_cast<const char*>(v), len) : std::string();
}

// Elements whose content the Markdown writer drops whole.
inline bool is_dropped(lxb_tag_id_t t) {
  // FIGURE and FORM are in is_block too. The Markdown writer asks is_dropped first, so they vanish
  // without ending the paragraph around them.
  switch (t) {
    case LXB_TAG_SCRIPT: case LXB_TAG_STYLE: case LXB_TAG_IMG: case LXB_TAG_PICTURE: case LXB_TAG_FIGURE:
    case LXB_TAG_SVG: case LXB_TAG_IFRAME: case LXB_TAG_VIDEO: case LXB_TAG_AUDIO: case LXB_TAG_FORM:
    case LXB_TAG_BUTTON: case LXB_TAG_NOSCRIPT:
      return true;
    default:
      return false;
  }
}

// The Markdown writer ends the running paragraph at these tags; others stay inline unless a listed
// one lies inside them. A tag added here also changes tables: a cell holding any listed block but
// a single P makes the writer treat the table as page layout.
inline bool is_block(lxb_tag_id_t t) {
  switch (t) {
    case LXB_TAG_ADDRESS: case LXB_TAG_ARTICLE: case LXB_TAG_ASIDE: case LXB_TAG_BLOCKQUOTE: case LXB_TAG_DD:
    case LXB_TAG_DETAILS: case LXB_TAG_DIV: case LXB_TAG_DL: case LXB_TAG_DT: case LXB_TAG_FIELDSET:
    case LXB_TAG_FIGCAPTION: case LXB_TAG_FIGURE: case LXB_TAG_FOOTER: case LXB_TAG_FORM: case LXB_TAG_H1:
    case LXB_TAG_H2: case LXB_TAG_H3: case LXB_TAG_H4: case LXB_TAG_H5: case LXB_TAG_H6: case LXB_TAG_HEADER:
    case LXB_TAG_HR: case LXB_TAG_LI: case LXB_TAG_MAIN: case LXB_TAG_NAV: case LXB_TAG_OL: case LXB_TAG_P:
    case LXB_TAG_PRE: case LXB_TAG_SECTION: case LXB_TAG_TABLE: case LXB_TAG_UL: case LXB_TAG_TR:
    case LXB_TAG_TD: case LXB_TAG_TH: case LXB_TAG_TBODY: case LXB_TAG_THEAD: case LXB_TAG_TFOOT:
    case LXB_TAG_BODY: case LXB_TAG_HTML: case LXB_TAG_SUMMARY: case LXB_TAG_CENTER:
      return true;
    default:
      return false;
  }
}

}  // namespace zq::capture::dom
