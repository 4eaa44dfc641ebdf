// Bindings and bodies of the recording commands of the text side: choosing a sound file or a
// recording, starting and stopping its transcription, the worker that stores each piece as it
// comes, the recording's view, piece edits, agenda and minutes, and the recording's note.
// A brought file is accepted by path only when the native dialog of this run answered that path,
// so the page cannot have an arbitrary file of the disk copied into the vault.
#include "commands/recording_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>

#include "app.h"
#include "commands.h"
#include "commands/ai.h"
#include "commands/dictation.h"
#include "commands/notes.h"
#include "commands/recording.h"
#include "commands/scan.h"
#include "commands/settings.h"
#include "zq/ai/state.h"
#include "zq/base/files.h"
#include "zq/base/text.h"
#include "zq/i18n.h"
#include "zq/speech/encode.h"
#include "zq/speech/transcribe.h"

namespace zarni {

namespace fs = std::filesystem;
namespace speech = zq::speech;
namespace ai = zq::ai;
using speech::Record;
using zq::AppError;
using zq::Json;
using zq::f32_json;
using zq::Result;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

namespace {

// The record as it is now, read under the record lock (released before the caller goes on).
Result<Record> read_locked(RecordingState& st, const fs::path& folder) {
  std::lock_guard l(st.record_lock);
  return speech::read_record(folder);
}

// These extensions only fill the filter of the file dialog. Whether a picked file can be used is
// decided later, when `audio_file_seconds` has to read a duration from it.
constexpr std::string_view SOUND_EXTENSIONS[] = {"mp3", "m4a", "aac", "wav", "wma", "flac", "mp4", "3gp", "amr", "ogg"};

// Catches everything because the worker sends its last event outside its own try block, and an
// exception leaving a thread's function would end the whole program.
void send(App& app, const Json& payload) {
  try {
    app.emit("recording", zq::compact(payload));
  } catch (...) {
    // A failure to send is not the transcription's failure.
  }
}


// For commands that need only the folder and not the vault itself. With no vault open, the error
// of `vault()` is passed on.
Result<fs::path> folder_of(App& app, std::string_view id) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  return speech::recording_folder(vault.root(), id);
}

// Pieces holding nothing but white space do not count, so a recording of silence is refused for
// minutes and for a note just like one that has no pieces.
bool has_text(const Record& r) {
  return std::any_of(r.pieces.begin(), r.pieces.end(),
                     [](const speech::PieceRecord& p) { return !zq::trim_ws(p.text).empty(); });
}

// The name stored as the record's engine: the service's own name, or "local" when the settings
// lead to no service.
std::string engine_name(const std::optional<ServiceUse>& use) { return use ? use->name : "local"; }

std::string localised(std::string_view digits) { return zq::i18n::localise_digits(zq::i18n::is_english(), digits); }

// The agenda note the record names, when it reads.
std::optional<zq::Note> agenda_note(const zq::Vault& vault, const Record& record) {
  // No agenda set and an agenda note that no longer reads give the same empty answer, so callers
  // simply go on without an agenda.
  if (!record.agenda) return std::nullopt;
  return read_note_if_any(vault, *record.agenda);
}

// The transcription slot, claimed by the busy check and given back unless a worker took it over.
class SlotClaim {
 public:
  // Takes no lock and claims nothing itself: `claim_slot` must already have put a job with this
  // very flag into the slot.
  SlotClaim(RecordingState& state, StopFlag stop) : state_(state), stop_(std::move(stop)) {}
  SlotClaim(const SlotClaim&) = delete;
  ~SlotClaim() {
    if (!held_) return;
    std::lock_guard l(state_.job_lock);
    // The flag's pointer identifies the job, not the id, which is empty for a brought file until
    // its folder exists. A job that carries another flag is left alone.
    if (state_.job && state_.job->stop == stop_) state_.job.reset();
  }
  // Called once the worker thread runs. From then on the worker empties the slot, and this
  // object's destructor does nothing.
  void hand_over() { held_ = false; }

