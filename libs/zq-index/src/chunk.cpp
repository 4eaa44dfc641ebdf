// Note chunking (see zq/index/chunk.h). The line scan works on raw lines; md4c renders each
// finished passage. Character counts are Unicode scalar values.
#include "zq/index/chunk.h"

#include <md4c.h>

#include <array>
#include <cstdlib>

#include "zq/index/text.h"
#include "zq/vault/align.h"

namespace zq::index {
namespace {

// Turns a note's Markdown into passages of plain text, each under its heading path. chunk_note
// gathers raw lines until a blank line, heading or fence; flush_lines or the fence branch joins
// them into a block, and add_block packs blocks into a chunk until the next would not fit.
// finish_chunk reads the heading slots as they stand, so it must run before a heading changes
// them. Rendering comes last, so the size limits count Markdown source, not the text that is
// stored.
bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u0964'; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) r += sep;
    r += parts[k];
  }
  return r;
}

struct ChunkBuilder {
  std::vector<Chunk> chunks;
  // One heading per level, empty when unset. Empty slots are skipped in the path, so "# A"
  // followed by "### C" gives "A > C".
  std::array<std::string, 3> slots;
  std::vector<std::string> blocks;
  // Sum of the blocks' character counts, without the blank lines that join them, so a finished
  // text can run slightly over CHUNK_SIZE.
  std::size_t size = 0;

  void finish_chunk() {
    // A heading directly followed by another makes no chunk of its own; it lives on only in the
    // paths of deeper headings.
    if (blocks.empty()) return;
    std::vector<std::string> heads;
    for (const auto& s : slots)
      if (!s.empty()) heads.push_back(s);
    chunks.push_back({join(heads, " > "), join(blocks, "\n\n")});
    blocks.clear();
    size = 0;
  }

  void add_block(std::string block) {
    std::size_t len = char_count(block);
    // With room for 10 more characters a block of 10 still fits and one of 11 starts a new chunk.
    // A block larger than the limit is kept whole.
    if (!blocks.empty() && size + len > CHUNK_SIZE) finish_chunk();
    blocks.push_back(std::move(block));
    size += len;
  }

  void flush_lines(std::vector<std::string_view>& lines, bool code) {
    if (lines.empty()) return;
    std::string block;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k) block += '\n';
      block += lines[k];
    }
    lines.clear();
    if (code || char_count(block) <= LONG_BLOCK) {
      add_block(std::move(block));
      return;
    }
    // Cut long prose after a sentence end followed by white space, once a piece is big enough.
    std::vector<std::string> pieces;
    std::string piece;
    std::size_t count = 0;
    for (std::size_t i = 0; i < block.size();) {
      std::size_t start = i;
      char32_t c = next_char(block, i);
      piece.append(block, start, i - start);
      ++count;
      // The white space is only peeked at through `j`, so it opens the next piece and is trimmed
      // below. "3.14" is not cut, as a digit follows the stop. PIECE_SIZE is a minimum: prose
      // without a sentence end stays in one piece, whatever its length.
      if (is_sentence_end(c) && i < block.size()) {
        std::size_t j = i;
        char32_t next = next_char(block, j);
        if (is_white_space(next) && count >= PIECE_SIZE) {
          pieces.push_back(std::move(piece));
          piece.clear();
          count = 0;
        }
      }
    }
    pieces.push_back(std::move(piece));
    for (auto& p : pieces) {
      std::string_view t = trim(p);
      if (!t.empty()) add_block(std::string(t));
    }
  }
};

// Level 1–3 heading text of a raw line, or none.
std::optional<std::pair<int, std::string>> heading_of(std::string_view raw) {
  int n = 0;
  while (n < int(raw.size()) && raw[std::size_t(n)] == '#') ++n;
  // "#tag" has no space after the mark and "####" is too deep, so both stay body text.
  if (n < 1 || n > 3 || std::size_t(n) >= raw.size() || raw[std::size_t(n)] != ' ') return std::nullopt;
  std::string_view t = trim(raw.substr(std::size_t(n) + 1));
  while (!t.empty() && t.back() == '#') t.remove_suffix(1);
  // The second trim takes the space before closing marks: "## Plan ##" becomes level 2 and "Plan".
  return std::pair{n, std::string(trim(t))};
}

