// Heading ids (see heading_ids.h).
#include "heading_ids.h"

#include <unicode/uchar.h>

#include "zq/base/text.h"

namespace zq::book {

// "Part 2: The End" gives "part-2-the-end". Spaces are not merged, so two in a row give "--", and
// other white space such as a tab is dropped. Marks are kept because Bengali vowel signs are
// marks.
std::string heading_slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_cp(text, i);
    if (c == ' ') {
      out += '-';
      continue;
    }
    const auto cat = U_GET_GC_MASK(static_cast<UChar32>(c));
    if (c == '-' || c == '_' || (cat & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK)))
      append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

// The fragment is tried as written first, then percent-decoded, so an encoded Bengali link still
// finds its heading. A bare "#" finds nothing, as empty slugs are not stored.
std::optional<std::string> ChapterIds::target(std::string_view destination) const {
  if (!destination.starts_with("#")) return std::nullopt;
  const std::string_view fragment = destination.substr(1);
  if (auto it = by_slug.find(std::string(fragment)); it != by_slug.end()) return it->second;
  if (auto decoded = percent_decode(fragment))
    if (auto it = by_slug.find(*decoded); it != by_slug.end()) return it->second;
  return std::nullopt;
}

namespace {

// Brackets are cut within one literal at a time, so the tree's texts must be merged first or a
// "[[" split over two nodes would stay. Code spans keep theirs.
std::string heading_text(cmark_node* heading) {
  std::string text;
  cmark_iter* it = cmark_iter_new(heading);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    const auto type = cmark_node_get_type(n);
    if (ev != CMARK_EVENT_ENTER || n == heading) continue;
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_HTML_INLINE)
      if (const char* lit = cmark_node_get_literal(n)) {
        std::string s = lit;
        if (type != CMARK_NODE_CODE)
          for (std::string_view pair : {"[[", "]]"})
            for (auto at = s.find(pair); at != std::string::npos; at = s.find(pair, at)) s.erase(at, 2);
        text += s;
      }
  }
  cmark_iter_free(it);
  return text;
}

}  // namespace

ChapterIds DocumentIds::chapter(cmark_node* doc) {
  ChapterIds out;
  std::unordered_set<std::string> local;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_HEADING) continue;
    const std::string slug = heading_slug(heading_text(n));
    if (slug.empty()) {
      // The empty entry holds the heading's place, since the renderer matches ids to headings by
      // count.
      out.ids.emplace_back();
      continue;
    }
    // If an earlier chapter took "intro", two "Intro" headings here get the slugs "intro" and
    // "intro-1" but the ids "intro-1" and "intro-1-1".
    std::string mine = slug;
    for (int k = 1; local.contains(mine); ++k) mine = slug + "-" + std::to_string(k);
    local.insert(mine);
    std::string id = mine;
    for (int k = 1; taken.contains(id); ++k) id = mine + "-" + std::to_string(k);
    taken.insert(id);
    out.by_slug.emplace(mine, id);
    out.ids.push_back(std::move(id));
  }
  cmark_iter_free(it);
  return out;
}

}  // namespace zq::book