 private:
  RecordingState& state_;
  StopFlag stop_;
  bool held_ = true;
};

// The check and the claim happen under one lock, so of two starts at the same moment exactly one
// gets the slot and the other gets "err.transcribe.busy". The returned flag is shared with the
// job, which is how `stop_recording` reaches the worker.
Result<StopFlag> claim_slot(RecordingState& state, const std::string& id) {
  std::lock_guard l(state.job_lock);
  if (state.job) return std::unexpected(AppError("err.transcribe.busy"));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  state.job = TranscriptionJob{id, stop};
  return stop;
}

// Everything the worker needs, moved into its thread so that it depends on no local of the command
// that started it. Only `app` is a plain pointer; it stays valid because the destructor of
// `RecordingState` joins the thread.
struct WorkerArgs {
  App* app;
  speech::SpeechEngine engine;
  fs::path folder;
  std::string sound;
  std::string id;
  StopFlag stop;
  ai::ActivityKind kind;
};

// Total and Done overwrite a number, while Segment appends a piece. Because pieces are only ever
// appended here, an index the page holds for an earlier piece stays right while the transcription
// runs.
void apply_event(Record& r, const speech::TranscribeEvent& e) {
  if (auto* t = std::get_if<speech::transcribe_event::Total>(&e)) r.seconds = t->seconds;
  if (auto* d = std::get_if<speech::transcribe_event::Done>(&e)) r.done = d->seconds;
  if (auto* s = std::get_if<speech::transcribe_event::Segment>(&e))
    r.pieces.push_back({s->segment.start, s->segment.end, s->segment.text, s->segment.speaker});
}

// Runs on the worker thread: stores each event as it comes, marks the record finished when the run
// completed, empties the slot and then sends one closing event, "done", "stopped" or "failed".
// Exceptions of the engine are turned into a failure result so that the slot is still emptied.
void transcription_worker(WorkerArgs w) {
  App& app = *w.app;
  RecordingState& st = app.recording();
  ai::ActivityGuard activity(app.ai(), w.kind);
  // Set by the callback and never cleared by a later successful write: a single lost write is
  // enough to report the run as failed, since a piece may be absent from the record.
  std::optional<AppError> write_failure;
  auto on_event = [&](const speech::TranscribeEvent& e) {
    // The record is read afresh for each event instead of being kept in memory, so a piece edit,
    // an agenda or minutes saved between two events survive the next write.
    std::lock_guard l(st.record_lock);
    auto record = speech::read_record(w.folder);
    if (!record) return;  // the record is gone or unreadable: the event is lost
    apply_event(*record, e);
    if (auto wrote = speech::write_record(w.folder, *record); !wrote) write_failure = wrote.error();
    send(app, Json{{"kind", "progress"}, {"id", w.id}, {"done", f32_json(record->done)},
                   {"seconds", f32_json(record->seconds)}});
  };
  Result<bool> run = std::unexpected(AppError("err.transcribe.read"));
  try {
    run = speech::transcribe_file(w.engine, w.folder / w.sound, *w.stop, on_event);
  } catch (const std::exception& e) {
    run = std::unexpected(speech::transcribe_read_error(e.what()));
  } catch (...) {
    run = std::unexpected(speech::transcribe_read_error("the transcription stopped unexpectedly"));
  }
  // An error of the run itself comes before a write error when both happened.
  std::optional<AppError> failure;
  if (!run)
    failure = run.error();
  else if (write_failure)
    failure = write_failure;
  // A run that ends without error but answers false was stopped early. Its pieces stay in the
  // record, and `finished` is not set.
  const bool completed = !failure && *run;
  activity.end();
  if (completed) {
    std::lock_guard l(st.record_lock);
    if (auto record = speech::read_record(w.folder)) {
      // The last Done event may fall short of the end. With 118.5 of 120 seconds reported, `done`
      // is raised to 120 so that progress shows as complete.
      record->done = record->seconds;
      record->finished = true;
      (void)speech::write_record(w.folder, *record);
    }
  }
  {
    // The slot is emptied before the closing event goes out, so a page that answers "done" by
    // starting the next transcription does not meet "err.transcribe.busy".
    std::lock_guard l(st.job_lock);
    if (st.job && st.job->stop == w.stop) st.job.reset();
  }
  if (failure)
    send(app, Json{{"kind", "failed"}, {"id", w.id}, {"error", zq::error_in_event(*failure)}});
  else
    send(app, Json{{"kind", completed ? "done" : "stopped"}, {"id", w.id}});
}

// Names the claimed slot's recording and starts its worker, after joining the finished one.
zq::Status spawn_transcription(App& app, SlotClaim& claim, const StopFlag& stop, speech::SpeechEngine engine,
                               fs::path folder, std::string sound, const std::string& id) {
  RecordingState& st = app.recording();
  {
    // A brought file claimed the slot with an empty id. Naming it here lets the list show the
    // recording as being written and lets `delete_recording` refuse to remove it.
    std::lock_guard l(st.job_lock);
    if (st.job && st.job->stop == stop) st.job->id = id;
  }
  // A failure to read the service is not passed on here; the activity is then counted as local.
  auto use = speech_service(app);
  ai::ActivityKind kind = use && *use ? ai::ActivityKind::Sent : ai::ActivityKind::Local;
  WorkerArgs args{&app, std::move(engine), std::move(folder), std::move(sound), id, stop, kind};
  // Held over both the join and the assignment, since assigning to a `std::thread` that is still
  // joinable ends the program. The join is short: the caller holds the slot, so the earlier worker
  // has already emptied it and has at most its closing event left to send.
  std::lock_guard l(st.worker_lock);
  if (st.worker.joinable()) st.worker.join();
  try {
    st.worker = std::thread([args = std::move(args)]() mutable { transcription_worker(std::move(args)); });
  } catch (const std::system_error& e) {
    // No thread was made, so the claim is not handed over and the caller's `SlotClaim` empties the
    // slot on return.
    return std::unexpected(speech::transcribe_read_error(e.what()));
  }
  // The new worker may already be done by now. That does no harm, as this only switches off the
  // claim's own clean-up.
  claim.hand_over();
  return {};
}

// "sound." with the brought file's extension in lower case, "sound.bin" without one or with one
// that the record could not keep as a plain file name (a "\" in it).
std::string sound_name(const fs::path& brought) {
  // `extension()` includes the dot: "Talk.MP3" gives ".MP3" and ends as "sound.mp3", while "talk."
  // gives just "." and ends as "sound.bin".
  std::string ext = brought.extension().string();
  if (ext.size() <= 1) return "sound.bin";
  ext.erase(0, 1);
  // Only A to Z are lowered, independent of the locale; other bytes pass unchanged.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string name = "sound." + zq::path_text(ext);
  return zq::is_plain_name(name) ? name : "sound.bin";
}

// Compares paths as written, without asking the disk, so another spelling of the same file is not
// accepted.
bool chosen_in_this_run(RecordingState& st, const fs::path& path) {
  std::lock_guard l(st.chosen_lock);
  return st.chosen_paths.contains(path);
}

// Turns a picked file into a new recording: checks it, copies it into a fresh folder, writes the
// first record and starts the worker. The record has to exist before the worker starts, because
// the worker reads it for each event and drops the event when there is none.
Result<std::string> bring_file(App& app, const zq::Vault& vault, const std::string& path, SlotClaim& claim,
                               const StopFlag& stop, speech::SpeechEngine engine) {
  RecordingState& st = app.recording();
  const fs::path brought(path);
  std::error_code ec;
  // The membership test comes first, so the disk is not even asked about a path the dialog did not
  // answer.
  if (!chosen_in_this_run(st, brought) || !fs::is_regular_file(brought, ec))
    return std::unexpected(speech::transcribe_read_error(path));
  // The duration is read from the original before any folder is made; a file that is no readable
  // sound therefore leaves nothing behind in the vault.
  ZQ_TRY(float seconds, speech::audio_file_seconds(brought));
  // Done before the copy, so that no commit made in the meantime takes the sound into the history.
  ZQ_TRY_VOID(vault.exclude_from_history(speech::SOUND_EXCLUDE));
  ZQ_TRY(speech::NewRecordingFolder made, speech::create_recording_folder(vault.root(), speech::now_unix_ms()));
  const std::string sound = sound_name(brought);
  // Copied beside its final name and renamed, so the folder never holds half a sound under it.
  const fs::path part = made.folder / (sound + ".part");
  fs::copy_file(brought, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, made.folder / sound, ec);
  // `ec` carries the first failure of copy or rename, as the rename is skipped after a failed
  // copy. Either way the new folder goes, including a partial copy.
  if (ec) {
    std::error_code ignored;
    fs::remove_all(made.folder, ignored);
    return std::unexpected(speech::transcribe_read_error(ec.message()));
  }
  ZQ_TRY(auto use, speech_service(app));
  Record record;
  record.title = zq::path_text(brought.stem());
  record.sound = sound;
  record.seconds = seconds;
  record.language = load_settings(app).dictation_language;
  record.engine = engine_name(use);
  ZQ_TRY_VOID(speech::write_record(made.folder, record));
  ZQ_TRY_VOID(spawn_transcription(app, claim, stop, std::move(engine), made.folder, sound, made.id));
  return made.id;
}

Result<std::string> transcribe_existing(App& app, const zq::Vault& vault, const std::string& id, SlotClaim& claim,
                                        const StopFlag& stop, speech::SpeechEngine engine) {
  RecordingState& st = app.recording();
  {
    // Released again before the record lock is taken further down, which keeps to the lock order
    // of the recording area.
    std::lock_guard l(st.live_lock);
    if (st.live && st.live->id == id) return std::unexpected(AppError("err.record.still"));
  }
  ZQ_TRY(fs::path folder, speech::recording_folder(vault.root(), id));
  ZQ_TRY(auto use, speech_service(app));
  std::string sound;
  {
    std::lock_guard l(st.record_lock);
    ZQ_TRY(Record record, speech::read_record(folder));
    // The worker appends to what is there, so a second run over existing pieces would store the
    // text twice. This also refuses a recording whose earlier run was stopped after its first
    // piece.
    if (!record.pieces.empty()) return std::unexpected(AppError("err.transcribe.busy"));
    record.language = load_settings(app).dictation_language;
    record.engine = engine_name(use);
    // An earlier run may have reported progress without yielding a piece; the new run counts from
    // the start.
    record.done = 0;
    ZQ_TRY_VOID(speech::write_record(folder, record));
    sound = record.sound;
  }
  ZQ_TRY_VOID(spawn_transcription(app, claim, stop, std::move(engine), folder, sound, id));
  return id;
}

// --- the note -----------------------------------------------------------------------------

std::string piece_clock(const Record& r, const std::optional<std::uint64_t>& piece) {
  // An item may name no piece, or an index beyond the list, and then gets no time. A piece
  // starting at 75.4 gives " `1:15`", with the leading space that parts it from the text.
  if (!piece || *piece >= r.pieces.size()) return {};
  return " `" + format_clock(r.pieces[*piece].start) + "`";
}

std::string section(std::string_view key, const std::string& lines) {
  // A list without entries yields nothing at all, so the note never shows a heading with no lines
  // below it.
  if (lines.empty()) return {};
  return "### " + zq::i18n::translate(key) + "\n\n" + lines + "\n";
}

// The label key of a mark kind; a kind the recorder never writes falls back to its key text.
std::string mark_key(const std::string& kind) {
  if (kind == "important") return "native.recording.mark_important";
  if (kind == "decision") return "native.recording.mark_decision";
  if (kind == "action") return "native.recording.mark_action";
  return "native.recording.mark_" + kind;  // i18n-scan: ignore
}

std::string minutes_agenda_lines(const Record& r, const std::vector<zq::minutes::AgendaItem>& items) {
  std::string out;
  for (const auto& a : items) {
    // The line adds its own colon, so those at the end of the item are dropped: "Budget:" becomes
    // "- **Budget:** " and not "Budget::".
    std::string item = a.item;
    while (!item.empty() && item.back() == ':') item.pop_back();
    out += "- **" + item + ":** " + a.text + piece_clock(r, a.piece) + "\n";
  }
  return out;
}

std::string minutes_point_lines(const Record& r, const std::vector<zq::minutes::Point>& points) {
  std::string out;
  for (const auto& p : points) out += "- " + p.text + piece_clock(r, p.piece) + "\n";
  return out;
}

std::string minutes_action_lines(const Record& r, const std::vector<zq::minutes::Action>& actions) {
  std::string out;
  for (const auto& a : actions) {
    // Joins whichever of the two is filled: "Chair" and "Friday" give "Chair, Friday", one alone
    // stands without a comma, and with both empty the dash is left out too.
    std::string who_when;
    for (const std::string* part : {&a.who, &a.when})
      if (!part->empty()) who_when += (who_when.empty() ? "" : ", ") + *part;
    out += "- " + a.text + (who_when.empty() ? "" : " \u2014 " + who_when) + piece_clock(r, a.piece) + "\n";
  }
  return out;
}

}  // namespace

