// Bindings of the weekly review and wiki commands. A request that can be stopped registers its id
// before the back end is called and forgets it when the call returns, whatever the outcome; its
// activity is counted for the same span. A cancelled request answers null and leaves nothing.
#include "commands/review.h"

#include "commands.h"
#include "commands/ai.h"
#include "commands/ask.h"
#include "commands/notes.h"
#include "commands/search.h"
#include "zq/ai/ask.h"
#include "zq/ai/text.h"
#include "zq/base/text.h"
#include "zq/i18n.h"
#include "zq/vault/review.h"

namespace zarni {

namespace ai = zq::ai;

namespace {

// A title holding "[" or "]" would break the double-bracket link syntax, so it is written as plain
// text: "Plan [v2]" stays as it is, while "Plan" becomes "[[Plan]]".
std::string note_link(const ai::NoteRef& n) {
  if (n.title.find_first_of("[]") != std::string::npos) return n.title;
  return "[[" + n.title + "]]";
}

// Resolves an index carried by a review. An absent index or one past the end gives null, so
// callers must test the result. The pointer aims into the caller's vector and lasts only while
// that vector is unchanged.
const ai::NoteRef* entry(const std::vector<ai::NoteRef>& notes, const std::optional<std::uint64_t>& at) {
  if (!at || *at >= notes.size()) return nullptr;
  return &notes[*at];
}

// Cuts trailing white space one code point at a time, not byte by byte, so a multi-byte character
// is tested and removed whole.
std::string trim_end(std::string text) {
  while (!text.empty()) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. For a text ending in "é" (C3 A9) the
    // loop steps back from A9 to C3 before decoding.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!zq::is_white_space(zq::next_cp(text, i))) break;
    text.resize(start);
  }
  return text;
}

zq::Json links_json(const std::vector<zq::NoteLink>& links) {
  zq::Json out = zq::Json::array();
  for (const auto& l : links) out.push_back(zq::Json(l));
  return out;
}

}  // namespace

// Everything that can fail early (vault, provider, an empty week) comes before the request is
// registered, so those returns leave no id behind. Between registering and forgetting there must
// be no return.
zq::Result<zq::Json> weekly_review(App& app, std::uint64_t id, const ProviderChooser& choose) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(ai::ProviderChoice choice, choose());
  ZQ_TRY(auto week, zq::week_notes(vault, 7));
  if (week.empty()) return std::unexpected(zq::err("err.review.nothing_this_week"));
  auto limits = choice.provider->limits();
  // The count has to be taken before the resize: 30 notes under a limit of 20 give 10 left out,
  // and the first 20 of the list are kept.
  std::size_t left_out = week.size() > limits.review_notes ? week.size() - limits.review_notes : 0;
  if (week.size() > limits.review_notes) week.resize(limits.review_notes);
  std::vector<zq::NoteLink> notes;
  ai::ReviewRequest request;
  // Both lists are filled in the same order, because the reply names notes by their position.
  // Filtering or sorting just one of them would make its indices point at the wrong notes.
  for (const auto& n : week) {
    notes.push_back({n.path, n.title});
    request.notes.push_back({n.title, std::string(ai::first_chars(n.body, limits.review_note_chars))});
  }
  ai::SharedFlag flag = app.ai().register_request(id);
  ai::ActivityGuard activity(app.ai(), choice.kind);
  ai::AiProvider& provider = *choice.provider;
  auto review = blocking_work(app, [&]() {
    request.today = zq::today_text();
    request.language = ai::answer_language();
    return provider.weekly_review(request, *flag);
  });
  activity.end();
  app.ai().forget_request(id, flag);
  // The result has two layers: an outer error is passed on, while an empty inner value means the
  // request was cancelled and answers null.
  if (!review) return std::unexpected(review.error());
  if (!*review) return zq::Json();
  ai::Review r = std::move(**review);
  std::vector<ai::LinkIdea> kept;
  for (auto& l : r.links) {
    // Drops an idea when the first note already links to the second. The range tests must come
    // before the indexing. An idea with a missing or out-of-range index is not dropped here, but
    // review_body leaves it out of the text.
    bool present = l.from && l.to && *l.from < notes.size() && *l.to < notes.size() &&
                   zq::has_link(vault, notes[*l.from].path, notes[*l.to].title);
    if (!present) kept.push_back(std::move(l));
  }
  r.links = std::move(kept);
  // The shortened note list goes back with the review, since the review's indices have meaning
  // only against it.
  return zq::Json{{"review", ai::review_json(r)}, {"notes", links_json(notes)}, {"left_out", left_out}};
}

