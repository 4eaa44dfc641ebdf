// Texts around page reading, checking and proofreading, the tidying of structured results and
// the lenient readers of structured replies.
#include "zq/ai/helpers.h"

#include <set>

#include "zq/ai/text.h"
#include "zq/base/text.h"

namespace zq::ai {

namespace {

// Tidies what a language model sends back and builds some of what it is sent. The read_*_reply
// functions for JSON turn it leniently into structs, where a wrong or absent field becomes an
// empty text or number, and then pass these to a strict second stage (tidy_review,
// finish_wiki_page, check_filing) that drops or refuses what does not hold up. The readers of
// plain-text replies share one split into reading and summary. proofread_blocks cuts text blocks
// into units, sends them in pieces through a provider and puts the corrections back in place. No
// state is kept between calls.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t c = next_char(s, i);
    if (is_white_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(at, i - at));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// A missing key, a value that is not a string and a `v` that is not an object all give an empty
// string, so callers test for emptiness instead of handling errors.
std::string text_of(const SortedJson& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Takes whole numbers from 0 up, whichever way the JSON library stored them: 3 gives 3, while -1,
// 3.0 and "3" give nothing. The sign is checked before the cast, which would turn -1 into a huge
// index.
std::optional<std::uint64_t> number_of(const SortedJson& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> number_at(const SortedJson& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return number_of(*it);
}

// Returns a reference into `v`, or to one shared empty array when there is no such list, so
// callers can loop over the result without a check. The reference into `v` holds only as long as
// `v` itself.
const SortedJson& list_at(const SortedJson& v, const char* key) {
  static const SortedJson empty = SortedJson::array();
  if (!v.is_object()) return empty;
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return empty;
  return *it;
}

// An absent number counts as out of range. Callers rely on this to dereference the number after
// the test has passed.
bool below(const std::optional<std::uint64_t>& n, std::size_t bound) { return n && *n < bound; }

}  // namespace

// White space at the ends vanishes and each run inside becomes one space, line breaks included: "
// a \n b " gives "a b". Text of white space alone gives an empty string, which callers then treat
// as missing.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (const auto& w : words(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Splits at lines that are empty or hold only white space. Line breaks within a paragraph stay,
// and several blank lines in a row make no empty paragraphs: "a\nb\n\n\nc" gives "a\nb" and "c".
std::vector<std::string> paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool open = false;
  for (auto line : split_lines(text)) {
    if (trim(line).empty()) {
      if (open) out.push_back(std::move(cur));
      // After the move the string's content is unspecified, so it is cleared before the next
      // paragraph is gathered.
      cur.clear();
      open = false;
      continue;
    }
    if (open) cur += '\n';
    cur.append(line);
    open = true;
  }
  if (open) out.push_back(std::move(cur));
  return out;
}

namespace {

// A stretch of one block: `text` is what gets proofread, `gap` the white space that followed it
// and `block` the index of its block. For one block, text + gap of its units in order gives back
// the block byte for byte.
struct Unit {
  std::string text;
  std::string gap;
  std::size_t block;
};

// U+0964 is the danda, the full stop of Bengali and Hindi text.
bool ends_sentence(char32_t c) { return c == '.' || c == '!' || c == '?' || c == '\n' || c == 0x0964; }

// Cuts a block into units of whole sentences of at most `limit` characters (a longer sentence
// makes a unit of its own).
void cut_block(std::string_view block, std::size_t number, std::size_t limit, std::vector<Unit>& units) {
  std::vector<std::string_view> sentences;
  std::size_t start = 0, i = 0;
  while (i < block.size()) {
    char32_t c = next_char(block, i);
    if (!ends_sentence(c)) continue;
    std::size_t j = i;
    // A mark ends a sentence only at the end of the block or before white space. "3.5" therefore
    // stays whole, as '5' follows the point, and "What?!" is cut after the '!' and not between the
    // two marks.
    if (j < block.size()) {
      std::size_t k = j;
      if (!is_white_space(next_char(block, k))) continue;
    }
    // The white space after a sentence goes with that sentence, so that the sentences laid end to
    // end are the block again and nothing is lost on the way to the gaps.
    while (j < block.size()) {
      std::size_t k = j;
      if (!is_white_space(next_char(block, k))) break;
      j = k;
    }
    sentences.push_back(block.substr(start, j - start));
    start = i = j;
  }
  // What follows the last sentence end, such as a heading without a full stop, is a sentence too.
  if (start < block.size()) sentences.push_back(block.substr(start));
  std::string cur;
  std::size_t cur_chars = 0;
  auto close = [&] {
    if (cur.empty()) return;
    // `t` is a view into `cur`, so the unit has to be built from it before `cur` is cleared.
    std::string_view t = trim_ws_end(cur);
    units.push_back(Unit{std::string(t), cur.substr(t.size()), number});
    cur.clear();
    cur_chars = 0;
  };
  for (auto sentence : sentences) {
    std::size_t n = char_count(sentence);
    // Sentences are gathered until the next one would pass the limit. With a limit of 200 and
    // sentences of 120, 70 and 30 characters, the first two make a unit of 190, and the third
    // starts a new one because 220 is too many. The test for an empty `cur` lets an overlong
    // sentence in on its own.
    if (!cur.empty() && cur_chars + n > limit) close();
    cur.append(sentence);
    cur_chars += n;
  }
  close();
}

// Used where a corrected unit came back as several paragraphs: joining them with spaces keeps
// blank lines out of the block that is put together later.
std::string joined_by_space(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out;
}

}  // namespace

// Corrects blocks in three stages: cut them into units, send groups of units as paragraphs of one
// piece, then rebuild the blocks from the answers. A provider error is passed on, and an empty
// answer ends the whole run with an empty result; in both cases the corrections gathered so far
// are dropped.
Maybe<Proofreading> proofread_blocks(AiProvider& provider, const std::vector<std::string>& blocks,
                                     std::string_view language, const CancelFlag& cancel) {
  // However small the provider's limit, units may grow to 200 characters; a limit of 50 becomes
  // 200.
  std::size_t limit = std::max<std::size_t>(provider.limits().proofread_piece_chars, 200);
  std::vector<Unit> units;
  // Blank blocks and blocks with two line breaks in a row give no units and so come back
  // unchanged. Units are parted by "\n\n" within a piece, and one inside a unit would upset the
  // count of paragraphs in the answer.
  for (std::size_t b = 0; b < blocks.size(); ++b)
    if (!trim(blocks[b]).empty() && blocks[b].find("\n\n") == std::string::npos) cut_block(blocks[b], b, limit, units);
  std::vector<std::string> slots(units.size());
  std::vector<std::string> summaries;
  for (std::size_t first = 0; first < units.size();) {
    std::size_t end = first + 1, sum = char_count(units[first].text);
    // The 2 stands for the "\n\n" between units. With a limit of 200 and units of 90, 80 and 40
    // characters, 90 + 80 + 2 = 172 fits but 172 + 40 + 2 = 214 does not, so the piece holds two
    // units. The first unit is taken whatever its length, so the loop moves on each time.
    while (end < units.size() && sum + char_count(units[end].text) + 2 <= limit) {
      sum += char_count(units[end].text) + 2;
      ++end;
    }
    std::string piece;
    for (std::size_t u = first; u < end; ++u) piece += (u > first ? "\n\n" : "") + units[u].text;
    auto corrected = provider.proofread(piece, language, cancel);
    if (!corrected) return std::unexpected(corrected.error());
    if (!*corrected) return std::optional<Proofreading>();
    auto paras = paragraphs((*corrected)->text);
    std::size_t count = end - first;
    // Paragraph k of the answer belongs to unit first + k only if the counts agree. A lone unit
    // needs no matching, so its paragraphs are simply joined.
    if (paras.size() == count || count == 1) {
      if (paras.size() == count)
        for (std::size_t k = 0; k < count; ++k) slots[first + k] = paras[k];
      else
        slots[first] = joined_by_space(paras);
      if (!(*corrected)->summary.empty()) summaries.push_back((*corrected)->summary);
    } else {
      // The model merged or split paragraphs, so it is unclear which correction belongs where.
      // Each unit is asked for again alone: three units answered with two paragraphs cost three
      // more requests. The summaries of the failed piece and of these single requests are not
      // kept.
      for (std::size_t u = first; u < end; ++u) {
        auto alone = provider.proofread(units[u].text, language, cancel);
        if (!alone) return std::unexpected(alone.error());
        if (!*alone) return std::optional<Proofreading>();
        slots[u] = joined_by_space(paragraphs((*alone)->text));
      }
    }
    first = end;
  }
  Proofreading out;
  // Starting from a copy leaves blocks without units as they were.
  out.blocks = blocks;
  std::vector<bool> rebuilt(blocks.size(), false);
  for (std::size_t u = 0; u < units.size(); ++u) {
    std::size_t b = units[u].block;
    // The first unit of a block empties the copied text; later units of the same block are
    // appended.
    if (!rebuilt[b]) {
      out.blocks[b].clear();
      rebuilt[b] = true;
    }
    // An empty correction falls back to the original text, so a unit cannot vanish. The gap puts
    // back the white space that cutting took off.
    out.blocks[b] += (trim(slots[u]).empty() ? units[u].text : slots[u]) + units[u].gap;
  }
  // A summary is passed on only when there is exactly one, as each speaks for its own piece; with
  // two or more the field stays empty.
  if (summaries.size() == 1) out.summary = summaries[0];
  return std::optional<Proofreading>(std::move(out));
}

// Takes off what models like to put around a transcription: an introducing first line and the
// lines of code fences.
std::string tidy_reading(std::string_view text) {
  auto lines = split_lines(trim(text));
  std::size_t first = 0;
  // A sole line is kept even if it ends in a colon, as it may be all there is.
  if (lines.size() >= 2) {
    std::string_view head = trim_ws_end(lines[0]);
    bool ascii = true;
    for (char c : head)
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    // "Here is the text:" is dropped, while a Bengali line ending in a colon stays, because its
    // letters have bytes of 0x80 and above.
    if (ascii && head.ends_with(':')) first = 1;
  }
  std::string out;
  // Tells whether a line has been written yet. `out` being empty would not tell, since the first
  // line kept may itself be empty.
  bool any = false;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // Only the fence line goes, with a language name behind it if there is one; the lines between
    // two fences stay.
    if (trim_ws_start(lines[i]).starts_with("```")) continue;
    if (any) out += '\n';
    out += lines[i];
    any = true;
  }
  return std::string(trim(out));
}

// Puts the reading between <reading> tags, the same ones read_page_check_reply takes off when the
// model repeats them. An empty list of words is spelled out as "(none)".
std::string page_check_message(const PageCheckRequest& request) {
  std::string unsure;
  for (std::size_t i = 0; i < request.unsure_words.size(); ++i) unsure += (i ? ", " : "") + request.unsure_words[i];
  if (request.unsure_words.empty()) unsure = "(none)";
  return "Summary language: " + request.language + "\n\nWords the machine was unsure of: " + unsure + "\n\n<reading>\n" +
         request.reading + "\n</reading>";
}

PageCheck read_page_check_reply(std::string_view reply) {
  std::string_view t = trim(reply);
  std::string_view reading = t;
  std::string summary;
  // The last line starting with "===" parts the reading from the summary, so an earlier line of
  // that kind remains in the reading. Without one the whole reply is the reading and the summary
  // is empty.
  auto mark = t.rfind("\n===");
  if (mark != std::string_view::npos) {
    reading = t.substr(0, mark);
    // Skips the line break that was part of the match; the loop then takes off however many '='
    // there are, so "===== Two words fixed" gives "Two words fixed".
    std::string_view after = t.substr(mark + 1);
    while (!after.empty() && after.front() == '=') after.remove_prefix(1);
    summary = std::string(trim(after));
  }
  // The tags are looked for only at the very ends, so the white space there has to go first. 9 and
  // 10 are the lengths of the two tags.
  reading = trim(reading);
  while (reading.starts_with("<reading>")) reading.remove_prefix(9);
  while (reading.ends_with("</reading>")) reading.remove_suffix(10);
  return PageCheck{tidy_reading(trim(reading)), std::move(summary)};
}

ProofreadPiece read_proofread_reply(std::string_view reply) {
  std::string cleaned(reply);
  // These tags are erased wherever they stand, not just at the ends. The search starts from the
  // front again after each removal.
  for (std::string_view tag : {std::string_view("</text>"), std::string_view("<text>")}) {
    std::size_t at;
    while ((at = cleaned.find(tag)) != std::string::npos) cleaned.erase(at, tag.size());
  }
  // A proofreading reply has the same form as a page check, so it also loses an introducing first
  // line and code fences here.
  PageCheck c = read_page_check_reply(cleaned);
  return ProofreadPiece{std::string(trim(c.text)), std::move(c.summary)};
}

// Keeps what is usable of a review of `n` notes, whose numbers run from 0 to n - 1. Only a result
// with neither summary nor themes is an error; tasks and links alone do not make a review.
Result<Review> tidy_review(Review review, std::size_t n) {
  Review out;
  out.summary = std::string(trim(review.summary));
  for (auto& theme : review.themes) {
    Theme t;
    t.title = collapse_spaces(theme.title);
    t.text = std::string(trim(theme.text));
    // Keeps the first mention of each note in the order given: with n = 5, the notes 3, 1, 3, 7
    // become 3, 1.
    std::set<std::uint64_t> seen;
    for (const auto& note : theme.notes)
      if (below(note, n) && seen.insert(*note).second) t.notes.push_back(note);
    if (!t.title.empty() && !t.text.empty()) out.themes.push_back(std::move(t));
  }
  for (auto& task : review.tasks) {
    Task t{collapse_spaces(task.text), task.note};
    if (!t.text.empty() && below(t.note, n)) out.tasks.push_back(std::move(t));
  }
  // Links count as the same in either direction: after 2 to 4, a link from 4 to 2 is skipped. The
  // one that is kept retains its own direction.
  std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (auto& link : review.links) {
    if (!below(link.from, n) || !below(link.to, n) || *link.from == *link.to) continue;
    // std::minmax returns references into `link`, which outlives their use here; the set stores
    // the values.
    auto key = std::minmax(*link.from, *link.to);
    if (!pairs.insert(key).second) continue;
    out.links.push_back(LinkIdea{link.from, link.to, collapse_spaces(link.reason)});
    // Counted after the checks, so links that were dropped do not use up the six places.
    if (out.links.size() == 6) break;
  }
  if (out.summary.empty() && out.themes.empty()) return std::unexpected(err_reason("err.ai.reply", "empty review"));
  return out;
}

// Makes a page whose links all lead to given passages. A missing title falls back to the topic,
// but an empty body is an error, as it means that nothing was found on the topic.
Result<WikiReply> finish_wiki_page(WikiReply reply, std::string_view topic, const std::vector<NamedPassage>& passages) {
  WikiReply out;
  out.title = collapse_spaces(reply.title);
  if (out.title.empty()) out.title = collapse_spaces(topic);
  std::string_view body = trim(reply.body);
  if (body.empty()) return std::unexpected(err("err.ai.nothing_on_topic"));
  std::vector<std::string> names;
  // names[i] belongs to passages[i], so the two must stay in step.
  for (const auto& p : passages) names.push_back(lower_case(p.name));
  std::size_t pos = 0;
  for (;;) {
    auto open = body.find("[[", pos);
    auto close = open == std::string_view::npos ? std::string_view::npos : body.find("]]", open + 2);
    // Without another complete pair of brackets the rest is copied as it stands, including a "[["
    // that is never closed.
    if (open == std::string_view::npos || close == std::string_view::npos) {
      out.body.append(body.substr(pos));
      break;
    }
    out.body.append(body.substr(pos, open - pos));
    std::string_view inner = body.substr(open + 2, close - open - 2);
    const NamedPassage* match = nullptr;
    // A link spanning lines or holding another '[' matches no passage and is turned into plain
    // text.
    if (inner.find('[') == std::string_view::npos && inner.find('\n') == std::string_view::npos) {
      std::string want = lower_case(trim(inner));
      for (std::size_t i = 0; i < passages.size() && !match; ++i)
        if (names[i] == want) match = &passages[i];
    }
    // A match is written with the passage's own spelling, so "[[ field notes ]]" becomes "[[Field
    // Notes]]" for a passage of that name. Otherwise only the brackets go: "[[Mars]]" becomes
    // "Mars". When names differ only in case, the first passage wins.
    if (match) out.body += "[[" + match->name + "]]";
    else out.body.append(inner);
    pos = close + 2;
  }
  for (auto& c : reply.conflicts) {
    Conflict k{collapse_spaces(c.about), {c.first.passage, std::string(trim(c.first.sentence))},
               {c.second.passage, std::string(trim(c.second.sentence))}};
    // A conflict needs a sentence and an existing passage on both sides; `about` may be empty.
    if (!k.first.sentence.empty() && !k.second.sentence.empty() && below(k.first.passage, passages.size()) &&
        below(k.second.passage, passages.size()))
      out.conflicts.push_back(std::move(k));
  }
  return out;
}

// The folder has to equal one of the offered paths exactly, since a near miss would file the note
// somewhere that was not on offer. Folder and title are required, while poor tags are merely
// dropped.
Result<FilingSuggestion> check_filing(FilingSuggestion s, const FilingRequest& request) {
  bool offered = false;
  for (const auto& f : request.folders)
    if (f.path == s.folder) offered = true;
  if (!offered) return std::unexpected(err_reason("err.ai.reply", "unknown folder"));
  s.title = collapse_spaces(s.title);
  if (s.title.empty()) return std::unexpected(err_reason("err.ai.reply", "empty title"));
  std::vector<std::string> tags;
  // "#Field  Notes" becomes "field-notes", and a second tag with the same result is skipped. A tag
  // of nothing but '#' ends up empty and is skipped too. The limit of five counts the tags kept.
  for (const auto& raw : s.tags) {
    std::string_view t = trim(raw);
    while (t.starts_with('#')) t.remove_prefix(1);
    std::string joined;
    for (const auto& w : words(t)) joined += (joined.empty() ? "" : "-") + w;
    std::string tag = lower_case(joined);
    if (tag.empty() || std::find(tags.begin(), tags.end(), tag) != tags.end()) continue;
    tags.push_back(std::move(tag));
    if (tags.size() == 5) break;
  }
  s.tags = std::move(tags);
  s.reason = std::string(trim(s.reason));
  return s;
}

// Missing fields arrive at check_filing as empty strings, so a reply without a title fails there
// with "empty title". Tags that are not strings are left out.
Result<FilingSuggestion> read_filing_reply(const SortedJson& reply, const FilingRequest& request) {
  FilingSuggestion s{text_of(reply, "folder"), text_of(reply, "title"), {}, text_of(reply, "reason")};
  for (const auto& t : list_at(reply, "tags"))
    if (t.is_string()) s.tags.push_back(t.get<std::string>());
  return check_filing(std::move(s), request);
}

Result<Review> read_review_reply(const SortedJson& reply, std::size_t notes) {
  Review r;
  r.summary = text_of(reply, "summary");
  for (const auto& t : list_at(reply, "themes")) {
    Theme theme{text_of(t, "title"), text_of(t, "text"), {}};
    // A note that is no valid number is kept as an empty entry here; tidy_review removes it along
    // with those out of range.
    for (const auto& n : list_at(t, "notes")) theme.notes.push_back(number_of(n));
    r.themes.push_back(std::move(theme));
  }
  for (const auto& t : list_at(reply, "tasks")) r.tasks.push_back(Task{text_of(t, "text"), number_at(t, "note")});
  for (const auto& l : list_at(reply, "links"))
    r.links.push_back(LinkIdea{number_at(l, "from"), number_at(l, "to"), text_of(l, "reason")});
  return tidy_review(std::move(r), notes);
}

Result<WikiReply> read_wiki_reply(const SortedJson& reply, const WikiRequest& request) {
  WikiReply w{text_of(reply, "title"), text_of(reply, "body"), {}};
  // Reads one side of a conflict. A missing side is read from a null value, which gives no passage
  // and an empty sentence, and finish_wiki_page then drops the conflict.
  auto side = [](const SortedJson& c, const char* key) {
    static const SortedJson none;
    const SortedJson& v = c.is_object() && c.contains(key) ? c.at(key) : none;
    return ConflictSide{number_at(v, "passage"), text_of(v, "sentence")};
  };
  for (const auto& c : list_at(reply, "conflicts"))
    w.conflicts.push_back(Conflict{text_of(c, "about"), side(c, "first"), side(c, "second")});
  return finish_wiki_page(std::move(w), request.topic, request.passages);
}

}  // namespace zq::ai
