// Bindings and bodies of the live recording commands (`record_start`, `record_status`,
// `record_pause`, `record_mark`, `record_stop` with the saving of the sound), the list of
// recordings with the repair of those a crash left capturing, and `delete_recording`.
// Invariants:
// - Locks are taken in the order live → job → record_lock only. `record_start` holds `live` for
//   its whole run, so nobody sees a recording half started; `recording_info` and
//   `delete_recording` hold `live` (and `delete_recording` also `job`) across their checks and
//   their work, so a recording that is live, being started, being saved or being transcribed is
//   never repaired or removed.
// - `record_stop` empties `live` at once (a new recording may start while the old one is saved)
//   and lists the id in `saving` until its work ends. Its last write re-reads the record and
//   changes only its own fields (seconds, capturing, sound), so marks and an agenda written
//   meanwhile are kept.
// - The WAV is deleted only once a compressed file of a readable duration stands beside it and
//   the record names that file; when neither MP3 nor M4A can be written, "sound.wav" stays and
//   the record keeps naming it.
#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>

#include "app.h"
#include "commands.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/recording.h"
#include "zq/base/files.h"
#include "zq/base/text.h"
#include "zq/speech/encode.h"
#include "zq/speech/record.h"
#include "zq/speech/recorder.h"
#include "zq/vault/vault.h"

namespace zarni {

namespace speech = zq::speech;
namespace fs = std::filesystem;
using zq::AppError;
using zq::Json;
using zq::f32_json;
using zq::Result;
using zq::Status;

namespace {

constexpr std::string_view WAV_NAME = "sound.wav";
constexpr std::string_view MARK_KINDS[] = {"important", "decision", "action"};


AppError missing() { return AppError("err.transcribe.missing"); }

Result<std::string> record_start(App& app, const std::string& input_text, const std::string& title,
                                 const std::optional<std::string>& agenda) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  auto input = speech::parse_record_input(input_text);
  if (!input) return std::unexpected(zq::err_reason("err.record.write", input_text));
  RecordingState& st = app.recording();
  std::lock_guard live(st.live_lock);
  if (st.live) return std::unexpected(AppError("err.record.busy"));
  ZQ_TRY_VOID(vault.exclude_from_history(speech::SOUND_EXCLUDE));
  ZQ_TRY(auto made, speech::create_recording_folder(vault.root(), speech::now_unix_ms()));

  speech::Record record;
  record.capturing = true;
  record.input = std::string(speech::record_input_name(*input));
  record.title = std::string(zq::trim_ws(title));
  record.sound = std::string(WAV_NAME);
  // An agenda that names no readable note is dropped without a message; the record keeps the
  // path in the vault's own form, as `recording_set_agenda` does.
  if (agenda)
    if (auto note = vault.read_note(*agenda)) record.agenda = note->path;
  ZQ_TRY_VOID(speech::write_record(made.folder, record));