// Plain-text rendering of one passage through md4c's callbacks.
struct Plain {
  std::string out;
  std::string run;  // consecutive text, joined before "[[" and "]]" go
  // A depth rather than a flag, because an image's description may itself hold an image.
  int image_depth = 0;
  bool in_code_block = false;

  // Moves `run` to `out` without its double brackets: "[[Plan]]" becomes "Plan", while a single
  // bracket stays. Whatever writes to `out` directly must flush first, or the text would come out
  // of order.
  void flush() {
    if (run.empty()) return;
    std::string r;
    r.reserve(run.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (i + 1 < run.size() && ((run[i] == '[' && run[i + 1] == '[') || (run[i] == ']' && run[i + 1] == ']'))) {
        ++i;
        continue;
      }
      r += run[i];
    }
    out += r;
    run.clear();
  }
};

void append_entity(std::string& out, std::string_view e) {
  // Named entities that survive in notes; any other is kept as written.
  static constexpr std::pair<std::string_view, char32_t> named[] = {
      {"&amp;", U'&'}, {"&lt;", U'<'}, {"&gt;", U'>'}, {"&quot;", U'"'}, {"&apos;", U'\''},
      {"&nbsp;", U'\u00A0'}, {"&copy;", U'\u00A9'}, {"&mdash;", U'\u2014'}, {"&ndash;", U'\u2013'},
      {"&hellip;", U'\u2026'}};
  if (e.size() > 3 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    // "&#x41;" leaves "41", read in base 16 as "A"; "&#65;" leaves "65" and gives the same. The
    // copy supplies the terminator strtoul needs.
    std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3)));
    unsigned long v = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    // Zero, surrogates and values past the Unicode range would not encode as valid text. An
    // overflowing number is caught too, as strtoul then returns its maximum.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    append_utf8(out, char32_t(v));
    return;
  }
  for (const auto& [name, c] : named)
    if (name == e) {
      append_utf8(out, c);
      return;
    }
  out += e;
}

// md4c aborts the parse on a non-zero return, so the callbacks all answer 0. The flush keeps a "["
// ending one block from pairing with a "[" that begins the next.
int on_enter_block(MD_BLOCKTYPE type, void*, void* u) {
  auto* p = static_cast<Plain*>(u);
  p->flush();
  if (type == MD_BLOCK_CODE) p->in_code_block = true;
  return 0;
}

// Cells end in a space and rows in a line break, so a table row reads as one line. Items of a
// tight list carry no paragraph, hence the break for the item itself; doubled breaks go in
// tidy_lines.
int on_leave_block(MD_BLOCKTYPE type, void*, void* u) {
  auto* p = static_cast<Plain*>(u);
  p->flush();
  switch (type) {
    case MD_BLOCK_CODE:
      p->in_code_block = false;
      p->out += '\n';
      break;
    case MD_BLOCK_P:
    case MD_BLOCK_H:
    case MD_BLOCK_LI:
    case MD_BLOCK_TR:
      p->out += '\n';
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      p->out += ' ';
      break;
    default:
      break;
  }
  return 0;
}

int on_enter_span(MD_SPANTYPE type, void*, void* u) {
  auto* p = static_cast<Plain*>(u);
  p->flush();
  if (type == MD_SPAN_IMG) ++p->image_depth;
  return 0;
}

int on_leave_span(MD_SPANTYPE type, void*, void* u) {
  auto* p = static_cast<Plain*>(u);
  p->flush();
  if (type == MD_SPAN_IMG) --p->image_depth;
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* u) {
  auto* p = static_cast<Plain*>(u);
  // The description of an image is left out of the passage.
  if (p->image_depth > 0) return 0;
  std::string_view t(text, size);
  switch (type) {
    case MD_TEXT_NORMAL:
      p->run += t;
      break;
    case MD_TEXT_ENTITY:
      append_entity(p->run, t);
      break;
    case MD_TEXT_NULLCHAR:
      p->run += "\xEF\xBF\xBD";
      break;
    case MD_TEXT_CODE:
      if (p->in_code_block) {
        p->run += t;
      } else {
        p->flush();
        p->out += t;  // inline code stays exactly as written
      }
      break;
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR:
      p->flush();
      // A paragraph wrapped over several source lines becomes one line.
      p->out += ' ';
      break;
    default:  // HTML (comments included) and anything else shows nothing
      p->flush();
      break;
  }
  return 0;
}