// --- shared rules -------------------------------------------------------------------------

std::vector<std::vector<std::string>> marks_by_piece(const Record& record) {
  // Gives exactly one list per piece, in the same order, so callers may index it with the piece's
  // number. With pieces 0–5 and 8–12, a mark at 3 goes to the first by containment, one at 6.5 to
  // the first as the last piece begun by then, and one at 20 to the second.
  std::vector<std::vector<std::string>> out(record.pieces.size());
  if (record.pieces.empty()) return out;
  for (const auto& m : record.marks) {
    std::optional<std::size_t> at;
    // The end is exclusive: where one piece ends at 5 and the next starts at 5, a mark at 5
    // belongs to the later one.
    for (std::size_t i = 0; i < record.pieces.size() && !at; ++i)
      if (record.pieces[i].start <= m.at && m.at < record.pieces[i].end) at = i;
    for (std::size_t i = record.pieces.size(); i-- > 0 && !at;)
      if (record.pieces[i].start <= m.at) at = i;
    // A mark set before the first piece starts matches neither search and goes to the first piece.
    // The early return for an empty list makes sure that piece exists.
    auto& kinds = out[at.value_or(0)];
    if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) kinds.push_back(m.kind);
  }
  return out;
}

// Cuts fractions off instead of rounding and shows hours only from 3600 seconds on: 75.9 gives
// "1:15" and 3725 gives "1:02:05". Negative, zero and non-finite values give "0:00".
std::string format_clock(float seconds) {
  std::uint64_t s = 0;
  // The cap comes before the conversion, because converting a float beyond the range of the
  // integer type is undefined behaviour.
  if (std::isfinite(seconds) && seconds > 0) s = seconds >= 1e15f ? 1000000000000000ull : std::uint64_t(seconds);
  auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  std::string text = s >= 3600 ? std::to_string(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60)
                               : std::to_string(s / 60) + ":" + two(s % 60);
  return localised(text);
}

