// The fuzz targets and their input makers (see fuzz_targets.h). A target never trusts its input:
// every exception that escapes the code under test is itself a fault (none may cross a library
// boundary), and every invariant is checked on the code's public interface only.
#include "fuzz_targets.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>

#include "zq/base/files.h"
#include "zq/base/json.h"
#include "zq/base/settings.h"
#include "zq/ai/claude.h"
#include "zq/ai/openai.h"
#include "zq/capture/clip.h"
#include "zq/index/chunk.h"
#include "zq/index/note_index.h"
#include "zq/index/query.h"
#include "zq/index/text.h"
#include "zq/ml/tokenizer.h"
#include "zq/ocr/record.h"
#include "zq/vault/align.h"
#include "zq/vault/book_file.h"
#include "zq/vault/note.h"
#include "zq/vault/vault.h"

#include "event_json.h"

namespace zq::fuzz {
namespace {

using Fault = std::optional<std::string>;

// Gives a number from 0 to n - 1. For n = 0 it gives 0 and draws nothing, so callers may pass a
// size that can be zero without dividing by it.
std::size_t below(Rng& rng, std::size_t n) { return n ? std::size_t(rng() % n) : 0; }
// The draw is 0 to 99 and must lie under percent: 0 never succeeds, 100 always does, and 5
// succeeds for the draws 0 to 4.
bool chance(Rng& rng, int percent) { return int(rng() % 100) < percent; }
// The list must not be empty: below would answer 0 for it, and items[0] would then be read past
// the end. The result refers into the list and lives as long as the list does.
template <class T>
const T& pick(Rng& rng, std::span<const T> items) {
  return items[below(rng, items.size())];
}

// The length runs from 0 to max inclusive, hence the max + 1. The bytes are unrestricted, so NUL
// and broken UTF-8 come out as readily as text.
std::string random_bytes(Rng& rng, std::size_t max) {
  std::string s(below(rng, max + 1), '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Text made of dictionary fragments, some random characters between them.
std::string from_dictionary(Rng& rng, std::span<const std::string_view> dict, std::size_t pieces) {
  std::string s;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (chance(rng, 10))
      s += random_bytes(rng, 4);
    else
      s += pick(rng, dict);
  }
  return s;
}

// Compares decoded characters instead of bytes, so a wanted character outside ASCII would be found
// too. The loop has no step of its own: next_char moves i past the character it returns.
bool contains_char(std::string_view s, char32_t want) {
  for (std::size_t i = 0; i < s.size();)
    if (index::next_char(s, i) == want) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// The path rule: normalise_rel / vault_components and Vault::resolve.

constexpr std::string_view PATH_DICT[] = {
    "02-notes", "a.md", "/", "\\", ".", "..", "./", "../", "//", ".git", "attachments", " ", "...", "\n\r\t",
    "\xE2\x80\xAE", "CON", "nul", std::string_view("a\0b", 3), "নোট", "C:", "c:\\", "%2e%2e", "~", "a b", ".md",
    "\xFF", "\xC0\xAF", "ক\u09CD\u200Dষ", "\u00A0", "x"};

// A real vault folder for resolve(), made once and removed when the program ends.
struct FuzzVault {
  // The process id in the name keeps fuzzers that run side by side out of each other's folder.
  // This member must stay above vault, since members are initialised in the order they are
  // declared and vault opens dir.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zarni-fuzz-vault-" + std::to_string(::getpid()));
  Result<Vault> vault = Vault::open(dir);
  ~FuzzVault() {
    // The error_code form of remove_all reports a failure instead of throwing, which matters in a
    // destructor: an exception leaving it would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The vault is opened at the first call and shared by later ones, so targets that do not resolve
// paths create no folder. A vault that cannot be opened stops the program, because that is a
// failure of the set-up and must not be reported as a fault of the input.
const Vault& fuzz_vault() {
  static FuzzVault v;
  if (!v.vault) {
    std::fprintf(stderr, "fuzz vault: %s\n", v.vault.error().fmt_in(true).c_str());
    std::abort();
  }
  return *v.vault;
}

// Runs one input through three views of the same rule. They must agree on whether the path is
// accepted; for an accepted one the normal form, its components and the resolved location are then
// checked in turn. The order matters, since parts and norm are dereferenced only after both are
// known to hold a value.
Fault run_path(std::string_view in) {
  auto parts = vault_components(in);
  auto norm = normalise_rel(in);
  if (bool(parts) != bool(norm)) return "vault_components and normalise_rel disagree on accepting it";
  if (!norm) {
    // Refusal has to hold at the vault as well: a path that normalise_rel turns down must not
    // become reachable through resolve. Nothing more can be checked for it, so the run ends here.
    if (fuzz_vault().resolve(in)) return "resolve accepted what normalise_rel refused";
    return {};
  }
  if (norm->empty()) return "normalised to the empty path";
  if (norm->front() == '/' || norm->find('\\') != std::string::npos) return "normalised path is rooted or holds a \\";
  for (const auto& c : *parts) {
    if (c.empty() || c == "." || c == "..") return "normalised path holds the component \"" + c + "\"";
    if (c.find('/') != std::string::npos) return "component holds a /";
  }
  // Normalising the normal form must change nothing; otherwise the same note could be known under
  // two paths, depending on how often the rule was applied.
  if (auto again = normalise_rel(*norm); !again || *again != *norm) return "normalising is not idempotent";
  auto resolved = fuzz_vault().resolve(in);
  if (!resolved) return "resolve refused a normalised path: " + resolved.error().fmt_in(true);
  // Both sides are brought to lexical normal form first, so a leftover ".." in the resolved path
  // is folded away before the comparison and cannot hide behind a matching beginning.
  const std::string root = fuzz_vault().root().lexically_normal().native();
  const std::string full = resolved->lexically_normal().native();
  if (!full.starts_with(root + "/")) return "resolved outside the root: " + full;
  return {};
}

// Joins 1 to 10 fragments, so the separators and dot components of the dictionary meet in orders
// such as "../" after "a.md".
std::string gen_path(Rng& rng) { return from_dictionary(rng, PATH_DICT, 1 + below(rng, 10)); }

// ---------------------------------------------------------------------------------------------
// The title rule: note_file_stem and sanitize_file_name.

constexpr std::string_view TITLE_DICT[] = {
    "Plan", " ", "  ", ".", "..", "\t", "\n", std::string_view("\0", 1), "\x7F", "\xC2\x85", "/", "\\", ":", "*",
    "?", "\"", "<", ">", "|", "নদী", "\u09CD", "\u200C", "\u200D", "\xE2\x80\xAE", "\u00A0", "\u3000",
    "😀", "e\u0301", "\xFF", "\xED\xA0\x80", "CON", ".git", "a"};

// Checks two related functions. sanitize_file_name has no way to refuse, so its result is tested
// for every input; note_file_stem may refuse, and its further rules are tested only on a stem it
// did return.
Fault run_title(std::string_view in) {
  // The braces make a list of one string, which the loop keeps alive while s refers to it. Another
  // sanitiser's result could be added to the list and would get the same test.
  for (const std::string& s : {sanitize_file_name(in)})
    for (char32_t bad : {U'/', U'\\', U':', U'*', U'?', U'"', U'<', U'>', U'|', U'\0', U'\n', U'\x7F'})
      if (contains_char(s, bad)) return "sanitize_file_name kept a forbidden character";
  auto stem = note_file_stem(in);
  if (!stem) {
    // Refusal is allowed for two reasons only, a title that leaves nothing and a reserved one.
    // Another error code counts as a fault even though no stem came back.
    if (stem.error().code() != "err.note.title_empty" && stem.error().code() != "err.note.title_reserved") return "unexpected failure " + stem.error().fmt_in(true);
    return {};
  }
  if (stem->empty()) return "empty stem";
  // The limit is counted in characters, not with size(): a Bengali letter takes three bytes in
  // UTF-8, so a stem well within 80 characters can be far longer than 80 bytes.
  if (index::char_count(*stem) > 80) return "stem longer than 80 characters";
  // Looking at the last byte is enough here. A dot and a space are ASCII, and such bytes do not
  // occur inside a longer UTF-8 sequence. back() also relies on the emptiness test above.
  if (stem->back() == '.' || stem->back() == ' ') return "stem ends in a dot or a space";
  // next_char needs a position it can move, though only the first character is looked at. Decoding
  // it, in place of testing one byte, also catches wide spaces such as U+3000.
  std::size_t first = 0;
  if (index::is_white_space(index::next_char(*stem, first))) return "stem starts with white space";
  // Ties the two functions together: what the stem rule lets through, the sanitiser must leave as
  // it is. If they drifted apart, a stem could change again on its way to a file name.
  if (sanitize_file_name(*stem) != *stem) return "stem holds characters a file name cannot";
  auto again = note_file_stem(*stem);
  if (!again || *again != *stem) return "the title rule is not idempotent";
  return {};
}

std::string gen_title(Rng& rng) {
  // One title in twenty is 70 to 109 dots and an "a", which lies on both sides of the 80-character
  // limit. It puts the limit and the rule about dots to work on the same input.
  if (chance(rng, 5)) return std::string(70 + below(rng, 40), '.') + "a";
  return from_dictionary(rng, TITLE_DICT, 1 + below(rng, 30));
}

// ---------------------------------------------------------------------------------------------
// Front matter: split_front_matter / render_note_file and Meta's YAML.

constexpr std::string_view YAML_DICT[] = {
    "---\n", "---\r\n", "title: Plan\n", "title: \"a: b\"\n", "title: 'it''s'\n", "title:\n", "tags:\n", "- a\n",
    "- নদী\n", "tags: [a, b]\n", "tags: a\n", "created: 2024-01-01T00:00:00+06:00\n", "updated: 1\n",
    "align: center\n", "align: justify\n", "heading_align: right\n", "align: sideways\n", "extra: {a: 1, b: [x]}\n",
    "k: &a v\n", "j: *a\n", "m: |\n  block\n", "f: >\n  folded\n", "b: !!binary aGk=\n", "? complex\n: v\n",
    "t: \"\\u0000\"\n", "n: null\n", "x: ~\n", "  ", "\t", "#c\n", "{}\n", "[]\n", "key: [\n", "\"", "'", ":", "-",
    "\n", "body words\n", "\xEF\xBB\xBF", "...\n", "%YAML 1.2\n", "---\n---\n"};

// Writes out what was read and reads it again. The first split may interpret broken front matter
// as it likes; from then on the pair of meta and body has to survive the round trip unchanged.
Fault run_front_matter(std::string_view in) {
  SplitNote split = split_front_matter(in);
  auto text = render_note_file(split.meta, split.body);
  if (!text) return {};  // a value that cannot be written is refused, not lost
  SplitNote back = split_front_matter(*text);
  if (!(back.meta == split.meta)) return "front matter does not read back the same: " + escaped(*text);
  // The comparison is with stored_body(split.body) and not with split.body, because the body is
  // held to the form in which it is stored. Comparing with the body as first split would report
  // that conversion as a loss.
  if (back.body != stored_body(split.body)) return "body does not read back the same: " + escaped(*text);
  // Checks Meta's YAML on its own, without the fences and body around it. If to_yaml gives no text
  // there is nothing to read back, and the step is passed over.
  if (auto yaml = split.meta.to_yaml()) {
    auto meta = Meta::from_yaml(*yaml);
    if (!meta) return "Meta's own YAML does not read: " + meta.error();
    if (!(*meta == split.meta)) return "Meta's YAML does not read back the same: " + escaped(*yaml);
  }
  return {};
}

std::string gen_front_matter(Rng& rng) {
  // The opening fence is left out one time in ten and the closing one about one time in seven, so
  // files without front matter and with an unclosed block both turn up. Up to 11 fragments go
  // between the fences and up to 3 after them.
  std::string s = chance(rng, 90) ? "---\n" : "";
  s += from_dictionary(rng, YAML_DICT, below(rng, 12));
  if (chance(rng, 85)) s += chance(rng, 50) ? "---\n\n" : "---\n";
  s += from_dictionary(rng, YAML_DICT, below(rng, 4));
  return s;
}

// ---------------------------------------------------------------------------------------------
// The chunker.

constexpr std::string_view MD_DICT[] = {
    "# Title\n", "## Part\n", "### Step\n", "#### Deep\n", "#Nospace\n", " # indented\n", "# ##\n", "```\n", "~~~\n",
    "```js\n", "- item\n", "1. one\n", "| a | b |\n", "|---|---|\n", "<!-- align: center -->\n", "<!-- align: x -->\n",
    "\n", "\r\n", "\n\n", "A sentence. ", "Another one! ", "Why? ", "বাংলা বাক্য। ", "> quote\n", "![pic](a.png)\n",
    "[[Link]]\n", "**bold** ", "~~gone~~ ", "- [x] done\n", "<div>\n", "&amp; ", "\\", "`code` ", "    indented code\n",
    "***\n", "<", "\xFF", "word"};

Fault run_chunker(std::string_view in) {
  // The first line is the title, the rest the body (both NFC, as the indexer gives them).
  auto nl = in.find('\n');
  // Without a newline, nl is npos and the minimum turns it into the whole length, so the input is
  // all title and the body below is empty. "Plan\ntext" gives the title "Plan" and the body
  // "text".
  std::string title = zq::nfc(in.substr(0, std::min(nl, in.size())));
  // When the newline is the last byte, nl + 1 equals the size. substr accepts that position and
  // gives an empty view, so no separate case is needed.
  std::string body = zq::nfc(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  auto chunks = index::chunk_note(title, body);
  // Even an empty title with an empty body must give a passage.
  if (chunks.empty()) return "no passage";
  // The passages are held to valid UTF-8 only if the input was valid. For other input the heading
  // path is still checked, and the run still shows crashes and escaping exceptions.
  const bool valid = valid_utf8(in);
  for (const auto& c : chunks) {
    if (!c.heading_path.starts_with(title)) return "heading path does not begin with the title";
    if (valid && (!valid_utf8(c.text) || !valid_utf8(c.heading_path))) return "passage is not valid UTF-8";
  }
  // Feeds the same input line by line to the marker reader. The result is dropped: this part looks
  // for exceptions and memory faults, not for a right answer.
  for (std::size_t i = 0; i < in.size();) {
    auto end = in.find('\n', i);
    if (end == std::string_view::npos) end = in.size();
    (void)zq::parse_align_marker(in.substr(i, end - i));
    // Steps over the newline. On a last line without one, end is the size and i lands one past it,
    // which ends the loop.
    i = end + 1;
  }
  return {};
}

std::string gen_markdown(Rng& rng) {
  // The newline after the title fragments matters, as run_chunker divides its input at the first
  // one. Some title fragments hold a newline themselves, and then the title ends sooner.
  std::string s = from_dictionary(rng, TITLE_DICT, 1 + below(rng, 3)) + "\n";
  const std::size_t n = below(rng, 60);
  for (std::size_t k = 0; k < n; ++k) {
    // One round in twenty adds 50 to 249 fragments at once, so long notes occur beside short ones.
    // pick needs its type written out here because an array does not by itself let the compiler
    // deduce the span's element type.
    if (chance(rng, 5))
      for (std::size_t r = 0, times = 50 + below(rng, 200); r < times; ++r) s += pick<std::string_view>(rng, MD_DICT);
    else
      s += pick<std::string_view>(rng, MD_DICT);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The clipper's HTML to Markdown, and the character-set decoding in front of it.

constexpr std::string_view HTML_TAGS[] = {"div", "p",  "h1",    "h2", "h3",     "h6",    "a",   "img",   "ul",
                                          "ol",  "li", "table", "tr", "td",     "th",    "pre", "code",  "b",
                                          "i",   "em", "br",    "hr", "script", "style", "span", "article", "main",
                                          "nav", "blockquote", "figure", "svg", "math", "template", "noscript"};
constexpr std::string_view HTML_DICT[] = {
    "<div>", "</div>", "<p>", "</p>", "<a href=\"/x\">", "<a href=\"javascript:alert(1)\">", "</a>",
    "<img src=\"data:image/png;base64,AA\">", "<img src=\"../p.png\" alt=\"[x]\">", "<br>", "&amp;", "&lt;",
    "&#0;", "&#x1F600;", "&#xD800;", "&nbsp;", "&bogus;", "<!--", "-->", "<![CDATA[", "]]>", "<title>", "</title>",
    "<script>", "</script>", "<table><tr><td>", "</td></tr></table>", "<pre>", "</pre>", "<h1>", "</h1>", "text ",
    "নদী ", "*", "_", "`", "[", "]", "(", ")", "\\", "#", "|", "\n", "<meta charset=\"iso-8859-1\">", "<", ">",
    "\xFF", "<base href=\"http://other/\">", "<ul><li>", "</li></ul>", "<svg><foreignObject>"};

// Appends one element with its children to out and recurses with a smaller depth. It is usually
// balanced but not by rule, since fragments and missing end tags break the nesting.
void gen_element(Rng& rng, std::string& out, int depth) {
  // Depth alone would not bound the size: 12 levels with up to 4 children each could reach 4^12,
  // over 16 million elements. Once out is past 48 KiB further calls add nothing, and the callers
  // merely close the tags they have open.
  if (out.size() > 48 * 1024) return;
  if (depth <= 0 || chance(rng, 25)) {
    out += pick<std::string_view>(rng, HTML_DICT);
    return;
  }
  const std::string_view tag = pick<std::string_view>(rng, HTML_TAGS);
  out += "<";
  out += tag;
  if (chance(rng, 30)) out += " href=\"https://example.org/" + std::to_string(below(rng, 100)) + "\"";
  if (chance(rng, 20)) out += " class=\"content article\"";
  if (chance(rng, 10)) out += " src=\"p.png\"";
  out += ">";
  for (std::size_t k = 0, n = below(rng, 5); k < n; ++k) gen_element(rng, out, depth - 1);
  // One element in ten stays open, so the parser has to decide for itself where it ends.
  if (chance(rng, 90)) {
    out += "</";
    out += tag;
    out += ">";
  }
}

std::string gen_html(Rng& rng) {
  std::string s = chance(rng, 80) ? "<!doctype html><html><head><title>T</title></head><body>" : "";
  if (chance(rng, 10)) {  // deep nesting, within the input bound
    // Between 100 and 2099 tags of 5 bytes each, so at most 10,495 bytes. None is closed, and the
    // random element that follows lands inside the innermost one.
    const std::size_t depth = 100 + below(rng, 2000);
    for (std::size_t k = 0; k < depth; ++k) s += "<div>";
    s += "deep text";
  }
  gen_element(rng, s, 1 + int(below(rng, 12)));
  return s;
}

Fault run_html(std::string_view in) {
  // Validity is taken from the raw bytes. The Markdown is judged by it, while decode_to_utf8
  // further down must give valid UTF-8 whatever the bytes were.
  const bool valid = valid_utf8(in);
  auto page = capture::page_to_markdown(in, "https://example.org/dir/page.html");
  // Refusing a page is no fault. A page that is returned, though, must carry some Markdown, so
  // that a caller can take success to mean there is something to keep.
  if (page) {
    if (valid && (!valid_utf8(page->markdown) || !valid_utf8(page->title))) return "Markdown is not valid UTF-8";
    if (page->markdown.empty()) return "an empty clip reported as success";
  }
  // This string has to outlive the loop below, because the first entry of the list is only a view
  // of it. The declared name comes from the input and may be nonsense; the fixed names make sure
  // that several decodings run for every input, an unknown name among them.
  const std::string charset = capture::declared_charset("text/html", in);
  for (std::string_view cs : {std::string_view(charset), std::string_view("windows-1252"), std::string_view("utf-16le"),
                              std::string_view("shift_jis"), std::string_view("x-unknown")})
    if (!valid_utf8(capture::decode_to_utf8(in, cs))) return "decoding from " + std::string(cs) + " gave invalid UTF-8";
  (void)capture::resolve_link("https://example.org/dir/page.html", in.substr(0, 300));
  return {};
}

// ---------------------------------------------------------------------------------------------
// JSON: the strict reader and the records read from it.

constexpr std::string_view JSON_DICT[] = {
    "{", "}", "[", "]", ",", ":", "\"", "null", "true", "false", "0", "-0", "1e400", "-1e-400", "18446744073709551616",
    "9223372036854775808", "-9223372036854775809", "0.5", "1.0", "NaN", "\"\\u0000\"", "\"\\ud800\"", "\"\\udc00x\"",
    "\"\\u00e9\"", "\"\\/\"", "\"\xFF\"", " ", "\n", "\t", "/*", "//", "'", "\"a\":1,\"a\":2", "01", "1.", ".5", "+1",
    "\"locale\"", "\"vault\"", "\"service_voices\"", "\"voice_speed\"", "\"voice_speaker\"", "\"models_folder\"",
    "\"pages\"", "\"doubts\"", "\"certainty\"", "\"total\"", "\"note\"", "\"order\"", "\"target_words\"", "\"align\"",
    "\"heading_align\"", "\"center\"", "\"justify\""};

// A random JSON value; `keys` are the record's own names, mixed with others.
void gen_value(Rng& rng, std::string& out, std::span<const std::string_view> keys, int depth) {
  // At depth 0 only the first five cases can be drawn, and these do not recurse, so the recursion
  // ends. Above that, objects have two of the eight chances and arrays one.
  switch (depth <= 0 ? below(rng, 5) : below(rng, 8)) {
    case 0: out += pick<std::string_view>(rng, JSON_DICT); break;
    // The random shift spreads the size of the numbers, which would otherwise nearly all be huge.
    // The largest 64-bit value shifted by 60 becomes 7, and a negative one shifted by 63 becomes
    // -1.
    case 1: out += std::to_string(std::int64_t(rng()) >> below(rng, 64)); break;
    case 2: out += chance(rng, 50) ? "true" : "null"; break;
    case 3: out += quote(from_dictionary(rng, TITLE_DICT, below(rng, 4))); break;
    // Setting the lowest bit of the divisor keeps it from being zero, so neither infinity nor NaN
    // is written. Both would be words that JSON does not know.
    case 4: out += std::to_string(double(rng()) / double(rng() | 1)); break;
    case 5:
    case 6: {
      out += "{";
      for (std::size_t k = 0, n = below(rng, 8); k < n; ++k) {
        if (k) out += ",";
        // Four names in five come from the record, so that values reach its fields. They are drawn
        // independently and may repeat, which also makes objects with duplicate keys.
        out += chance(rng, 80) ? "\"" + std::string(pick(rng, keys)) + "\"" : quote(random_bytes(rng, 3));
        out += ":";
        gen_value(rng, out, keys, depth - 1);
      }
      out += "}";
      break;
    }
    default: {
      out += "[";
      for (std::size_t k = 0, n = below(rng, 8); k < n; ++k) {
        if (k) out += ",";
        gen_value(rng, out, keys, depth - 1);
      }
      out += "]";
    }
  }
}

constexpr std::string_view SETTINGS_KEYS[] = {
    "locale", "vault", "capture_shortcut", "ai_enabled", "ai_provider", "ai_model", "openai_model",
    "dictation_language", "dictation_engine", "dictation_engine_en", "voice_engine", "voice_engine_en",
    "voice_speaker", "voice_speed", "service_voices", "models_folder", "tour_seen", "other"};
constexpr std::string_view SCAN_KEYS[] = {"title", "language", "handwriting", "with_print", "total", "pages", "note",
                                          "image", "text", "approved", "doubts", "word", "certainty", "left", "top",
                                          "width", "height", "other"};
constexpr std::string_view BOOK_KEYS[] = {"title", "author", "order", "target_words", "align", "heading_align", "other"};

// Shared by the record makers, which differ in the names they pass. It yields loosely shaped JSON,
// while the makers built on it add inputs close enough to a record to get past its first checks.
std::string gen_json_with(Rng& rng, std::span<const std::string_view> keys) {
  std::string s;
  if (chance(rng, 3)) {  // deep nesting
    const std::size_t depth = 1 + below(rng, 20000);
    // A run of 1 to 20,000 opening brackets with nothing to close them. A reader that recursed
    // without a bound would use up its stack before it found the text incomplete.
    s.assign(depth, chance(rng, 50) ? '[' : '{');
    return s;
  }
  gen_value(rng, s, keys, 1 + int(below(rng, 4)));
  // One text in twenty gets a fragment after the finished value, since a reader must notice what
  // follows the value and not stop at its end.
  if (chance(rng, 5)) s += pick<std::string_view>(rng, JSON_DICT);
  return s;
}

std::string gen_json(Rng& rng) { return gen_json_with(rng, SETTINGS_KEYS); }
std::string gen_settings(Rng& rng) {
  // Mostly objects of the record's fields, each with a value of a plausible kind.
  if (chance(rng, 30)) return gen_json_with(rng, SETTINGS_KEYS);
  std::string s = "{";
  // Up to 17 fields, each name drawn afresh, so some are missing and some occur twice. The kind of
  // value is drawn without regard to the field, which puts numbers where text belongs and the
  // reverse.
  for (std::size_t k = 0, n = below(rng, 18); k < n; ++k) {
    if (k) s += ",";
    s += "\"" + std::string(pick<std::string_view>(rng, SETTINGS_KEYS)) + "\":";
    switch (below(rng, 6)) {
      case 0: s += quote(from_dictionary(rng, TITLE_DICT, below(rng, 3))); break;
      case 1: s += chance(rng, 50) ? "true" : "false"; break;
      // Dividing by 1e15 brings the number into the range from about -9223 to 9223 and gives it a
      // fraction, instead of the enormous values a plain random integer would have.
      case 2: s += std::to_string(double(std::int64_t(rng())) / 1e15); break;
      case 3: s += "null"; break;
      // The same key twice inside a nested object, to see whether reading and writing agree on
      // what becomes of it.
      case 4: s += "{\"a\":\"b\",\"a\":\"c\"}"; break;
      default: s += std::to_string(std::int64_t(rng()));
    }
  }
  return s + "}";
}
std::string gen_scan(Rng& rng) {
  if (chance(rng, 50)) return gen_json_with(rng, SCAN_KEYS);
  // The fixed frame has the fields of a scan in place and leaves the doubtful parts to chance. The
  // total is 0 to 4 and the pages that follow are 0 to 2, drawn separately, so the two often
  // disagree.
  std::string s = R"({"title":"T","language":"bn","handwriting":false,"with_print":true,"total":)" +
                  std::to_string(below(rng, 5)) + R"(,"pages":[)";
  for (std::size_t k = 0, n = below(rng, 3); k < n; ++k) {
    if (k) s += ",";
    // Each page has one doubt with a certainty from 0 to 299 and a random left edge. The width is
    // written as 1e-7, so number formats with an exponent go through the round trip as well.
    s += R"({"image":"page-001.png","text":)" + quote(from_dictionary(rng, TITLE_DICT, below(rng, 4))) +
         R"(,"approved":true,"doubts":[{"word":"w","certainty":)" + std::to_string(below(rng, 300)) +
         R"(,"left":)" + format_f32(float(double(rng()) / double(rng() | 1))) + R"(,"top":0.5,"width":1e-7,"height":1.0}]})";
  }
  return s + R"(],"note":)" + (chance(rng, 50) ? "null" : "\"02-notes/a.md\"") + "}";
}
std::string gen_book(Rng& rng) {
  if (chance(rng, 40)) return gen_json_with(rng, BOOK_KEYS);
  std::string s = "{\"title\":" + quote(from_dictionary(rng, TITLE_DICT, below(rng, 3))) + ",\"author\":\"A\",\"order\":[";
  // Writes names such as "0 c.md","1 c.md". The comma is put before every entry but the first, so
  // an empty list stays valid.
  for (std::size_t k = 0, n = below(rng, 4); k < n; ++k) s += (k ? ",\"" : "\"") + std::to_string(k) + " c.md\"";
  // Half the time null, otherwise an integer of either sign and of any size, by the same shift as
  // in gen_value.
  s += "],\"target_words\":" + (chance(rng, 50) ? std::string("null") : std::to_string(std::int64_t(rng()) >> below(rng, 64)));
  if (chance(rng, 50)) s += ",\"align\":\"" + std::string(chance(rng, 50) ? "center" : "bogus") + "\"";
  return s + "}";
}

// The deepest nesting the parser itself meets, told by its event interface: the oracle for the
// one pass over the text that bounds every reader.
struct NestingOracle : nlohmann::json_sax<Json> {
  // depth counts what is open at the moment; deepest keeps the highest value depth has had. For
  // [[1],2] depth goes 1, 2, 1, 0 and deepest ends as 2. An oracle serves one parse, as neither is
  // set back.
  int depth = 0, deepest = 0;
  bool open() {
    // The increment comes first, so an outermost array counts as depth 1. Returning true tells the
    // parser to go on; the empty handlers below return true for the same reason.
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Returning false ends the parse, and sax_parse then reports failure. run_json thus compares
  // depths only for text the parser took to its end.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

Fault run_json(std::string_view in) {
  // The parser ends its input at a NUL byte (so the oracle below would too): the readers refuse
  // a text with one anywhere.
  if (in.find('\0') != std::string_view::npos) {
    if (parse_bounded(in)) return "the outside reader took a text with a NUL byte";
    if (parse_strict(in)) return "the strict reader took a text with a NUL byte";
    return {};
  }
  // Compares three readers on the same text: the parser's events give the true depth,
  // json_nesting_fault has to agree with it, and parse_bounded must take what parses within the
  // bound.
  NestingOracle oracle;
  if (Json::sax_parse(in.begin(), in.end(), &oracle)) {
    const bool deep = oracle.deepest > JSON_MAX_DEPTH;
    // The two must agree in both directions. A bound that fires too early would refuse good JSON,
    // and one that fires too late would let a reader recurse deeper than planned.
    if (deep != bool(json_nesting_fault(in)))
      return "the nesting bound disagrees with the parser at depth " + std::to_string(oracle.deepest);
    if (!deep && !parse_bounded(in)) return "the outside reader refuses JSON within the bound: " + escaped(in);
  }
  // A refusal by the strict reader is no fault in itself. What it accepts has to survive being
  // written compactly and read again, as the same value.
  auto j = parse_strict(in);
  if (!j) return {};
  const std::string text = compact(*j);
  auto back = parse_strict(text);
  if (!back) return "compact text does not read back: " + back.error() + " in " + escaped(text);
  if (*back != *j) return "compact text reads back as another value: " + escaped(text);
  // A text that is a single string offers a ready sample for quote(), which writes strings without
  // going through a Json value. Strings that are not valid UTF-8 are left out of that check.
  if (j->is_string()) {
    const std::string& s = j->get_ref<const std::string&>();
    auto q = parse_strict(quote(s));
    if (valid_utf8(s) && (!q || *q != *j)) return "quote() of a string does not read back";
  }
  return {};
}

// Input that is refused ends the run at once. For the rest, the written form must be readable,
// equal in value and stable, in that order, so that the message names the first thing to go wrong.
Fault run_settings(std::string_view in) {
  auto s = Settings::from_json(in);
  if (!s) return {};
  auto text = s->to_json();
  if (!text) return {};  // a path that is not text is refused, not written wrong
  auto back = Settings::from_json(*text);
  if (!back) return "written settings do not read back: " + back.error() + " in " + escaped(*text);
  if (!(*back == *s)) return "written settings read back different: " + escaped(*text);
  // Equality of the records does not show this: two writings could differ in order or number
  // format and still read alike. Comparing the text catches output that would change on each save.
  if (back->to_json() != text) return "writing settings twice gives other bytes";
  return {};
}

Fault run_scan_record(std::string_view in) {
  auto r = ocr::record_from_json(in);
  if (!r) return {};
  // Checked on the record before anything is written, because a page picture is named by the
  // input. A name with a folder in it could point outside the scan's own folder.
  for (const auto& p : r->pages)
    if (!is_plain_name(p.image)) return "a page picture outside the scan folder was accepted: " + escaped(p.image);
  const std::string text = ocr::scan_record_text(*r);
  auto back = ocr::record_from_json(text);
  if (!back) return "written record does not read back: " + back.error() + " in " + escaped(text);
  if (!(*back == *r)) return "written record reads back different: " + escaped(text);
  if (ocr::scan_record_text(*back) != text) return "writing the record twice gives other bytes";
  return {};
}

Fault run_book_file(std::string_view in) {
  // parse_book_file has no way to refuse: any input gives a BookFile. The checks therefore run for
  // broken text too, and the order must keep to its limit and to plain names even then.
  BookFile b = parse_book_file(in);
  if (b.order.size() > BOOK_ORDER_LIMIT) return "the chapter order holds more than its limit";
  for (const auto& name : b.order)
    if (!is_plain_name(name)) return "a chapter outside the book folder was accepted: " + escaped(name);
  const std::string text = book_file_text(b);
  BookFile back = parse_book_file(text);
  if (!(back == b)) return "written book file reads back different: " + escaped(text);
  if (book_file_text(back) != text) return "writing the book file twice gives other bytes";
  return {};
}

// ---------------------------------------------------------------------------------------------
// The tokenizer.json reader.

constexpr std::string_view TOKENIZER_DICT[] = {
    R"({"type":"Sequence","normalizers":[]})", R"({"type":"NFKC"})", R"({"type":"Lowercase"})",
    R"({"type":"Replace","pattern":{"String":" "},"content":"▁"})", R"({"type":"Replace","pattern":{"Regex":"(a|"},"content":"x"})",
    R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always"})", R"({"type":"WhitespaceSplit"})",
    R"({"type":"Split","pattern":{"String":"-"},"behavior":"Isolated"})",
    R"({"type":"Split","pattern":{"Regex":"(?=a)*"},"behavior":"Removed"})", R"({"type":"ByteLevel"})", "null",
    R"([["<unk>",0],["a",-1],["b",-1],["ab",-1.5]])", R"([["",0]])", R"([])", R"([["a","x"]])", "\"vocab\"",
    "\"model\"", "\"normalizer\"", "\"pre_tokenizer\"", "\"post_processor\"", "\"Unigram\"", "\"WordPiece\"", "\"BPE\"",
    "\"unk_id\"", "99", "-1", "{", "}", "[", "]", ",", ":"};

// Turns three bytes into four characters of six bits each, with "=" for what a short last group
// lacks. "hi" is 0x68 0x69, so v is 0x686900; its six-bit parts 26, 6 and 36 give "aGk", and the
// missing third byte gives "=".
std::string base64(std::string_view bytes) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char comes first: where char is signed, a byte such as 0xFF would
    // otherwise widen to a negative number and set bits outside its own place.
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? A[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? A[v & 63] : '=';
  }
  return out;
}

// A precompiled character map: a little-endian trie size, that many bytes of trie units (random,
// so offsets point anywhere) and the replacement texts.
std::string gen_charsmap(Rng& rng) {
  const std::uint32_t units = std::uint32_t(1 + below(rng, 64));
  std::uint32_t size = units * 4;
  // Only the size written in the header grows, by up to 7; the units that follow stay as many as
  // before. The reader has to notice that the header and the bytes do not match.
  if (chance(rng, 10)) size += std::uint32_t(below(rng, 8));  // a size that does not fit
  std::string blob;
  // Writes the lowest byte first, independent of the machine's own byte order. For 64 units the
  // size is 256, written as 00 01 00 00.
  for (int k = 0; k < 4; ++k) blob += char((size >> (8 * k)) & 0xFF);
  for (std::uint32_t u = 0; u < units; ++u) {
    std::uint32_t v = std::uint32_t(rng());
    if (chance(rng, 50)) v &= 0x3FF;  // small offsets and labels, more often inside the map
    for (int k = 0; k < 4; ++k) blob += char((v >> (8 * k)) & 0xFF);
  }
  blob += chance(rng, 50) ? std::string("a\0b\0\xE0\xA6\x95\0", 7) : random_bytes(rng, 16);
  return R"({"type":"Precompiled","precompiled_charsmap":")" + base64(blob) + "\"}";
}

std::string gen_tokenizer(Rng& rng) {
  // Takes a fragment from the positions lo to hi - 1 of TOKENIZER_DICT: 0 to 4 are normalizers, 5
  // to 10 pre-tokenizers with "null" among them, 11 to 14 vocabularies. Entries added or moved in
  // the dictionary shift these ranges, and the numbers in the calls below must follow.
  auto part = [&](std::size_t lo, std::size_t hi) {
    return std::string(TOKENIZER_DICT[lo + below(rng, hi - lo)]);
  };
  const std::string normalizer = chance(rng, 40) ? gen_charsmap(rng) : part(0, 5);
  std::string post = "null";
  // The template's token id is drawn from -2 to 4 and its sequence type from 0 to 2, so ids that
  // are negative or past a small vocabulary reach the reader.
  if (chance(rng, 30))
    post = R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":)" +
           std::to_string(below(rng, 3)) + R"(}}],"pair":[],"special_tokens":{"<s>":{"id":"<s>","ids":[)" +
           std::to_string(std::int64_t(rng() % 7) - 2) + R"(],"tokens":["<s>"]}}})";
  // The model's unk_id is 0 to 4, while the vocabularies used here have four entries at most and
  // one is empty. Often it therefore points at no entry, which the reader has to settle before a
  // text is encoded.
  std::string s = "{\"normalizer\":" + normalizer + ",\"pre_tokenizer\":" + part(5, 11) + ",\"post_processor\":" + post +
                  R"(,"added_tokens":[],"model":{"type":"Unigram","unk_id":)" + std::to_string(below(rng, 5)) +
                  ",\"vocab\":" + part(11, 15) + "}}";
  return s;
}

// Either outcome of reading is acceptable. If a tokenizer was built, it must then encode a few
// texts without an exception; the tokens themselves are not judged. Both forms of encode are run,
// as they may take different paths.
Fault run_tokenizer(std::string_view in) {
  auto t = ml::Tokenizer::from_json(in);
  if (!t) return {};
  for (std::string_view text : {std::string_view("a-b ab"), std::string_view(""), std::string_view("নদী \xFF ab"),
                                std::string_view("a\0b কখ")}) {
    (void)t->encode(text);
    (void)t->encode(text, false);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The keyword query (ours): bounded, distinct terms of term characters only.

Fault run_query(std::string_view in) {
  auto terms = index::query_terms(in);
  if (terms.size() > index::MAX_QUERY_TERMS) return "more terms than the bound";
  // Sorting a copy brings equal terms next to each other, where adjacent_find sees them. The terms
  // themselves keep their order, since fts_query is given them afterwards.
  std::vector<std::string> sorted = terms;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return "a term repeats";
  for (const auto& t : terms) {
    if (t.empty() || index::char_count(t) > index::MAX_TERM_CHARS) return "a term is empty or too long";
    for (std::size_t i = 0; i < t.size();)
      if (!index::is_term_char(index::next_char(t, i))) return "a term holds a character that is no term character";
  }
  // Two quotes in a row in the built query would be a phrase with nothing in it. The test is
  // skipped when there are no terms, as there is then no query to build.
  if (!terms.empty() && index::fts_query(terms).find("\"\"") != std::string::npos) return "an empty phrase";
  return {};
}

// A real search database of a few notes, made once and removed when the program ends.
struct FuzzIndex {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zarni-fuzz-index-" + std::to_string(::getpid()));
  std::unique_ptr<index::NoteIndex> ix;
  FuzzIndex() {
    // The folder has to exist before the index is opened in it.
    std::filesystem::create_directories(dir);
    auto opened = index::NoteIndex::open(dir / "index.db", dir / "vault");
    if (!opened) {
      std::fprintf(stderr, "fuzz index: %s\n", opened.error().fmt_in(true).c_str());
      std::abort();
    }
    ix = std::move(*opened);
    // The notes mix scripts and letter cases, and one holds a quote, a star and OR, which a
    // full-text query would read as syntax. With a few real matches in place, a search also has
    // snippets to build.
    const char* bodies[] = {"# Plan\n\nbee hive and a bear", "নদীর কূলে গান। আকাশ", "the cat and the dog", "x\"y* OR z",
                            "ΟΔΟΣ and straße", "২০২৪ সালে বই"};
    for (std::size_t k = 0; k < std::size(bodies); ++k)
      (void)ix->index_content("02-notes/n" + std::to_string(k) + ".md", {{"tag"}, bodies[k]});
  }
  ~FuzzIndex() {
    // The index is let go before its folder is removed, so the database is no longer open when its
    // files are deleted. Left to the member's own destruction, it would close only after this body
    // had run.
    ix.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Any text the user types searches: the database never sees it as syntax, so it never fails.
Fault run_search(std::string_view in) {
  // Built at the first search and kept for the later ones, which only read it. The other targets
  // pay nothing for it.
  static FuzzIndex f;
  auto hits = f.ix->search(in, nullptr, 20);
  if (!hits) return "search failed: " + hits.error().fmt_in(true);
  for (const auto& h : *hits)
    if (!valid_utf8(h.snippet) && valid_utf8(in)) return "a snippet is not valid UTF-8";
  auto passages = f.ix->passages(in, nullptr, 5);
  if (!passages) return "passages failed: " + passages.error().fmt_in(true);
  return {};
}

std::string gen_query(Rng& rng) {
  std::string s;
  // One word is chosen for the whole query and used in about seven places out of ten, among as
  // many as 599. That tests both the removal of repeated terms and the bound on their number.
  const std::string_view word = pick<std::string_view>(rng, TITLE_DICT);
  for (std::size_t k = 0, n = below(rng, 600); k < n; ++k) {
    s += chance(rng, 70) ? word : pick<std::string_view>(rng, JSON_DICT);
    // One separator in five is a no-break space, which a split on plain spaces would miss.
    s += chance(rng, 80) ? " " : "\u00A0";
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The readers of service streams: the event checker with its member lookup, and the Claude and
// OpenAI fast paths, each against the full JSON reader on the same line. Lines reach them as
// UTF-8 (the HTTP client refuses others); other bytes are only run, for memory faults.

namespace ej = ai::event_json;

// How many arrays and objects deep a value nests (a scalar: 0).
int nesting(const Json& j) {
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& e : j) deepest = std::max(deepest, nesting(e));
  return 1 + deepest;
}

std::string shown(const Json& j) { return escaped(compact(j), 200); }

// What unsigned_of must give for a value: a whole number from 0 written without fraction or
// exponent ("-0" included).
std::optional<std::size_t> whole_number(const Json& j, std::string_view raw) {
  if (j.type() == Json::value_t::number_unsigned) return j.get<std::uint64_t>();
  // The full reader does not store "-0" as an unsigned number, so the raw text has to decide. 7
  // gives 7, while 7.0, 7e0 and -7 give nothing.
  if (raw == "-0") return 0;
  return std::nullopt;
}

// The raw text of a value read from a well-formed line against the full reader's value.
Fault same_value(std::string_view raw, const Json& want, std::string_view where) {
  auto got = parse_bounded(raw);
  if (!got) return std::string(where) + ": the raw value is not JSON: " + escaped(raw, 200);
  if (*got != want) return std::string(where) + ": the raw value " + escaped(raw, 200) + " is not " + shown(want);
  if (want.is_string() && ej::string_of(raw) != want.get_ref<const std::string&>())
    return std::string(where) + ": string_of gives another text than the full reader";
  // Asked of every value, not just numbers: for text, objects and the rest, both sides must give
  // nothing.
  if (ej::unsigned_of(raw) != whole_number(want, raw)) return std::string(where) + ": unsigned_of disagrees";
  if (want.is_array()) {
    const std::string_view first = ej::first_element(raw);
    // An empty view stands for an array without elements, so emptiness has to agree before the
    // first element can be compared.
    if (want.empty() != first.empty()) return std::string(where) + ": first_element disagrees on emptiness";
    if (!want.empty()) {
      auto f = parse_bounded(first);
      if (!f || *f != want[0]) return std::string(where) + ": first_element is another value";
    }
  }
  return {};
}

// One name spells the y of "type" as an escape. gen_value puts it between quotes unchanged, so the
// line has a member that equals "type" once decoded though its bytes differ, and the lookup must
// find it as the full reader does.
constexpr std::string_view EVENT_KEYS[] = {"type", "index", "delta", "text", "error", "citation", "document_index",
                                           "cited_text", "stop_reason", "message", "t\\u0079pe", "other"};

Fault run_event_json(std::string_view in) {
  // Checks the fast checker against the full reader in both directions, then the member lookup on
  // lines the checker took. The lookup relies on a well-formed line, so it is not run on others.
  const bool checked = ej::well_formed(in);
  if (!valid_utf8(in)) {
    // No right answer is known for such bytes, so the lookup is merely run and its result dropped.
    if (checked) (void)ej::members<4>(ej::value_of(in), {"type", "index", "delta", "error"});
    return {};
  }
  auto full = parse_bounded(in);
  if (in.starts_with("\xEF\xBB\xBF")) {  // the full reader skips a byte order mark
    if (checked) return "the event checker took a byte order mark";
    return {};
  }
  if (!checked) {
    // A refusal is right if the full reader refuses too, or if the value nests deeper than the
    // checker's own bound. Anything else would lose a good event.
    if (full && nesting(*full) <= ej::MAX_DEPTH)
      return "the event checker refuses what the full reader takes: " + shown(*full);
    return {};
  }
  if (!full) return "the event checker takes what the full reader refuses: " + full.error();
  if (nesting(*full) > ej::MAX_DEPTH) return "the event checker took a line nested past its bound";
  const std::string_view raw = ej::value_of(in);
  if (auto f = same_value(raw, *full, "the line")) return f;
  if (!full->is_object()) {
    // Looking up a member in an array, number or string must find nothing, even if the text "type"
    // occurs somewhere inside it.
    if (!ej::member(raw, "type").empty()) return "member found in a value that is no object";
    return {};
  }
  // A Json object holds one value for each key. If the line repeats a key, member has to settle on
  // the same occurrence as the full reader, or the comparison fails.
  for (const auto& [key, value] : full->items())
    if (auto f = same_value(ej::member(raw, key), value, "member " + escaped(key, 40))) return f;
  for (std::string_view key : EVENT_KEYS)
    if (!full->contains(key) && !ej::member(raw, key).empty()) return "member found that is not there: " + std::string(key);
  // members collects four names in one call. Its answers must match four separate lookups in the
  // order the names were given, absent ones included.
  const auto four = ej::members<4>(raw, {"type", "index", "delta", "error"});
  for (std::size_t k = 0; k < 4; ++k)
    if (four[k] != ej::member(raw, std::array<std::string_view, 4>{"type", "index", "delta", "error"}[k]))
      return "members and member disagree";
  return {};
}

std::string gen_event_json(Rng& rng) {
  if (chance(rng, 10)) {  // about the checker's bound
    // The depth runs from two below MAX_DEPTH to two above it, so both the last line to accept and
    // the first to refuse are met often.
    const std::size_t depth = ej::MAX_DEPTH - 2 + below(rng, 5);
    std::string s, closers;
    for (std::size_t k = 0; k < depth; ++k) {
      const bool array = chance(rng, 50);
      s += array ? "[" : "{\"delta\":";
      closers += array ? ']' : '}';
    }
    s += "1";
    // The closers were gathered in the order of opening and must be added in reverse. For
    // [{"delta": they are "]}", which gives [{"delta":1}].
    s.append(closers.rbegin(), closers.rend());
    return s;
  }
  std::string s;
  gen_value(rng, s, EVENT_KEYS, 1 + int(below(rng, 4)));
  if (chance(rng, 5)) s += pick<std::string_view>(rng, JSON_DICT);
  return s;
}

constexpr std::string_view CLAUDE_TEXT_LINE_HEAD = R"({"type":"content_block_delta","index":)";

constexpr std::string_view CLAUDE_DICT[] = {
    R"({"type":"content_block_delta","index":)", R"(,"delta":{"type":"text_delta","text":")", R"("}})",
    R"(,"delta":{"type":"citations_delta","citation":)", R"({"document_index":1,"cited_text":"a"})", "}}", "}",
    "0", "7", "01", "123456789", "1234567890", "\"", "\\", "\\\"", "\\u00e9", "{", "[", "]", ",", ":", " ", "\t",
    "null", "\"type\"", "\"index\"", "\"delta\"", "নদী", "\xE2\x80\xAE"};

// A fast path may turn down any line, which then goes to the full reader; what it does take, it
// must read exactly as the full reader would. The comparison therefore starts only when one of the
// two has taken the line.
Fault run_claude_stream(std::string_view in) {
  std::size_t text_index = 0, citation_index = 0;
  std::string_view text, delta;
  const bool as_text = ai::read_text_delta_line(in, text_index, text);
  const bool as_citation = ai::read_citation_delta_line(in, citation_index, delta);
  // This test comes before the one for UTF-8, because the two shapes exclude each other whatever
  // the bytes are.
  if (as_text && as_citation) return "a line read both as text and as a citation";
  if (!valid_utf8(in) || (!as_text && !as_citation)) return {};
  auto full = parse_bounded(in);
  if (!full) return "a fast path took a line the full reader refuses: " + full.error();
  if (!full->is_object() || full->value("type", Json()) != "content_block_delta")
    return "a fast path took a line that is no content block delta: " + shown(*full);
  const Json index = full->value("index", Json());
  const Json want_delta = full->value("delta", Json());
  if (as_text) {
    if (index != Json(text_index)) return "the text path read another index than " + shown(index);
    // The whole delta is compared, so an extra member fails as well as a wrong text. The text is a
    // view and must equal the decoded string: a line with an escape in it has to be left to the
    // full reader unless the view already holds what the escape stands for.
    if (want_delta != Json{{"type", "text_delta"}, {"text", std::string(text)}})
      return "the text path read another delta than " + shown(want_delta);
    return {};
  }
  if (index != Json(citation_index)) return "the citation path read another index than " + shown(index);
  if (want_delta.value("type", Json()) != "citations_delta") return "the citation path took another delta type";
  // The citation's delta is handed on as raw text, so it gets the same checks as a slice found by
  // member.
  return same_value(delta, want_delta, "the citation delta");
}

std::string gen_claude_line(Rng& rng) {
  std::string s(CLAUDE_TEXT_LINE_HEAD);
  s += std::to_string(below(rng, 20));
  if (chance(rng, 60)) {
    // The title fragments go in without escaping. Those that hold a quote, a backslash or a
    // control character make lines the fast path must turn down or stop in at the right place.
    s += R"(,"delta":{"type":"text_delta","text":")" + from_dictionary(rng, TITLE_DICT, below(rng, 6)) + R"("}})";
  } else {
    s += R"(,"delta":{"type":"citations_delta","citation":)";
    gen_value(rng, s, EVENT_KEYS, 1 + int(below(rng, 3)));
    s += "}}";
  }
  return s;
}

constexpr std::string_view OPENAI_CHOICE = R"("choices":[{"index":0,"delta":{"content":")";

constexpr std::string_view OPENAI_DICT[] = {
    R"("choices":[{"index":0,"delta":{"content":")", R"("},"finish_reason":null}]})",
    R"("},"logprobs":null,"finish_reason":null}]})", R"("id":"chatcmpl-1",)", R"("object":"chat.completion.chunk",)",
    R"("created":1,)", R"("error":{"message":"m"},)", "\"choices\"", "\"error\"", "{", "}", "[", "]", ",", ":", "\"",
    "\\", "\\n", " ", "null", "1", "\"a\"", "নদী", "\"refusal\"", "\"finish_reason\":\"stop\""};

Fault run_openai_stream(std::string_view in) {
  // The line is read where it stands, as the client reads it: the bytes after it are not the
  // reader's to look at (AddressSanitizer sees the input's own end).
  std::string_view content;
  // Turning a chunk down is no fault, as in run_claude_stream. The checks below are about what a
  // chunk may hold besides its content: if the fast path takes it, those other members would go
  // unseen.
  if (!ai::read_content_chunk(in, content)) return {};
  if (!valid_utf8(in)) return {};
  auto full = parse_bounded(in);
  if (!full) return "the fast path took a chunk the full reader refuses: " + full.error();
  if (!full->is_object()) return "the fast path took a chunk that is no object";
  // An error member may stand before or after the choices, so finding the content is not reason
  // enough to take the line.
  if (full->contains("error")) return "the fast path took a chunk with an error member";
  const Json choices = full->value("choices", Json());
  if (!choices.is_array() || choices.empty()) return "the fast path took a chunk without choices";
  const Json& choice = choices[0];
  const Json delta = choice.value("delta", Json());
  if (delta.value("content", Json()) != std::string(content))
    return "the fast path read another content than " + shown(delta);
  if (delta.contains("refusal")) return "the fast path passed over a refusal";
  // A finish reason of null, or none at all, is fine for a chunk in mid-stream. A string tells why
  // the answer ended and must reach the full reader.
  if (choice.value("finish_reason", Json()).is_string()) return "the fast path passed over a finish reason";
  return {};
}

std::string gen_openai_line(Rng& rng) {
  std::string s = "{";
  // Up to three fragments go before the choices. Some are whole members, such as an id or an
  // error; others are loose brackets and quotes that spoil the line.
  for (std::size_t k = 0, n = below(rng, 4); k < n; ++k) s += pick<std::string_view>(rng, OPENAI_DICT);
  s += OPENAI_CHOICE;
  s += from_dictionary(rng, TITLE_DICT, below(rng, 12));
  s += chance(rng, 50) ? R"("},"finish_reason":null}]})" : R"("},"logprobs":null,"finish_reason":null}]})";
  return s;
}

// Turns an escaping exception into a fault like any other, so the caller sees one kind of failure
// and can name the input. The second handler is for thrown values that do not derive from
// std::exception.
std::optional<std::string> guarded(const std::function<Fault()>& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::string("exception escaped: ") + e.what();
  } catch (...) {
    return std::string("unknown exception escaped");
  }
}

// Makes a function of the input alone out of a run_ function. The inner lambda refers to in, which
// is sound because guarded calls it before the outer one returns.
#define ZQ_FUZZ_TARGET(fn) [](std::string_view in) { return guarded([&] { return fn(in); }); }

// Each row gives a name, the guarded check, the input maker, the dictionary and the largest input
// in bytes. A maker and a dictionary need not belong together: query and search share gen_query,
// but their mutations draw on different dictionaries.
const Target TARGETS[] = {
    {"path", ZQ_FUZZ_TARGET(run_path), gen_path, PATH_DICT, 4096},
    {"title", ZQ_FUZZ_TARGET(run_title), gen_title, TITLE_DICT, 4096},
    {"front_matter", ZQ_FUZZ_TARGET(run_front_matter), gen_front_matter, YAML_DICT, 16 * 1024},
    {"chunker", ZQ_FUZZ_TARGET(run_chunker), gen_markdown, MD_DICT, 64 * 1024},
    {"html", ZQ_FUZZ_TARGET(run_html), gen_html, HTML_DICT, 64 * 1024},
    {"json", ZQ_FUZZ_TARGET(run_json), gen_json, JSON_DICT, 64 * 1024},
    {"settings", ZQ_FUZZ_TARGET(run_settings), gen_settings, JSON_DICT, 16 * 1024},
    {"scan_record", ZQ_FUZZ_TARGET(run_scan_record), gen_scan, JSON_DICT, 16 * 1024},
    {"book_file", ZQ_FUZZ_TARGET(run_book_file), gen_book, JSON_DICT, 16 * 1024},
    {"tokenizer", ZQ_FUZZ_TARGET(run_tokenizer), gen_tokenizer, TOKENIZER_DICT, 16 * 1024},
    {"query", ZQ_FUZZ_TARGET(run_query), gen_query, TITLE_DICT, 64 * 1024},
    {"search", ZQ_FUZZ_TARGET(run_search), gen_query, JSON_DICT, 64 * 1024},
    {"event_json", ZQ_FUZZ_TARGET(run_event_json), gen_event_json, JSON_DICT, 16 * 1024},
    {"claude_stream", ZQ_FUZZ_TARGET(run_claude_stream), gen_claude_line, CLAUDE_DICT, 16 * 1024},
    {"openai_stream", ZQ_FUZZ_TARGET(run_openai_stream), gen_openai_line, OPENAI_DICT, 16 * 1024},
};

}  // namespace

std::span<const Target> targets() { return TARGETS; }

// The name must match exactly. An unknown one gives nullptr, which the caller has to test for; a
// pointer that is found stays valid, as the table lives as long as the program.
const Target* find_target(std::string_view name) {
  for (const auto& t : TARGETS)
    if (t.name == name) return &t;
  return nullptr;
}

// Applies 1 to 4 random edits to its own copy of s, each working on the result of the one before,
// and returns the copy cut to the target's size. other is a second input to splice from and may be
// empty.
std::string mutate(std::string s, const Target& target, std::string_view other, Rng& rng) {
  static constexpr std::string_view INTERESTING[] = {
      std::string_view("\0", 1), "\xFF", "\xC0\x80", "\xE2\x80\xAE", "\r", "\n", "\r\n", "\"", "\\", "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xE0\xA6", "\u200D", " ", "\t"};
  for (std::size_t k = 0, n = 1 + below(rng, 4); k < n; ++k) {
    // The position may equal the size, which means the end: insert, erase, substr and resize all
    // accept it, so an empty string needs no special case here.
    const std::size_t at = below(rng, s.size() + 1);
    switch (below(rng, 8)) {
      case 0:
        // Flips a single bit. This is the one edit that indexes a byte, so it needs a string that
        // is not empty.
        if (!s.empty()) s[below(rng, s.size())] ^= char(1u << below(rng, 8));
        break;
      case 1: s.insert(at, pick(rng, target.dictionary)); break;
      case 2: s.insert(at, pick<std::string_view>(rng, INTERESTING)); break;
      case 3: s.erase(at, below(rng, 16)); break;
      case 4: {  // repeat a stretch
        // The length is at most 63 and stops at the end of the string. The copy is taken before
        // the inserts begin, since these move the text it came from.
        const std::size_t len = std::min<std::size_t>(below(rng, 64), s.size() - at);
        const std::string piece = s.substr(at, len);
        // Inserting the piece at its own place again and again gives the same text as adding it
        // behind. At most 63 bytes times 64 are added, 4032 in all.
        for (std::size_t r = 0, times = 1 + below(rng, 64); r < times; ++r) s.insert(at, piece);
        break;
      }
      case 5:
        if (!other.empty()) {
          const std::size_t from = below(rng, other.size());
          // from is a valid position and the length runs from 0 to what is left after it, so the
          // splice can take the whole tail of other but not more.
          s.insert(at, other.substr(from, below(rng, other.size() - from + 1)));
        }
        break;
      // The position is never past the end, so this cuts the string and does not lengthen it.
      case 6: s.resize(at); break;
      default: s.insert(at, random_bytes(rng, 8));
    }
  }
  // The cut is made once, after the last edit, and by bytes: it may fall inside a character, which
  // is one more kind of broken input.
  if (s.size() > target.max_size) s.resize(target.max_size);
  return s;
}

// Writes the bytes as a C string literal, so that a failing input can be pasted into a test.
// Printable ASCII stays readable, and quotes and backslashes are escaped; the bytes FF 41 become
// "\xFF""A".
std::string escaped(std::string_view in, std::size_t limit) {
  std::string out = "\"";
  // limit counts bytes of the input, not of the output, which can be several times longer because
  // one byte may become four characters.
  for (std::size_t k = 0; k < in.size() && k < limit; ++k) {
    const unsigned char c = static_cast<unsigned char>(in[k]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      // A hex escape swallows following hex digits in C: close and reopen the literal.
      if (k + 1 < in.size() && std::isxdigit(static_cast<unsigned char>(in[k + 1]))) out += "\"\"";
    }
  }
  out += "\"";
  // The note stands outside the closing quote, so it cannot be taken for part of the text, and it
  // gives the full size of the input.
  if (in.size() > limit) out += " … (" + std::to_string(in.size()) + " bytes)";
  return out;
}

}  // namespace zq::fuzz