// Trims each line and drops the empty ones: "a\n\n  b \n" becomes "a\nb". Indentation inside code
// goes too.
std::string tidy_lines(std::string_view s) {
  std::string r;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = trim(s.substr(start, end - start));
    if (!line.empty()) {
      if (!r.empty()) r += '\n';
      r += line;
    }
    start = end + 1;
  }
  return r;
}

}  // namespace

std::string render_plain(std::string_view markdown) {
  Plain p;
  MD_PARSER parser{};
  parser.abi_version = 0;
  // Wiki links are not switched on, so "[[" arrives as ordinary text for Plain::flush to remove.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = on_enter_block;
  parser.leave_block = on_leave_block;
  parser.enter_span = on_enter_span;
  parser.leave_span = on_leave_span;
  parser.text = on_text;
  md_parse(markdown.data(), MD_SIZE(markdown.size()), &parser, &p);
  p.flush();
  return p.out;
}

std::vector<Chunk> chunk_note(std::string_view title, std::string_view body) {
  ChunkBuilder b;
  std::vector<std::string_view> pending;
  // The three marks that opened the current code block. While it is set, headings and blank lines
  // are plain content, and "~~~" does not end a block opened with "```".
  std::optional<std::string_view> fence;

  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    if (end == std::string_view::npos) end = body.size();
    std::string_view raw = body.substr(pos, end - pos);
    if (end < body.size() && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = next;

    std::string_view start_trimmed = trim_start(raw);
    if (fence) {
      pending.push_back(raw);
      if (start_trimmed.size() >= 3 && start_trimmed.substr(0, 3) == *fence) {
        std::string block;
        for (std::size_t k = 0; k < pending.size(); ++k) {
          if (k) block += '\n';
          block += pending[k];
        }
        pending.clear();
        b.add_block(std::move(block));  // a code block is never cut
        fence.reset();
      }
      continue;
    }
    if (start_trimmed.starts_with("```") || start_trimmed.starts_with("~~~")) {
      // Prose waiting above the fence goes out first; otherwise it would join the code block and
      // escape the cutting of long prose.
      b.flush_lines(pending, false);
      fence = start_trimmed.substr(0, 3);
      pending.push_back(raw);
      continue;
    }
    if (auto h = heading_of(raw)) {
      // Text above the heading belongs to the old path, so it is flushed and its chunk closed
      // before the slots change.
      b.flush_lines(pending, false);
      b.finish_chunk();
      auto level = std::size_t(h->first);
      b.slots[level - 1] = std::move(h->second);
      // Deeper headings end with their parent: after A, X, Y on levels 1 to 3, "## B" leaves A and
      // B.
      for (std::size_t k = level; k < 3; ++k) b.slots[k].clear();
      continue;
    }
    if (trim(raw).empty() || zq::parse_align_marker(raw)) {
      b.flush_lines(pending, false);
      continue;
    }
    pending.push_back(raw);
  }
  // A fence still open at the end of the note counts as code, so its lines are not cut.
  b.flush_lines(pending, fence.has_value());
  b.finish_chunk();

  std::vector<Chunk> out;
  out.reserve(b.chunks.size());
  for (auto& c : b.chunks) {
    std::string hp = c.heading_path.empty() ? std::string(title) : std::string(title) + " > " + c.heading_path;
    out.push_back({std::move(hp), tidy_lines(render_plain(c.text))});
  }
  // A note without text still gets one passage, which makes its title searchable and carries its
  // tags: NoteIndex::tags reads them from passage 0.
  if (out.empty()) out.push_back({std::string(title), ""});
  return out;
}

}  // namespace zq::index
