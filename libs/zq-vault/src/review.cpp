// The vault readings and writes of the weekly review, the wiki pages and the filing suggestions.
// Note times are compared as instants whatever offset their texts carry; lower-casing is
// Unicode's simple mapping (ICU), so "Ä" and "ä" name the same note.
#include "zq/vault/review.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <system_error>

#include "vault_internal.h"
#include "zq/base/text.h"

namespace zq {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

void to_json(Json& j, const NoteLink& n) { j = Json{{"path", n.path}, {"title", n.title}}; }

namespace {

// Leading Unicode white space removed.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Decoding moves a copy of the index, so the first character that is not white space stays in
    // the result.
    std::size_t next = i;
    if (!is_white_space(next_cp(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

// The text a YAML value holds, looking through a tag; none for a value that is not a scalar.
std::optional<std::string> yaml_text(const YamlValue& v) {
  std::string_view t = v.text;
  if (t.starts_with("!")) {
    // A tag ends at "> " in the form "!<...>" and at the first space otherwise: `!t "ai"` leaves
    // `"ai"`, which is then unquoted. A tag with nothing after it has no value.
    std::size_t space = t.starts_with("!<") ? t.find("> ") : t.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    t = t.substr(space + (t.starts_with("!<") ? 2 : 1));
  }
  if (t.empty() || t.front() == '[' || t.front() == '{') return std::nullopt;
  if (t.front() != '"') return std::string(t);
  if (t.size() < 2 || t.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    // The bound keeps the closing quote from being taken as an escaped character: in `"a\"` the
    // backslash is the last character inside the quotes and is copied as it is.
    if (t[i] == '\\' && i + 2 < t.size()) {
      ++i;
      switch (t[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        default: out += t[i];
      }
    } else {
      out += t[i];
    }
  }
  return out;
}

// The comparison is exact and case-sensitive. A missing key and a value that is not a scalar both
// give false.
bool extra_is(const Meta& meta, std::string_view key, std::string_view value) {
  auto it = meta.extra.find(std::string(key));
  if (it == meta.extra.end()) return false;
  auto text = yaml_text(it->second);
  return text && *text == value;
}

// Reads exactly `n` digits. `ok` is only ever set to false, so several calls can share one flag
// that is tested once after them.
int digits(std::string_view s, std::size_t at, std::size_t n, bool& ok) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// An RFC 3339 date and time with offset ("2026-03-07T10:00:00+06:00", fractions allowed).
std::optional<Clock::time_point> parse_rfc3339(std::string_view s) {
  bool ok = true;
  // The shortest accepted text, "2026-03-07T10:00:00Z", has 20 characters. Testing the length
  // first makes the fixed indexes that follow valid.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  int y = digits(s, 0, 4, ok), mo = digits(s, 5, 2, ok), d = digits(s, 8, 2, ok);
  int h = digits(s, 11, 2, ok), mi = digits(s, 14, 2, ok), se = digits(s, 17, 2, ok);
  if (!ok) return std::nullopt;
  std::size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first digit counts 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000 = 250,000,000
    // ns. After nine digits `scale` is 0, and further digits are accepted but add nothing.
    long long scale = 100000000, ns = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
    frac = std::chrono::nanoseconds(ns);
  }
  if (i >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i] == '-' ? -1 : 1;
    // The offset must be the last six characters, as in "+06:00". This also guards the access to
    // `s[i + 3]`.
    if (i + 6 != s.size() || s[i + 3] != ':') return std::nullopt;
    int oh = digits(s, i + 1, 2, ok), om = digits(s, i + 4, 2, ok);
    if (!ok || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // `ok()` refuses dates such as 30 February. Second 60 is let through for leap seconds and, by
  // the addition below, becomes the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // The offset is subtracted to reach UTC: "10:00:00+06:00" has 360 offset minutes and becomes
  // 04:00:00.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) +
           frac - std::chrono::minutes(offset_minutes);
  return std::chrono::time_point_cast<Clock::duration>(t);
}

// `created` is used only when `updated` is absent. A stamp that does not parse leads to the file's
// modification time, not to the other stamp; if that cannot be read either, the note has no time.
std::optional<Clock::time_point> note_time(const Vault& vault, const NoteLink& link, const Meta& meta) {
  const std::optional<std::string>& stamp = meta.updated ? meta.updated : meta.created;
  if (stamp)
    if (auto t = parse_rfc3339(*stamp)) return t;
  std::error_code ec;
  auto changed = fs::last_write_time(vault.root() / fs::path(link.path), ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch than the system clock, so the value is converted
  // and not merely cast.
  return std::chrono::time_point_cast<Clock::duration>(std::chrono::clock_cast<Clock>(changed));
}

// Lists the notes of subfolders before those of the folder itself. The title is the tree's node
// name, which is the file stem, so links are later matched against file names and not front-matter
// titles.
void walk(const std::vector<TreeNode>& nodes, std::vector<NoteLink>& out) {
  for (const auto& n : nodes)
    if (n.kind == NodeKind::Folder) walk(n.children, out);
  for (const auto& n : nodes)
    if (n.kind == NodeKind::Note) out.push_back({n.path, n.name});
}

bool only_space(std::string_view s) { return trim_ws(s).empty(); }

// The file stem of a vault-relative path ("01-daily/A b.md" -> "A b").
std::optional<std::string> path_stem(std::string_view path) {
  std::string stem = fs::path(std::string(path)).stem().string();
  if (stem.empty()) return std::nullopt;
  return stem;
}

// Only the end is trimmed, unlike with `trim_ws`: an indented first line of a note body must keep
// its indent.
std::string trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Walk back one character at a time over white space.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white_space(next_cp(s, i))) break;
    end = start;
  }
  return std::string(s.substr(0, end));
}

}  // namespace

// Maps code point by code point without regard to the locale. `orphan_notes` and `has_link` apply
// it to both sides of a comparison.
std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_cp(text, i);
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

// Returns the trimmed link targets in order of first appearance, without exact repeats and without
// those in code: "[[A]] `[[B]]` [[ C ]] [[A]]" gives "A" and "C". Targets that differ only in case
// are both kept, so callers fold case themselves.
std::vector<std::string> scan_links(std::string_view body) {
  std::vector<std::string> found;
  std::optional<std::string> fence;
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t nl = body.find('\n', at);
    std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // One past the size marks the end. The loop condition allows `at == body.size()`, so the last
    // line is handled whether or not a line break ends it.
    at = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view stripped = trim_start(line);
    if (fence) {
      // Only the marker that opened the block closes it, so "~~~" inside a "```" block is plain
      // content. A block that is never closed hides everything down to the end of the body.
      if (stripped.size() >= 3 && stripped.starts_with(*fence)) fence.reset();
      continue;
    }
    if (stripped.size() >= 3 && stripped.starts_with("```")) {
      fence = "```";
      continue;
    }
    if (stripped.size() >= 3 && stripped.starts_with("~~~")) {
      fence = "~~~";
      continue;
    }
    // Segments between backticks; the even ones lie outside inline code. A backtick that is not
    // closed hides the rest of the line, so a last odd segment is never searched.
    std::size_t seg_start = 0;
    std::size_t index = 0;
    while (true) {
      // For "a `b` [[C]]" the segments are "a ", "b" and " [[C]]" with indexes 0, 1 and 2, so the
      // link is found in the third.
      std::size_t tick = line.find('`', seg_start);
      std::string_view seg = line.substr(seg_start, tick == std::string_view::npos ? std::string_view::npos : tick - seg_start);
      if (index % 2 == 0) {
        std::size_t p = 0;
        while (true) {
          std::size_t open = seg.find("[[", p);
          if (open == std::string_view::npos) break;
          std::size_t close = seg.find("]]", open + 2);
          if (close == std::string_view::npos) break;
          std::string_view target = trim_ws(seg.substr(open + 2, close - open - 2));
          // In "[[a [[b]]" the target would be "a [[b". It is dropped whole, and the search goes
          // on after its "]]", so "b" is not found either.
          if (!target.empty() && target.find('[') == std::string_view::npos &&
              std::find(found.begin(), found.end(), target) == found.end())
            found.emplace_back(target);
          p = close + 2;
        }
      }
      if (tick == std::string_view::npos) break;
      seg_start = tick + 1;
      ++index;
    }
  }
  return found;
}

// Looks for the mark that `ai_note_meta` sets. `week_notes` uses it to leave such notes out.
bool written_by_ai(const Meta& meta) { return extra_is(meta, "origin", "ai"); }

// Both stamps come from one reading of the clock, so a new note has equal `created` and `updated`.
// The title comes from the path, so the final file name must be chosen before this is called.
Meta ai_note_meta(std::string_view path, std::string_view kind) {
  Meta m;
  m.title = path_stem(path);
  std::string now = now_stamp();
  m.created = now;
  m.updated = now;
  m.extra["origin"] = YamlValue{"ai"};
  m.extra["kind"] = YamlValue{std::string(kind)};
  return m;
}

// A note that cannot be read counts as not written by AI.
bool is_ai_note(const Vault& vault, std::string_view path) {
  auto split = vault.read_note_file(path);
  return split && written_by_ai(split->meta);
}

std::string today_text() { return local_time_text("%Y-%m-%d"); }

// Lists the tree without opening a note, so an unreadable note is still in the result. Callers
// that read the notes must handle that failure themselves.
Result<std::vector<NoteLink>> all_notes(const Vault& vault) {
  ZQ_TRY(auto tree, vault.tree());
  std::vector<NoteLink> out;
  walk(tree, out);
  return out;
}

// The span is counted back from now in blocks of 86,400 seconds, not in calendar days: 7 days are
// 604,800 seconds. The result runs from the newest note to the oldest.
Result<std::vector<Note>> week_notes(const Vault& vault, int days) {
  auto now = Clock::now();
  auto since = now - std::chrono::seconds(static_cast<long long>(days) * 86400);
  ZQ_TRY(auto notes, all_notes(vault));
  struct Kept {
    // Holds the parsed instant so that sorting does not compare stamp texts: "10:00+06:00" is
    // 04:00 UTC and thus older than "05:00Z", although its text sorts after it.
    Clock::time_point time;
    Note note;
  };
  std::vector<Kept> kept;
  for (const auto& link : notes) {
    auto split = vault.read_note_file(link.path);
    // An unreadable note is passed over, so one bad file does not fail the whole reading.
    if (!split || written_by_ai(split->meta) || only_space(split->body)) continue;
    auto time = note_time(vault, link, split->meta);
    if (!time || *time < since) continue;
    kept.push_back({*time, Note::from_parts(link.path, split->meta, std::move(split->body))});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    // Notes of the same instant are ordered by path, which keeps the result the same from call to
    // call.
    if (a.time != b.time) return a.time > b.time;
    return a.note.path < b.note.path;
  });
  std::vector<Note> out;
  for (auto& k : kept) out.push_back(std::move(k.note));
  return out;
}

// The first pass gathers who links to which title, and the second keeps the notes that no other
// note links to. Both are needed because a link may stand in a note listed after its target.
Result<std::vector<NoteLink>> orphan_notes(const Vault& vault) {
  ZQ_TRY(auto notes, all_notes(vault));
  std::map<std::string, std::set<std::string>> linked;  // lower-cased target -> paths linking to it
  for (const auto& link : notes) {
    auto split = vault.read_note_file(link.path);
    // Links in a review do not count, so a note mentioned only there is still an orphan.
    if (!split || extra_is(split->meta, "kind", "review")) continue;
    for (const auto& target : scan_links(split->body)) linked[lower_text(target)].insert(link.path);
  }
  std::vector<NoteLink> out;
  for (const auto& link : notes) {
    std::string_view first = std::string_view(link.path).substr(0, link.path.find('/'));
    // Notes in these three top folders, at any depth, are never reported as orphans. Their own
    // links were still counted in the first pass.
    if (link.path.find('/') != std::string::npos && (first == "00-inbox" || first == "01-daily" || first == "05-wiki"))
      continue;
    // Links carry a title and no folder, so one link counts for each note of that name, wherever
    // it lies.
    auto it = linked.find(lower_text(link.title));
    bool from_other = false;
    if (it != linked.end())
      for (const auto& p : it->second)
        if (p != link.path) from_other = true;
    if (!from_other) out.push_back(link);
  }
  return out;
}

// Ignores case and links inside code, as `scan_links` does. An unreadable note gives false.
bool has_link(const Vault& vault, std::string_view from, std::string_view title) {
  auto split = vault.read_note_file(from);
  if (!split) return false;
  std::string want = lower_text(title);
  for (const auto& target : scan_links(split->body))
    if (lower_text(target) == want) return true;
  return false;
}

// Does not replace an earlier review: the same title again gives a file with " 2" added. The kind
// "review" set here is what `orphan_notes` tests for.
Result<Note> keep_review(const Vault& vault, std::string_view title, std::string_view body) {
  auto guard = vault.hold();
  ZQ_TRY_VOID(vault_detail::make_folders(vault.root(), "01-daily", "01-daily"));
  ZQ_TRY(std::string stem, note_file_stem(title));
  ZQ_TRY(std::string path, vault.unique_note_path("01-daily", stem));
  Meta meta = ai_note_meta(path, "review");
  ZQ_TRY_VOID(vault.write_note_file(path, meta, body));
  ZQ_TRY_VOID(vault.commit("Review " + path));
  return Note::from_parts(path, meta, std::string(body));
}

// Adds the link at the end of the note, on a line that starts with the heading. When the link is
// already there or `to` cannot stand in one, the note comes back unchanged and without an error,
// so success does not mean that something was written.
Result<Note> add_link(const Vault& vault, std::string_view from_in, std::string_view to, std::string_view heading) {
  auto guard = vault.hold();
  ZQ_TRY(SplitNote split, vault.read_note_file(from_in));
  std::string from = normalise_rel(from_in).value_or(std::string(from_in));
  // A link stays on one line and names a title a note can have; "[" or "]" would close it early.
  bool breaks_link = false;
  for (std::size_t i = 0; i < to.size();) {
    char32_t c = next_cp(to, i);
    if (c == '[' || c == ']' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) breaks_link = true;
  }
  if (breaks_link || has_link(vault, from, to)) return Note::from_parts(from, split.meta, std::move(split.body));
  // Called while the file still has its old text, so edits saved without a commit are not first
  // recorded under the "Link" message.
  ZQ_TRY_VOID(vault.commit("Edit " + from));
  std::string text = trim_end(split.body);
  std::string prefix = std::string(heading) + ": ";
  std::size_t last_nl = text.rfind('\n');
  std::string_view last_line = last_nl == std::string::npos ? std::string_view(text) : std::string_view(text).substr(last_nl + 1);
  std::string body;
  std::string link = "[[" + std::string(to) + "]]\n";
  // With the heading "Related", a note ending in "Related: [[A]]" becomes "Related: [[A]], [[B]]".
  // Only the last line is looked at; if text follows an earlier "Related:" line, a new one is
  // started after a blank line.
  if (!text.empty() && last_line.starts_with(prefix))
    body = text + ", " + link;
  else if (text.empty())
    body = prefix + link;
  else
    body = text + "\n\n" + prefix + link;
  split.meta.updated = now_stamp();
  ZQ_TRY_VOID(vault.write_note_file(from, split.meta, body));
  ZQ_TRY_VOID(vault.commit("Link " + from + " -> " + std::string(to)));
  return Note::from_parts(from, split.meta, std::move(body));
}

// Uses the same stem rule and folder as `save_wiki`, so a title leads to the page saved under it.
// A missing page and an unreadable one both give none; code that must tell them apart has to read
// the file itself.
std::optional<Note> wiki_page(const Vault& vault, std::string_view title) {
  auto stem = note_file_stem(title);
  if (!stem) return std::nullopt;
  std::string path = "05-wiki/" + *stem + ".md";
  auto split = vault.read_note_file(path);
  if (!split) return std::nullopt;
  return Note::from_parts(path, split->meta, std::move(split->body));
}

// A title has one fixed page, so saving again replaces its whole text instead of making a numbered
// second file as `keep_review` does. The stored text ends in exactly one line break.
Result<Note> save_wiki(const Vault& vault, std::string_view title, std::string_view body) {
  auto guard = vault.hold();
  ZQ_TRY_VOID(vault_detail::make_folders(vault.root(), "05-wiki", "05-wiki"));
  ZQ_TRY(std::string stem, note_file_stem(title));
  std::string path = "05-wiki/" + stem + ".md";
  std::string text = trim_end(body) + "\n";
  Meta meta;
  auto existing = vault.read_note_file(path);
  if (existing) {
    // The text about to be replaced is committed first. If that fails, the page is left as it was.
    ZQ_TRY_VOID(vault.commit("Edit " + path));
    // The old front matter stays apart from the stamp, so a page without the AI mark does not gain
    // one by being saved here.
    meta = std::move(existing->meta);
    meta.updated = now_stamp();
  } else if (existing.error().code() == "err.note.not_found") {
    meta = ai_note_meta(path, "wiki");
  } else {
    // A page that is there but cannot be read is never written over: its front matter and any
    // text not yet in the history would be lost.
    return std::unexpected(existing.error());
  }
  ZQ_TRY_VOID(vault.write_note_file(path, meta, text));
  ZQ_TRY_VOID(vault.commit("Wiki " + path));
  return Note::from_parts(path, meta, std::move(text));
}

// Lists each folder before the folders below it. A folder that is not in the table gets an empty
// description.
std::vector<FolderHint> folder_hints(const std::vector<TreeNode>& nodes) {
  static const std::pair<std::string_view, std::string_view> FIXED[] = {
      {"01-daily", "daily journal entries and things tied to one day"},
      {"02-notes", "the user's own notes, ideas and things to remember; the default when nothing else fits"},
      {"03-projects", "work towards a goal with an end: plans, tasks, meeting notes"},
      {"04-sources", "material written by others: clipped web pages, book and article notes, quotations"},
      {"05-wiki", "reference pages that explain one topic and are kept up to date"},
  };
  std::vector<FolderHint> out;
  for (const auto& n : nodes) {
    // Skipping happens before the recursion, so the folders below "00-inbox" are left out as well.
    if (n.kind != NodeKind::Folder || n.path == "00-inbox") continue;
    FolderHint hint{n.path, ""};
    for (const auto& [p, d] : FIXED)
      if (n.path == p) hint.description = d;
    out.push_back(std::move(hint));
    auto below = folder_hints(n.children);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

}  // namespace zq