  auto recorder = speech::Recorder::start(*input, made.folder / WAV_NAME);
  if (!recorder) {
    std::error_code ec;
    fs::remove_all(made.folder, ec);
    return std::unexpected(recorder.error());
  }
  st.live.emplace(LiveRecording{made.id, made.folder, std::move(*recorder)});
  return made.id;
}

Json record_status(RecordingState& st) {
  std::lock_guard live(st.live_lock);
  if (!st.live) return nullptr;
  const speech::Recorder& r = st.live->recorder;
  Json j = Json::object();
  j["id"] = st.live->id;
  j["seconds"] = f32_json(r.seconds());
  j["level"] = f32_json(r.level());
  j["paused"] = r.is_paused();
  j["mic_silent"] = r.mic_silent();
  j["ended"] = r.has_ended();
  return j;
}

void record_pause(RecordingState& st, bool paused) {
  std::lock_guard live(st.live_lock);
  if (st.live) st.live->recorder.set_paused(paused);
}

Result<float> record_mark(RecordingState& st, const std::string& kind) {
  if (std::ranges::find(MARK_KINDS, kind) == std::end(MARK_KINDS))
    return std::unexpected(zq::err_reason("err.record.write", kind));
  std::lock_guard live(st.live_lock);
  if (!st.live) return std::unexpected(missing());
  const float at = st.live->recorder.seconds();
  std::lock_guard record(st.record_lock);
  ZQ_TRY(auto rec, speech::read_record(st.live->folder));
  rec.marks.push_back({at, kind});
  ZQ_TRY_VOID(speech::write_record(st.live->folder, rec));
  return at;
}

// Compresses the WAV to "sound.mp3", else "sound.m4a", and answers the name of the sound to keep:
// the compressed file once it is written and its duration reads back, else the WAV's own name.
// The WAV stays until the record names the compressed file. Sends "saving" with the share done,
// at steps of at least 0.05.
std::string compress_sound(App& app, const fs::path& folder, const std::string& sound) {
  struct Format {
    std::string_view name;
    speech::Compression kind;
  };
  for (Format f : {Format{"sound.mp3", speech::Compression::Mp3}, Format{"sound.m4a", speech::Compression::Aac}}) {
    const fs::path target = folder / f.name;
    float last_sent = 0;
    auto progress = [&](float share) {
      if (share < 1.0f && share < last_sent + 0.05f) return;
      last_sent = share;
      Json payload = Json::object();
      payload["kind"] = "saving";
      payload["share"] = f32_json(share);
      app.emit("recording", zq::compact(payload));
    };
    if (speech::compress_recording(folder / sound, target, f.kind, progress) && speech::audio_file_seconds(target))
      return std::string(f.name);
    std::error_code ec;
    fs::remove(target, ec);
  }
  return sound;
}

// The blocking part of `record_stop`: ends the recorder, saves the sound and writes the record.
Result<ChosenRecording> stop_and_save(App& app, LiveRecording& live) {
  RecordingState& st = app.recording();
  Result<float> stopped = live.recorder.stop();
  speech::Record first;
  {
    std::lock_guard record(st.record_lock);
    ZQ_TRY(first, speech::read_record(live.folder));
  }
  float seconds = 0;
  if (stopped) {
    seconds = *stopped;
  } else if (auto repaired = speech::repair_wav(live.folder / first.sound)) {
    // The recorder ended on an error (a device went away): what it wrote is kept.
    seconds = repaired->seconds;
  }
  const std::string sound = compress_sound(app, live.folder, first.sound);
  Status written;
  {
    std::lock_guard record(st.record_lock);
    // Everything written while the sound was saved stays; only this command's fields change.
    // Should the second reading fail, the first one (with every mark it had) is written back.
    auto now = speech::read_record(live.folder);
    speech::Record out = now ? std::move(*now) : first;
    out.seconds = seconds;
    out.capturing = false;
    out.sound = sound;
    written = speech::write_record(live.folder, out);
  }
  // Only once the record names the compressed file does the WAV go; if it could not be written,
  // the record still names the WAV, which stays, and the compressed copy goes (failures ignored).
  std::error_code ec;
  if (sound != first.sound) fs::remove(live.folder / (written ? first.sound : sound), ec);
  if (!written) return std::unexpected(written.error());
  return chosen_recording(app, live.folder, live.id);
}

Result<Json> record_stop(App& app) {
  RecordingState& st = app.recording();
  std::optional<LiveRecording> live;
  {
    std::lock_guard l(st.live_lock);
    if (!st.live) return std::unexpected(missing());
    live = std::move(st.live);
    st.live.reset();
    st.saving.insert(live->id);
  }
  Result<ChosenRecording> saved = std::unexpected(missing());
  try {
    saved = app.runtime.blocking([&] { return stop_and_save(app, *live); });
  } catch (const std::exception& e) {
    saved = std::unexpected(speech::transcribe_read_error(e.what()));
  }
  {
    std::lock_guard l(st.live_lock);
    st.saving.erase(live->id);
  }
  if (!saved) return std::unexpected(saved.error());
  return chosen_json(*saved);
}

Result<Json> recording_info(App& app) {
  // The vault first: its state's lock comes before this area's.
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  RecordingState& st = app.recording();
  // Held across the whole scan: a recording being started, live or being saved is never taken
  // for one a crash left behind.
  std::lock_guard live(st.live_lock);
  std::optional<std::string> writing;
  {
    std::lock_guard job(st.job_lock);
    if (st.job) writing = st.job->id;
  }
  const fs::path dir = vault.root() / speech::RECORDINGS_DIR;
  std::vector<Json> rows;
  std::error_code ec;
  const fs::path croot = fs::canonical(vault.root(), ec);
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    std::lock_guard record(st.record_lock);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path folder = it->path();
      const std::string id = zq::path_text(folder.filename());
      // A folder that is a link leading out of the vault is not one of its recordings.
      if (!zq::canonical_within(croot, folder)) continue;
      auto rec = speech::read_record(folder);
      if (!rec) continue;
      const bool is_live = st.live && st.live->id == id;
      if (rec->capturing && !is_live && !st.saving.contains(id)) {
        if (auto repaired = speech::repair_wav(folder / rec->sound)) rec->seconds = repaired->seconds;
        rec->capturing = false;
        (void)speech::write_record(folder, *rec);  // tried again at the next listing when it fails
      }
      Json row = Json::object();
      row["id"] = id;
      row["title"] = rec->title;
      row["seconds"] = f32_json(rec->seconds);
      row["done"] = f32_json(rec->done);
      row["pieces"] = std::uint64_t(rec->pieces.size());
      row["finished"] = rec->finished;
      row["writing"] = writing == id;
      row["note"] = kept_note_path(rec->note);
      row["live"] = is_live;
      rows.push_back(std::move(row));
    }
  }
  std::ranges::sort(rows, [](const Json& a, const Json& b) {
    return a["id"].get_ref<const std::string&>() > b["id"].get_ref<const std::string&>();
  });
  Json list = Json::array();
  for (auto& r : rows) list.push_back(std::move(r));
  Json j = Json::object();
  j["recordings"] = std::move(list);
  return j;
}