// Builds the note's Markdown, leaving out each section that has nothing to show. The notes must be
// in the order the review's indices refer to.
std::string review_body(const ai::Review& review, const std::vector<ai::NoteRef>& notes) {
  namespace i18n = zq::i18n;
  std::string body;
  if (!review.summary.empty()) body += review.summary + "\n\n";
  if (!review.themes.empty()) {
    body += "## " + i18n::translate("review.themes") + "\n\n";
    for (const auto& t : review.themes) {
      body += "### " + t.title + "\n\n" + t.text + "\n\n";
      // Collected first so that the "from notes" line appears only if at least one index resolves.
      std::string from;
      for (const auto& n : t.notes)
        if (const auto* e = entry(notes, n)) from += (from.empty() ? "" : ", ") + note_link(*e);
      if (!from.empty()) body += i18n::translate("review.from_notes") + ": " + from + "\n\n";
    }
  }
  if (!review.tasks.empty()) {
    body += "## " + i18n::translate("review.tasks") + "\n\n";
    // A task whose note can't be resolved is still listed, just without a link.
    for (const auto& t : review.tasks) {
      if (const auto* e = entry(notes, t.note))
        body += "- " + t.text + " — " + note_link(*e) + "\n";
      else
        body += "- " + t.text + "\n";
    }
    body += "\n";
  }
  // A link needs both ends, so the list can turn out empty even when the review has links; the
  // heading is therefore added only after the lines are known.
  std::string lines;
  for (const auto& l : review.links) {
    const auto* from = entry(notes, l.from);
    const auto* to = entry(notes, l.to);
    if (from && to) lines += "- " + note_link(*from) + " ↔ " + note_link(*to) + ": " + l.reason + "\n";
  }
  if (!lines.empty()) body += "## " + i18n::translate("review.links") + "\n\n" + lines + "\n";
  // Sections end in blank lines; trimming and adding one newline gives the same ending whichever
  // section came last. A review with no content gives a single newline.
  return trim_end(std::move(body)) + "\n";
}

// The title takes the date of saving, which can be later than the day the review was made.
zq::Result<zq::Json> keep_review(App& app, const ai::Review& review, const std::vector<ai::NoteRef>& notes) {
  std::string title = zq::i18n::translate("review.title", {{"date", zq::today_text()}});
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(zq::Note note, zq::keep_review(vault, title, review_body(review, notes)));
  return zq::Json(note);
}

// Uses the same 7 days as weekly_review but needs no provider and applies no note limit, so its
// week list can be longer than the one reviewed.
zq::Result<zq::Json> review_overview(App& app) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(auto week, zq::week_notes(vault, 7));
  ZQ_TRY(auto orphans, zq::orphan_notes(vault));
  std::vector<zq::NoteLink> week_links;
  for (const auto& n : week) week_links.push_back({n.path, n.title});
  return zq::Json{{"week", links_json(week_links)}, {"orphans", links_json(orphans)}};
}

zq::Result<zq::Json> add_link(App& app, const std::string& from, const std::string& to) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(zq::Note note, zq::add_link(vault, from, to, zq::i18n::translate("review.see_also")));
  return zq::Json(note);
}

