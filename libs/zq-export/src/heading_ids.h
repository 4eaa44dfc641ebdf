// The names a document gives its headings, so that a note's own "#…" links reach them in every
// export (the print view, the EPUB pages and the Word bookmarks alike). A heading's slug is its
// text in lower case with everything but letters, marks, digits, "_", "-" and spaces left out and
// each space made "-"; a slug met again in the same note gets "-1", "-2", … (the form the note's
// author links to). Across one document (a whole book) each id is used once: a slug another
// chapter already took gets the first free "-N". A heading whose slug is empty gets no id.
#pragma once
#include <cmark-gfm.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zq::book {

std::string heading_slug(std::string_view text);

struct ChapterIds {
  std::vector<std::string> ids;                           // per heading in document order; "" for none
  std::unordered_map<std::string, std::string> by_slug;  // the note's own slug → the document id
  // The document id a link destination "#…" names (as written or percent-decoded), or none.
  std::optional<std::string> target(std::string_view destination) const;
};

struct DocumentIds {
  std::unordered_set<std::string> taken;
  // Names the headings of one note's tree (parsed and with its texts merged); note-link brackets
  // are left out of the heading texts, as every export shows them.
  ChapterIds chapter(cmark_node* doc);
};

}  // namespace zq::book