// Builds what stands above the transcript: the agenda line, then the minutes and the transcript's
// heading. Without minutes neither heading is written, and the transcript follows the agenda line
// directly or opens the note.
std::string minutes_text(const Record& r, const std::optional<std::string>& agenda_title) {
  std::string out;
  if (agenda_title) {
    // `plain` means the title cannot stand inside a "[[...]]" link, since one of these characters
    // would end or split the link; it is then written as ordinary text.
    const bool plain = agenda_title->find_first_of("[]|") != std::string::npos;
    std::string link = plain ? *agenda_title : "[[" + *agenda_title + "]]";
    out += zq::i18n::translate("native.recording.agenda_link", {{"link", link}}) + "\n\n";
  }
  if (!r.minutes) return out;
  const auto& m = *r.minutes;
  out += "## " + zq::i18n::translate("native.recording.minutes") + "\n\n";
  if (!m.summary.empty()) out += m.summary + "\n\n";
  out += section("native.recording.by_agenda", minutes_agenda_lines(r, m.agenda));
  out += section("native.recording.points", minutes_point_lines(r, m.points));
  out += section("native.recording.decisions", minutes_point_lines(r, m.decisions));
  out += section("native.recording.actions", minutes_action_lines(r, m.actions));
  out += section("native.recording.questions", minutes_point_lines(r, m.questions));
  out += "## " + zq::i18n::translate("native.recording.transcript") + "\n\n";
  return out;
}