// Drafts a page from passages found in the vault and returns it without saving; save_wiki does the
// writing. As in weekly_review, all early returns come before the request is registered.
zq::Result<zq::Json> draft_wiki(App& app, std::uint64_t id, const std::string& topic_in,
                                const ProviderChooser& choose) {
  // Runs of white space become one space, so "  solar   panels " turns into "solar panels", and a
  // topic of white space alone ends up empty and is refused below.
  std::string topic;
  for (auto word : zq::split_ws(topic_in)) topic += (topic.empty() ? "" : " ") + std::string(word);
  topic = std::string(ai::first_chars(topic, 200));
  if (topic.empty()) return std::unexpected(zq::err("err.review.topic_empty"));
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(ai::ProviderChoice choice, choose());
  auto limits = choice.provider->limits();
  // Asks for 8 extra to make up for passages skipped below. With a limit of 12 it asks for 20; if
  // 5 are skipped, 15 remain and the loop stops at 12. More than 8 skipped can leave fewer than
  // the limit.
  ZQ_TRY(auto found, search_passages(app, topic, limits.wiki_passages + 8));
  std::vector<zq::index::Passage> kept;
  for (auto& p : found) {
    if (kept.size() >= limits.wiki_passages) break;
    // Wiki pages and AI notes are passed over, so a draft does not use earlier generated text as
    // its source.
    if (p.path.starts_with("05-wiki/") || zq::is_ai_note(vault, p.path)) continue;
    kept.push_back(std::move(p));
  }
  if (kept.empty()) return std::unexpected(zq::err("err.ai.nothing_on_topic"));
  auto current = zq::wiki_page(vault, topic);
  ai::WikiRequest request;
  request.topic = topic;
  // Runs parallel to the request's passages, with a note repeated for each of its passages,
  // because conflicts refer to passages by position. Duplicates may only be removed later, in the
  // separate sources list.
  std::vector<zq::NoteLink> passage_notes;
  for (const auto& p : kept) {
    passage_notes.push_back({p.path, p.title});
    request.passages.push_back({p.title, p.heading.empty() ? p.text : "(" + p.heading + ")\n" + p.text});
  }
  if (current) request.current = current->body;
  ai::SharedFlag flag = app.ai().register_request(id);
  ai::ActivityGuard activity(app.ai(), choice.kind);
  ai::AiProvider& provider = *choice.provider;
  auto reply = blocking_work(app, [&]() {
    request.language = ai::answer_language();
    return provider.draft_wiki(request, *flag);
  });
  activity.end();
  app.ai().forget_request(id, flag);
  if (!reply) return std::unexpected(reply.error());
  if (!*reply) return zq::Json();
  const ai::WikiReply& r = **reply;
  zq::Json conflicts = zq::Json::array();
  for (const auto& c : r.conflicts) {
    // A side without a valid passage index gives nothing, and the conflict is then dropped whole,
    // as it needs both quotes.
    auto side = [&](const ai::ConflictSide& s) -> std::optional<zq::Json> {
      if (!s.passage || *s.passage >= passage_notes.size()) return std::nullopt;
      return zq::Json{{"note", zq::Json(passage_notes[*s.passage])}, {"quote", s.sentence}};
    };
    auto first = side(c.first), second = side(c.second);
    if (first && second) conflicts.push_back(zq::Json{{"about", c.about}, {"first", *first}, {"second", *second}});
  }
  // Lists each note once, in order of first appearance, and covers all passages sent, not only
  // those quoted in conflicts.
  std::vector<zq::NoteLink> sources;
  for (const auto& n : passage_notes)
    if (std::find(sources.begin(), sources.end(), n) == sources.end()) sources.push_back(n);
  // The reply may choose a title other than the topic, so a page under either one counts as
  // existing.
  bool existing = current.has_value() || zq::wiki_page(vault, r.title).has_value();
  return zq::Json{{"title", r.title},
                  {"body", r.body},
                  {"conflicts", conflicts},
                  {"sources", links_json(sources)},
                  {"existing", existing}};
}

zq::Result<zq::Json> save_wiki(App& app, const std::string& title, const std::string& body) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(zq::Note note, zq::save_wiki(vault, title, body));
  return zq::Json(note);
}

// Handlers read all their arguments first and test c.bad() once, before any command function is
// called. The chooser is only handed over here; the provider is picked inside the command, after
// the vault has opened.
void register_review(CommandTable& table) {
  table.add("save_wiki", [](Call& c) -> Answer {
    auto title = c.text("title");
    auto body = c.text("body");
    if (c.bad()) return Json();
    return save_wiki(c.app, title, body);
  });
  table.add("draft_wiki", [](Call& c) -> Answer {
    auto id = c.u64("id");
    auto topic = c.text("topic");
    if (c.bad()) return Json();
    return draft_wiki(c.app, id, topic, settings_chooser(c.app));
  });
  table.add("add_link", [](Call& c) -> Answer {
    auto from = c.text("from");
    auto to = c.text("to");
    if (c.bad()) return Json();
    return add_link(c.app, from, to);
  });
  table.add("keep_review", [](Call& c) -> Answer {
    auto review = c.record<ai::Review>("review", ai::read_review);
    auto notes = c.record<std::vector<ai::NoteRef>>("notes", ai::read_note_refs);
    if (c.bad()) return Json();
    return keep_review(c.app, review, notes);
  });
  table.add("weekly_review", [](Call& c) -> Answer {
    auto id = c.u64("id");
    if (c.bad()) return Json();
    return weekly_review(c.app, id, settings_chooser(c.app));
  });
  table.add("review_overview", [](Call& c) -> Answer { return review_overview(c.app); });
}

}  // namespace zarni