Status delete_recording(App& app, const std::string& id) {
  ZQ_TRY(zq::Vault vault, app.app_state().vault());
  ZQ_TRY(fs::path folder, speech::recording_folder(vault.root(), id));
  RecordingState& st = app.recording();
  // Both locks stay held through the removal, so nothing can start on this recording between the
  // checks and the removal.
  std::lock_guard live(st.live_lock);
  if ((st.live && st.live->id == id) || st.saving.contains(id)) return std::unexpected(AppError("err.transcribe.busy"));
  std::lock_guard job(st.job_lock);
  if (st.job && st.job->id == id) return std::unexpected(AppError("err.transcribe.busy"));
  std::lock_guard record(st.record_lock);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(speech::transcribe_read_error(ec.message()));
  return {};
}

}  // namespace

void register_recording_live(CommandTable& table) {
  App& app = table.app();
  // A vault move waits for no recording: it is refused while one is live or being saved.
  app.models().hooks.recording_live = [&app] {
    RecordingState& st = app.recording();
    std::lock_guard l(st.live_lock);
    return st.live.has_value() || !st.saving.empty();
  };

  table.add("record_start", [](Call& c) -> Answer {
    auto input = c.text("input");
    auto title = c.text("title");
    auto agenda = c.opt_text("agenda");
    if (c.bad()) return Json();
    ZQ_TRY(auto id, record_start(c.app, input, title, agenda));
    return Json(id);
  });
  table.add("record_status", [](Call& c) -> Answer { return record_status(c.app.recording()); });
  table.add("record_pause", [](Call& c) -> Answer {
    auto paused = c.boolean("paused");
    if (c.bad()) return Json();
    record_pause(c.app.recording(), paused);
    return Json();
  });
  table.add("record_mark", [](Call& c) -> Answer {
    auto kind = c.text("kind");
    if (c.bad()) return Json();
    ZQ_TRY(float at, record_mark(c.app.recording(), kind));
    return f32_json(at);
  });
  table.add("record_stop", [](Call& c) -> Answer { return record_stop(c.app); });
  table.add("recording_info", [](Call& c) -> Answer { return recording_info(c.app); });
  table.add("delete_recording", [](Call& c) -> Answer {
    auto id = c.text("id");
    if (c.bad()) return Json();
    ZQ_TRY_VOID(delete_recording(c.app, id));
    return Json();
  });
}

}  // namespace zarni