// Joins neighbouring pieces into paragraphs. With `times` every piece with text is its own
// paragraph; otherwise a new one begins at a change of speaker, at a marked piece or after a long
// pause.
std::string transcript_text(const Record& r, bool times) {
  auto marks = marks_by_piece(r);
  std::vector<std::string> paragraphs;
  const speech::PieceRecord* prev = nullptr;
  for (std::size_t i = 0; i < r.pieces.size(); ++i) {
    const auto& p = r.pieces[i];
    std::string t(zq::trim_ws(p.text));
    if (t.empty()) continue;
    // A piece without a speaker never counts as a change. After such a piece, the next one that
    // has a speaker does, even if it is the same speaker as before.
    const bool changed = p.speaker && (!prev || !prev->speaker || *prev->speaker != *p.speaker);
    // A gap that is not a number joins too: only a measured gap over 2 s splits.
    const bool joins = !times && !changed && prev && marks[i].empty() && !(p.start - prev->end > 2.0f);
    // `prev` is set only after a paragraph was stored, so `back()` is valid here. With the
    // previous piece ending at 4.0, one starting at 5.5 joins it and one starting at 6.5 opens a
    // new paragraph.
    if (joins) {
      paragraphs.back() += " " + t;
    } else {
      std::string para;
      for (const auto& kind : marks[i]) para += "**" + zq::i18n::translate(mark_key(kind)) + "** ";
      if (times) para += "`" + format_clock(p.start) + "` ";
      if ((times || changed) && p.speaker)
        para += "**" + zq::i18n::translate("native.recording.speaker", {{"n", localised(std::to_string(*p.speaker))}}) +
                ":** ";
      para += t;
      paragraphs.push_back(std::move(para));
    }
    // Pieces without text were skipped above, so the pause and the speaker are measured against
    // the last piece that was really written.
    prev = &p;
  }
  std::string out;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) out += (i ? "\n\n" : "") + paragraphs[i];
  return out + "\n";
}

// Estimates the minutes needed from the amount of text. Twenty pieces of 200 characters count 208
// each, 4160 in all, which makes 3 parts, 330 seconds and, rounded up, 6 minutes. Anything up to
// 1800, even an empty recording, gives 90 seconds and so 2 minutes.
std::uint32_t local_minutes(const Record& r) {
  std::uint64_t chars = 0;
  for (const auto& p : r.pieces) {
    // Counts code points and not bytes; a Bengali letter takes three bytes in UTF-8 and would
    // otherwise weigh three times as much as a Latin one.
    std::size_t i = 0, n = 0;
    while (i < p.text.size()) {
      zq::next_cp(p.text, i);
      ++n;
    }
    chars += n + 8;
  }
  const std::uint64_t parts = (chars + 1799) / 1800;
  const std::uint64_t seconds = parts <= 1 ? 90 : 90 * parts + 60;
  return static_cast<std::uint32_t>((seconds + 59) / 60);
}

// --- commands -----------------------------------------------------------------------------

Result<Json> choose_recording(App& app) {
  { ZQ_TRY(auto engine, speech_engine_from_settings(app)); }
  // The engine was set up just above only to see whether it can be; settings that give none end
  // the command before a dialog opens.
  std::vector<FileFilter> filters{{zq::i18n::translate("native.dialog.recording_kind"), {}}};
  for (auto e : SOUND_EXTENSIONS) filters[0].extensions.emplace_back(e);
  std::optional<fs::path> picked;
  try {
    picked = app.runtime.blocking([&app, &filters] {
      return app.shell.dialogs().pick_file(zq::i18n::translate("native.dialog.recording"), filters);
    });
  } catch (const std::exception& e) {
    return std::unexpected(speech::transcribe_read_error(e.what()));
  }
  // A cancelled dialog answers null, not an error.
  if (!picked) return Json();
  auto text = zq::dialog_answer_path(picked->string());
  if (!text) return Json();
  const fs::path path(*text);
  Result<float> seconds = std::unexpected(AppError("err.transcribe.read"));
  try {
    seconds = app.runtime.blocking([&path] { return speech::audio_file_seconds(path); });
  } catch (const std::exception& e) {
    return std::unexpected(speech::transcribe_read_error(e.what()));
  }
  if (!seconds) return std::unexpected(seconds.error());
  ZQ_TRY(auto use, speech_service(app));
  {
    // The path is remembered only after its duration was read and the service settled, so a file
    // that failed here cannot be brought in by `start_recording`.
    std::lock_guard l(app.recording().chosen_lock);
    app.recording().chosen_paths.insert(path);
  }
  // `id` stays empty, which reaches the page as null: this is a file still to be brought in, not a
  // recording of the vault.
  ChosenRecording c;
  c.path = zq::path_text(path);
  c.title = zq::path_text(path.stem());
  c.seconds = *seconds;
  if (use) {
    c.service = use->name;
    c.partly = use->partly;
  }
  return chosen_json(c);
}

Result<Json> recording_chosen(App& app, const std::string& id) {
  { ZQ_TRY(auto engine, speech_engine_from_settings(app)); }
  ZQ_TRY(fs::path folder, folder_of(app, id));
  ZQ_TRY(ChosenRecording c, chosen_recording(app, folder, id));
  return chosen_json(c);
}

// A given `id` decides: the existing recording is transcribed and `path` is not looked at. Without
// one, `path` is brought in as a new recording.
Result<std::string> start_recording(App& app, const std::string& path, const std::optional<std::string>& id) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(speech::SpeechEngine engine, speech_engine_from_settings(app));
  RecordingState& st = app.recording();
  // Vault and engine are settled first, so a failure there never occupies the slot.
  ZQ_TRY(StopFlag stop, claim_slot(st, id.value_or("")));
  // From here on every return empties the slot again, unless `spawn_transcription` has handed it
  // to a worker.
  SlotClaim claim(st, stop);
  if (id) return transcribe_existing(app, vault, *id, claim, stop, std::move(engine));
  return bring_file(app, vault, path, claim, stop, std::move(engine));
}

// Only raises the flag and does not wait. The slot stays taken until the worker has ended, so a
// new start right after this may still be refused as busy.
void stop_recording(RecordingState& st) {
  std::lock_guard l(st.job_lock);
  if (st.job) st.job->stop->store(true);
}

Result<Json> read_recording(App& app, const std::string& id) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(fs::path folder, speech::recording_folder(vault.root(), id));
  RecordingState& st = app.recording();
  // Read and released before `live_lock` is taken below, because the record lock may not be held
  // while taking that one.
  ZQ_TRY(Record record, read_locked(st, folder));
  auto marks = marks_by_piece(record);
  Json agenda = nullptr;
  if (auto note = agenda_note(vault, record)) agenda = Json{{"path", note->path}, {"title", note->title}};
  bool live = false, writing = false;
  {
    // Both locks are held together so that `live` and `writing` describe the same moment.
    std::lock_guard l(st.live_lock);
    live = st.live && st.live->id == id;
    std::lock_guard j(st.job_lock);
    writing = st.job && st.job->id == id;
  }
  // Windows puts "\\?\" before extended-length paths; it is stripped below, as often as it stands
  // in front, before the path goes to the page.
  std::string sound = zq::path_text(folder / record.sound);
  while (sound.starts_with("\\\\?\\")) sound.erase(0, 4);
  Json pieces = Json::array();
  for (std::size_t i = 0; i < record.pieces.size(); ++i) pieces.push_back(speech::piece_view_json(record.pieces[i], marks[i]));
  Json j = Json::object();
  j["id"] = id;
  j["title"] = record.title;
  j["sound"] = sound;
  j["seconds"] = f32_json(record.seconds);
  j["done"] = f32_json(record.done);
  j["language"] = record.language;
  j["engine"] = record.engine;
  j["pieces"] = std::move(pieces);
  j["finished"] = record.finished;
  j["writing"] = writing;
  j["note"] = kept_note_path(record.note);
  j["marks"] = speech::marks_page_json(record.marks);
  j["live"] = live;
  j["minutes"] = record.minutes ? zq::minutes::to_json_value(*record.minutes) : Json(nullptr);
  j["agenda"] = std::move(agenda);
  j["local_minutes"] = local_minutes(record);
  return j;
}

zq::Status save_recording_piece(App& app, const std::string& id, std::uint64_t piece, const std::string& text) {
  ZQ_TRY(fs::path folder, folder_of(app, id));
  // Held from reading to writing, so a piece the worker stores at the same time is not overwritten
  // by an older copy of the record.
  std::lock_guard l(app.recording().record_lock);
  ZQ_TRY(Record record, speech::read_record(folder));
  if (piece >= record.pieces.size()) return std::unexpected(AppError("err.transcribe.missing"));
  record.pieces[piece].text = text;
  return speech::write_record(folder, record);
}

Result<Json> recording_set_agenda(App& app, const std::string& id, const std::optional<std::string>& agenda) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(fs::path folder, speech::recording_folder(vault.root(), id));
  std::lock_guard l(app.recording().record_lock);
  ZQ_TRY(Record record, speech::read_record(folder));
  Json answer = nullptr;
  if (agenda) {
    // Here a note that does not read is an error and the record stays as it was, unlike in
    // `record_start`, which drops such an agenda silently.
    ZQ_TRY(zq::Note note, vault.read_note(*agenda));
    record.agenda = note.path;
    answer = Json{{"path", note.path}, {"title", note.title}};
  } else {
    record.agenda.reset();
  }
  ZQ_TRY_VOID(speech::write_record(folder, record));
  return answer;
}

zq::Status recording_set_minutes(App& app, const std::string& id, const std::optional<zq::minutes::Minutes>& minutes) {
  ZQ_TRY(fs::path folder, folder_of(app, id));
  std::lock_guard l(app.recording().record_lock);
  ZQ_TRY(Record record, speech::read_record(folder));
  // Replaces the minutes as a whole; an empty value removes them.
  record.minutes = minutes;
  return speech::write_record(folder, record);
}

// Writing minutes can take long, so it works on a copy of the record with no lock held, and the
// record is read again before the result is stored. Edits made meanwhile are kept, though the
// minutes describe the text as it was at the start.
Result<Json> recording_minutes(App& app, const std::string& id, std::uint64_t ask, const ProviderChooser& choose) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(fs::path folder, speech::recording_folder(vault.root(), id));
  RecordingState& st = app.recording();
  ZQ_TRY(Record record, read_locked(st, folder));
  if (!has_text(record)) return std::unexpected(AppError("err.transcribe.empty"));
  std::optional<std::string> agenda;
  if (auto note = agenda_note(vault, record)) agenda = note->body;
  // Chosen only after the recording is known to have text, and before the request is registered,
  // so a failed choice leaves no request behind.
  ZQ_TRY(ai::ProviderChoice choice, choose());
  ai::SharedFlag flag = app.ai().register_request(ask);
  ai::ActivityGuard activity(app.ai(), choice.kind);
  ai::AiProvider& provider = *choice.provider;
  auto written = blocking_work(app, [&]() -> ai::Maybe<zq::minutes::Minutes> {
    auto marks = marks_by_piece(record);
    std::vector<zq::minutes::MinutesPiece> pieces;
    for (std::size_t i = 0; i < record.pieces.size(); ++i) pieces.push_back({record.pieces[i].text, marks[i]});
    // The minutes follow the language of the interface, not the one the recording was transcribed
    // in.
    const std::string language = zq::i18n::is_english() ? "English" : "Bengali";
    return zq::minutes::write_minutes(provider, pieces, agenda, language, *flag,
                                      [&app, &id](std::size_t done, std::size_t all) {
                                        send(app, Json{{"kind", "minutes"}, {"id", id}, {"done", done}, {"all", all}});
                                      });
  });
  activity.end();
  app.ai().forget_request(ask, flag);
  if (!written) return std::unexpected(written.error());
  // A result without error and without minutes answers null and leaves the stored ones untouched.
  if (!*written) return Json();
  std::lock_guard l(st.record_lock);
  ZQ_TRY(Record again, speech::read_record(folder));
  again.minutes = **written;
  ZQ_TRY_VOID(speech::write_record(folder, again));
  return zq::minutes::to_json_value(**written);
}

Result<Json> finish_recording(App& app, const std::string& id, bool times) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(fs::path folder, speech::recording_folder(vault.root(), id));
  // Held to the end of the command, so the note is built from the same record that is written back
  // with the note's path.
  std::lock_guard l(app.recording().record_lock);
  ZQ_TRY(Record record, speech::read_record(folder));
  if (!has_text(record)) return std::unexpected(AppError("err.transcribe.empty"));
  std::optional<zq::Note> note;
  // A linked note that no longer reads counts as none: a new one is created below and takes its
  // place in the record.
  if (record.note) note = read_note_if_any(vault, *record.note);
  if (note) {
    // What the user wrote into the note is kept in the history before the body is replaced.
    ZQ_TRY_VOID(vault.commit("Edit " + note->path));
  } else {
    ZQ_TRY(zq::Note made, vault.create_note("04-sources", record.title));
    note = std::move(made);
  }
  std::optional<std::string> agenda_title;
  if (auto a = agenda_note(vault, record)) agenda_title = a->title;
  // The body is built anew from the record each time, so finishing again replaces the note's text
  // instead of adding to it.
  std::string body = minutes_text(record, agenda_title) + transcript_text(record, times);
  // The note's present tags are passed back in, so that replacing the body does not drop them.
  ZQ_TRY(zq::SaveResult saved, vault.save_note(note->path, body, note->tags));
  record.note = saved.note.path;
  ZQ_TRY_VOID(speech::write_record(folder, record));
  ZQ_TRY_VOID(vault.commit("Recording " + id));
  return Json(saved.note);
}

// Handlers with arguments read all of them first and ask `c.bad()` once, so no command body runs
// on a missing or mistyped argument.
void register_recording_text(CommandTable& table) {
  table.add("choose_recording", [](Call& c) -> Answer { return choose_recording(c.app); });
  table.add("recording_chosen", [](Call& c) -> Answer {
    auto id = c.text("id");
    if (c.bad()) return Json();
    return recording_chosen(c.app, id);
  });
  table.add("start_recording", [](Call& c) -> Answer {
    auto path = c.text("path");
    auto id = c.opt_text("id");
    if (c.bad()) return Json();
    ZQ_TRY(std::string started, start_recording(c.app, path, id));
    return Json(started);
  });
  table.add("stop_recording", [](Call& c) -> Answer {
    stop_recording(c.app.recording());
    return Json();
  });
  table.add("read_recording", [](Call& c) -> Answer {
    auto id = c.text("id");
    if (c.bad()) return Json();
    return read_recording(c.app, id);
  });
  table.add("save_recording_piece", [](Call& c) -> Answer {
    auto id = c.text("id");
    auto piece = c.u64("piece");
    auto text = c.text("text");
    if (c.bad()) return Json();
    ZQ_TRY_VOID(save_recording_piece(c.app, id, piece, text));
    return Json();
  });
  table.add("recording_set_agenda", [](Call& c) -> Answer {
    auto id = c.text("id");
    auto agenda = c.opt_text("agenda");
    if (c.bad()) return Json();
    return recording_set_agenda(c.app, id, agenda);
  });
  table.add("recording_set_minutes", [](Call& c) -> Answer {
    auto id = c.text("id");
    auto minutes = c.opt_record<zq::minutes::Minutes>("minutes", zq::minutes::read_minutes);
    if (c.bad()) return Json();
    ZQ_TRY_VOID(recording_set_minutes(c.app, id, minutes));
    return Json();
  });
  table.add("recording_minutes", [](Call& c) -> Answer {
    auto id = c.text("id");
    auto ask = c.u64("ask");
    if (c.bad()) return Json();
    // The chooser is passed on instead of a provider, which lets `recording_minutes` refuse an
    // empty recording before a provider is chosen.
    return recording_minutes(c.app, id, ask, settings_chooser(c.app));
  });
  table.add("finish_recording", [](Call& c) -> Answer {
    auto id = c.text("id");
    auto times = c.boolean("times");
    if (c.bad()) return Json();
    return finish_recording(c.app, id, times);
  });
}

}  // namespace zarni
