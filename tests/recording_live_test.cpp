// The live recording commands, the list and deletion through the real dispatcher: a temp vault
// with its history, a private PulseAudio daemon whose pipe source is the microphone, the sound
// saved as MP3 (or M4A, or kept as WAV when neither can be written) and probed with ffprobe, the
// repair of a recording a crash left capturing, and the refusals while a recording is live, being
// saved or being transcribed. Waits are on the recorder's own counters, never on the clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "../libs/zq-speech/tests/support/ffprobe.h"
#include "../libs/zq-speech/tests/support/pipe_microphone.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "commands/recording.h"
#include "support/test_app.h"
#include "zq/speech/record.h"
#include "zq/vault/vault.h"

namespace zarni {
namespace {

namespace fs = std::filesystem;
namespace speech = zq::speech;
using speech::testing::Daemon;
using speech::testing::PipeMicrophone;
using speech::testing::PulseDaemon;
using zq::Json;

// A shell that lets a test act from inside an event, on the thread that sends it.
class HookShell : public test::TestShell {
 public:
  std::function<void(std::string_view event, const Json& payload)> on_emit;
  void emit(std::string_view event, const std::string& payload, std::string_view window) override {
    if (on_emit) on_emit(event, Json::parse(payload));
    TestShell::emit(event, payload, window);
  }
};

struct Reply {
  bool ok;
  Json value;
};

// An application over temp folders with a vault open.
// Its folders lie in `base` when given, else in a scratch folder of its own.
class RecordingApp {
 public:
  std::optional<test::ScratchDir> scratch;
  fs::path base;
  HookShell shell;
  App app;
  CommandTable table;
  fs::path vault;

  explicit RecordingApp(bool open_vault = true, const fs::path& in = {})
      : scratch(in.empty() ? std::make_optional<test::ScratchDir>() : std::nullopt),
        base(in.empty() ? scratch->path() : in),
        app(shell, Folders{base / "config", base / "data", base / "local", base / "documents"}),
        table(app),
        vault(base / "vault") {
    register_all_commands(table);
    if (open_vault) {
      auto v = zq::Vault::open(vault);
      if (!v) throw std::runtime_error("no vault");
      app.app_state().set(*v);
    }
  }
  ~RecordingApp() { shell.on_emit = nullptr; }

  Reply invoke(const std::string& name, Json args = Json::object()) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto answer = done->get_future();
    Invocation inv;
    inv.name = name;
    inv.payload = std::move(args);
    inv.respond = [done](bool ok, std::string json) { done->set_value({ok, Json::parse(json)}); };
    if (!table.invoke_handler(inv)) reject_unknown(inv);
    return answer.get();
  }
  std::string code(const std::string& name, Json args = Json::object()) {
    auto r = invoke(name, std::move(args));
    if (r.ok) return "ok";
    return r.value.is_string() ? "argument" : r.value["code"].get<std::string>();
  }
  fs::path recordings() const { return vault / speech::RECORDINGS_DIR; }
  std::size_t folder_count() const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(recordings(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  }
  speech::Record record(const std::string& id) const { return speech::read_record(recordings() / id).value(); }
  // Waits until the live recording has written `seconds`.
  bool recorded(float seconds) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto s = invoke("record_status").value;
      if (s.is_object() && s["seconds"].get<float>() >= seconds) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string start(const std::string& title = "Talk") {
    auto r = invoke("record_start", {{"input", "mic"}, {"title", title}, {"agenda", nullptr}});
    if (!r.ok || !r.value.is_string()) throw std::runtime_error("record_start: " + r.value.dump());
    return r.value.get<std::string>();
  }
};

using zq::speech::testing::probe;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A mono WAV as a recorder killed mid-way leaves it: a header still saying no data.
void crashed_wav(const fs::path& wav, std::size_t data_bytes) {
  std::string s = "RIFF";
  s.append(4, '\0');
  s += "WAVEfmt ";
  const unsigned char fmt[] = {16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0};
  s.append(reinterpret_cast<const char*>(fmt), sizeof fmt);
  s += "data";
  s.append(4, '\0');
  s.append(data_bytes, '\x10');
  std::ofstream(wav, std::ios::binary) << s;
}

void put_record(const fs::path& folder, const speech::Record& r) {
  fs::create_directories(folder);
  ASSERT_TRUE(speech::write_record(folder, r));
}

// Every "saving" share is at least 0.05 above the one before it, or 1 or more; the last is 1.
void expect_saving_steps(const std::vector<test::Event>& events) {
  ASSERT_FALSE(events.empty());
  float last = 0;
  for (const auto& e : events) {
    ASSERT_EQ(e.payload["kind"], "saving");
    EXPECT_FALSE(e.payload.contains("id"));
    float share = e.payload["share"].get<float>();
    EXPECT_TRUE(share >= 1.0f || share >= last + 0.05f - 1e-6f) << share << " after " << last;
    last = share;
  }
  EXPECT_EQ(last, 1.0f);
}

TEST(RecordingLive, RefusalsLeaveNothingBehind) {
  {
    RecordingApp t(false);
    for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
             {"record_start", {{"input", "mic"}, {"title", "x"}, {"agenda", nullptr}}},
             {"recording_info", Json::object()},
             {"delete_recording", {{"id", "rec-1"}}}})
      EXPECT_EQ(t.code(name, args), "err.vault.none") << name;
  }
  Daemon pa({});  // a sound server without a microphone or speakers
  RecordingApp t;
  auto mic = t.invoke("record_start", {{"input", "Mic"}, {"title", "x"}, {"agenda", nullptr}});
  ASSERT_FALSE(mic.ok);
  EXPECT_EQ(mic.value["code"], "err.record.write");
  EXPECT_EQ(mic.value["params"], Json({{"reason", "Mic"}}));
  EXPECT_FALSE(fs::exists(t.recordings()));
  EXPECT_EQ(t.invoke("recording_info").value, Json::parse(R"({"recordings":[]})"));

  // No microphone: the recorder's error, and the new folder is gone again.
  EXPECT_EQ(t.code("record_start", {{"input", "mic"}, {"title", "x"}, {"agenda", nullptr}}), "err.dictation.no_mic");
  EXPECT_EQ(t.folder_count(), 0u);
  EXPECT_EQ(t.code("record_start", {{"input", "system"}, {"title", "x"}}), "err.record.no_system");
  EXPECT_EQ(t.folder_count(), 0u);

  // Nothing live: status and pause answer null, mark and stop find nothing.
  EXPECT_TRUE(t.invoke("record_status").value.is_null());
  auto pause = t.invoke("record_pause", {{"paused", true}});
  EXPECT_TRUE(pause.ok && pause.value.is_null());
  EXPECT_EQ(t.code("record_pause", {{"paused", "yes"}}), "argument");
  auto odd = t.invoke("record_mark", {{"kind", "Important"}});
  EXPECT_EQ(odd.value["code"], "err.record.write");
  EXPECT_EQ(odd.value["params"]["reason"], "Important");
  EXPECT_EQ(t.code("record_mark", {{"kind", "decision"}}), "err.transcribe.missing");
  EXPECT_EQ(t.code("record_stop"), "err.transcribe.missing");
  EXPECT_EQ(t.code("delete_recording", {{"id", "rec-1/../x"}}), "err.transcribe.missing");
  EXPECT_EQ(t.code("delete_recording", {{"id", "rec-404"}}), "err.transcribe.missing");
}

TEST(RecordingLive, ListingRepairsCrashedRecordingsAndRefusesBusyDeletes) {
  RecordingApp t;
  speech::Record crashed;
  crashed.capturing = true;
  crashed.input = "mic";
  crashed.title = "Crashed";
  crashed.sound = "sound.wav";
  put_record(t.recordings() / "rec-1000", crashed);
  crashed_wav(t.recordings() / "rec-1000" / "sound.wav", 64000 + 1);
  speech::Record other;
  other.title = "Brought";
  other.sound = "sound.mp3";
  other.seconds = 12.5f;
  other.done = 3.25f;
  other.pieces = {{0, 1, "a", std::nullopt}, {1, 2, "b", 2}};
  other.note = "04-sources/Brought.md";
  put_record(t.recordings() / "rec-2000", other);
  put_record(t.recordings() / "notes", other);  // ids found on disk are not held to the id rule
  fs::create_directories(t.recordings() / "rec-3000");  // no record: left out
  fs::create_directories(t.recordings() / "rec-4000" / "recording.json");  // not a file: left out
  std::ofstream(t.recordings() / "loose.json") << "{}";

  {
    std::lock_guard l(t.app.recording().job_lock);
    t.app.recording().job = TranscriptionJob{"rec-2000", std::make_shared<std::atomic<bool>>(false)};
  }
  auto info = t.invoke("recording_info");
  ASSERT_TRUE(info.ok) << info.value.dump();
  Json want = Json::parse(R"({"recordings":[
    {"id":"rec-2000","title":"Brought","seconds":12.5,"done":3.25,"pieces":2,"finished":false,"writing":true,"note":"04-sources/Brought.md","live":false},
    {"id":"rec-1000","title":"Crashed","seconds":2.0,"done":0.0,"pieces":0,"finished":false,"writing":false,"note":null,"live":false},
    {"id":"notes","title":"Brought","seconds":12.5,"done":3.25,"pieces":2,"finished":false,"writing":false,"note":"04-sources/Brought.md","live":false}]})");
  EXPECT_EQ(info.value, want);
  EXPECT_EQ(info.value["recordings"][0].begin().key(), "id");
  // The crash is mended on disk: whole frames, a matching header, no longer capturing.
  auto repaired = t.record("rec-1000");
  EXPECT_FALSE(repaired.capturing);
  EXPECT_EQ(repaired.seconds, 2.0f);
  EXPECT_EQ(fs::file_size(t.recordings() / "rec-1000" / "sound.wav"), 44u + 64000u);
  auto p = probe(t.recordings() / "rec-1000" / "sound.wav");
  EXPECT_EQ(p["sample_rate"], "16000");
  EXPECT_NEAR(std::stod(p["duration"]), 2.0, 0.01);

  // A recording being transcribed is not deleted; once the transcription is over it is, and its
  // note is not touched.
  EXPECT_EQ(t.code("delete_recording", {{"id", "rec-2000"}}), "err.transcribe.busy");
  EXPECT_TRUE(fs::exists(t.recordings() / "rec-2000" / "recording.json"));
  {
    std::lock_guard l(t.app.recording().job_lock);
    t.app.recording().job.reset();
  }
  auto del = t.invoke("delete_recording", {{"id", "rec-2000"}});
  ASSERT_TRUE(del.ok) << del.value.dump();
  EXPECT_TRUE(del.value.is_null());
  EXPECT_FALSE(fs::exists(t.recordings() / "rec-2000"));
  EXPECT_EQ(t.invoke("recording_info").value["recordings"].size(), 2u);
}

TEST(RecordingLive, RecordMarkPauseAndStopIntoMp3) {
  Daemon pa({});
  PipeMicrophone mic(pa);
  RecordingApp t;
  std::ofstream(t.vault / "02-notes" / "Agenda.md") << "# Agenda\n";
  auto started =
      t.invoke("record_start", {{"input", "mic"}, {"title", "  Lecture one \n"}, {"agenda", "02-notes/None.md"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const std::string id = started.value.get<std::string>();
  EXPECT_TRUE(speech::valid_recording_id(id));
  EXPECT_EQ(id.rfind("rec-", 0), 0u);
  auto first = t.record(id);
  EXPECT_TRUE(first.capturing);
  EXPECT_EQ(first.input, "mic");
  EXPECT_EQ(first.title, "Lecture one");
  EXPECT_EQ(first.sound, "sound.wav");
  EXPECT_FALSE(first.agenda);  // names no note: dropped

  // One recording at a time; the refused start changes nothing on disk.
  EXPECT_EQ(t.code("record_start", {{"input", "both"}, {"title", "second"}, {"agenda", "02-notes/Agenda.md"}}),
            "err.record.busy");
  EXPECT_EQ(t.folder_count(), 1u);
  EXPECT_EQ(t.code("delete_recording", {{"id", id}}), "err.transcribe.busy");
  EXPECT_TRUE(t.app.models().hooks.recording_live());  // a vault move is refused meanwhile

  ASSERT_TRUE(t.recorded(1.0f));
  auto status = t.invoke("record_status").value;
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["paused"], false);
  EXPECT_EQ(status["mic_silent"], false);
  EXPECT_EQ(status["ended"], false);
  EXPECT_GT(status["level"].get<float>(), 0.05f);
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "seconds", "level", "paused", "mic_silent", "ended"}));

  auto mark = t.invoke("record_mark", {{"kind", "important"}});
  ASSERT_TRUE(mark.ok) << mark.value.dump();
  EXPECT_GE(mark.value.get<float>(), 1.0f);
  ASSERT_TRUE(t.invoke("record_pause", {{"paused", true}}).ok);
  EXPECT_EQ(t.invoke("record_status").value["paused"], true);
  ASSERT_TRUE(t.invoke("record_pause", {{"paused", false}}).ok);
  auto second_mark = t.invoke("record_mark", {{"kind", "action"}}).value.get<float>();
  auto marked = t.record(id).marks;
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0], (speech::Mark{mark.value.get<float>(), "important"}));
  EXPECT_EQ(marked[1], (speech::Mark{second_mark, "action"}));

  // The live recording is listed as live and is not taken for a crashed one.
  auto info = t.invoke("recording_info").value["recordings"];
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["live"], true);
  EXPECT_TRUE(t.record(id).capturing);

  ASSERT_TRUE(t.recorded(2.0f));
  auto stopped = t.invoke("record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  const Json& c = stopped.value;
  EXPECT_EQ(c["id"], id);
  EXPECT_EQ(c["title"], "Lecture one");
  EXPECT_EQ(fs::path(c["path"].get<std::string>()), t.recordings() / id / "sound.mp3");
  EXPECT_TRUE(c["service"].is_null());
  EXPECT_EQ(c["partly"], false);
  const fs::path folder = t.recordings() / id;
  EXPECT_FALSE(fs::exists(folder / "sound.wav"));
  auto p = probe(folder / "sound.mp3");
  EXPECT_EQ(p["codec_name"], "mp3");
  EXPECT_EQ(p["sample_rate"], "16000");
  EXPECT_EQ(p["channels"], "1");
  EXPECT_GE(c["seconds"].get<float>(), 2.0f);
  EXPECT_NEAR(std::stod(p["duration"]), c["seconds"].get<double>(), 0.15);
  expect_saving_steps(t.shell.events("recording"));

  auto done = t.record(id);
  EXPECT_FALSE(done.capturing);
  EXPECT_EQ(done.sound, "sound.mp3");
  EXPECT_EQ(done.seconds, c["seconds"].get<float>());
  // Times reach the page in their shortest form, as the record holds them.
  EXPECT_EQ(c["seconds"].dump(), zq::format_f32(done.seconds));
  EXPECT_EQ(mark.value.dump(), zq::format_f32(done.marks[0].at));
  EXPECT_EQ(done.marks, marked);
  EXPECT_TRUE(t.invoke("record_status").value.is_null());
  EXPECT_FALSE(t.app.models().hooks.recording_live());

  // The sound is kept out of the history, by one line however often recording starts.
  auto restarted = t.invoke("record_start", {{"input", "mic"}, {"title", "Again"}, {"agenda", "02-notes/Agenda.md"}});
  ASSERT_TRUE(restarted.ok) << restarted.value.dump();
  const std::string again = restarted.value.get<std::string>();
  EXPECT_EQ(t.record(again).agenda, "02-notes/Agenda.md");
  ASSERT_TRUE(t.invoke("record_stop").ok);
  std::string exclude = read_file(t.vault / ".git" / "info" / "exclude");
  const std::string line = std::string(speech::SOUND_EXCLUDE) + "\n";
  EXPECT_NE(exclude.find(line), std::string::npos);
  EXPECT_EQ(exclude.find(line), exclude.rfind(line));

  ASSERT_TRUE(t.invoke("delete_recording", {{"id", again}}).ok);
  EXPECT_FALSE(fs::exists(t.recordings() / again));
  EXPECT_TRUE(fs::exists(folder / "sound.mp3"));

  // The agenda is kept in the vault's own form of its path, as a later change keeps it.
  auto third = t.invoke("record_start", {{"input", "mic"}, {"title", "Third"}, {"agenda", "02-notes\\.\\Agenda.md"}});
  ASSERT_TRUE(third.ok) << third.value.dump();
  EXPECT_EQ(t.record(third.value.get<std::string>()).agenda, "02-notes/Agenda.md");
  ASSERT_TRUE(t.invoke("record_stop").ok);
}

TEST(RecordingLive, ListingNeitherRepairsNorShowsFilesOutsideARecordingsFolder) {
  RecordingApp t;
  fs::create_directories(t.vault / "02-notes");
  const std::string victim_text = "---\ntags: [kept]\n---\n\nThe note's own words, long enough to be cut.\n";
  std::ofstream(t.vault / "02-notes" / "victim.md") << victim_text;
  crashed_wav(t.base / "outside.wav", 64000 + 1);
  crashed_wav(t.base / "linked.wav", 64000 + 1);
  const std::string outside_bytes = read_file(t.base / "outside.wav");
  speech::Record crashed;
  crashed.capturing = true;
  crashed.input = "mic";
  crashed.title = "Crashed";
  struct Case {
    std::string id, sound;
  };
  for (const Case& c : {Case{"rec-1", "../../../02-notes/victim.md"}, Case{"rec-2", (t.base / "outside.wav").string()},
                        Case{"rec-3", "sound.wav"}}) {
    crashed.sound = c.sound;
    put_record(t.recordings() / c.id, crashed);
  }
  fs::create_symlink(t.base / "linked.wav", t.recordings() / "rec-3" / "sound.wav");
  // A recording folder that is itself a link out of the vault.
  crashed.sound = "sound.wav";
  put_record(t.base / "elsewhere", crashed);
  crashed_wav(t.base / "elsewhere" / "sound.wav", 64000 + 1);
  fs::create_directory_symlink(t.base / "elsewhere", t.recordings() / "rec-4");
  // A kept note path that breaks the vault's path rule reaches the page as none.
  speech::Record listed;
  listed.title = "Listed";
  listed.sound = "sound.mp3";
  listed.note = "../../outside.md";
  put_record(t.recordings() / "rec-5", listed);

  auto info = t.invoke("recording_info");
  ASSERT_TRUE(info.ok) << info.value.dump();
  ASSERT_EQ(info.value["recordings"].size(), 1u) << info.value.dump();
  EXPECT_EQ(info.value["recordings"][0]["id"], "rec-5");
  EXPECT_EQ(info.value["recordings"][0]["note"], nullptr);
  EXPECT_EQ(read_file(t.vault / "02-notes" / "victim.md"), victim_text);
  EXPECT_EQ(read_file(t.base / "outside.wav"), outside_bytes);
  EXPECT_EQ(read_file(t.base / "linked.wav"), outside_bytes);
  EXPECT_EQ(read_file(t.base / "elsewhere" / "sound.wav"), outside_bytes);
  EXPECT_TRUE(speech::read_record(t.base / "elsewhere")->capturing);
  for (std::string id : {"rec-1", "rec-2", "rec-3", "rec-4"})
    EXPECT_EQ(t.code("delete_recording", {{"id", id}}), id == "rec-4" ? "err.transcribe.missing" : "ok") << id;
  EXPECT_EQ(read_file(t.base / "linked.wav"), outside_bytes);
  EXPECT_TRUE(fs::exists(t.base / "elsewhere" / "recording.json"));
}

TEST(RecordingLive, StopKeepsWhatChangedWhileSavingAndFallsBack) {
  Daemon pa({});
  PipeMicrophone mic(pa);
  RecordingApp t;
  std::ofstream(t.vault / "02-notes" / "Plan.md") << "# Plan\n";

  // While the sound is saved: a mark and an agenda are written, the list leaves the recording
  // alone, a deletion is refused and a new recording may start.
  const std::string id = t.start("Meeting");
  ASSERT_TRUE(t.recorded(1.0f));
  ASSERT_TRUE(t.invoke("record_mark", {{"kind", "decision"}}).ok);
  bool once = false;
  std::vector<std::string> seen_while_saving;
  t.shell.on_emit = [&](std::string_view event, const Json&) {
    if (event != "recording" || once) return;
    once = true;
    RecordingState& st = t.app.recording();
    {
      std::lock_guard l(st.record_lock);
      auto r = speech::read_record(t.recordings() / id).value();
      r.marks.push_back({0.5f, "action"});
      r.agenda = "02-notes/Plan.md";
      ASSERT_TRUE(speech::write_record(t.recordings() / id, r));
    }
    seen_while_saving.push_back(t.code("delete_recording", {{"id", id}}));
    auto rows = t.invoke("recording_info").value["recordings"];
    seen_while_saving.push_back(rows[0]["live"].dump());
    seen_while_saving.push_back(t.record(id).capturing ? "capturing" : "repaired");
    seen_while_saving.push_back(t.app.models().hooks.recording_live() ? "vault busy" : "vault free");
  };
  auto stopped = t.invoke("record_stop");
  ASSERT_TRUE(stopped.ok) << stopped.value.dump();
  t.shell.on_emit = nullptr;
  EXPECT_EQ(seen_while_saving, (std::vector<std::string>{"err.transcribe.busy", "false", "capturing", "vault busy"}));
  auto kept = t.record(id);
  EXPECT_FALSE(kept.capturing);
  EXPECT_EQ(kept.sound, "sound.mp3");
  EXPECT_EQ(kept.agenda, "02-notes/Plan.md");
  ASSERT_EQ(kept.marks.size(), 2u);
  EXPECT_EQ(kept.marks[0].kind, "decision");
  EXPECT_EQ(kept.marks[1], (speech::Mark{0.5f, "action"}));

  // "sound.mp3" cannot be written (a folder holds its name): the sound becomes M4A at 48 kHz.
  const std::string m4a = t.start("Fallback");
  fs::create_directories(t.recordings() / m4a / "sound.mp3" / "taken");
  ASSERT_TRUE(t.recorded(1.0f));
  t.shell.clear_events();
  auto second = t.invoke("record_stop");
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(fs::path(second.value["path"].get<std::string>()).filename(), "sound.m4a");
  auto p = probe(t.recordings() / m4a / "sound.m4a");
  EXPECT_EQ(p["codec_name"], "aac");
  EXPECT_EQ(p["sample_rate"], "48000");
  EXPECT_NEAR(std::stod(p["duration"]), second.value["seconds"].get<double>(), 0.15);
  EXPECT_EQ(t.record(m4a).sound, "sound.m4a");
  EXPECT_FALSE(fs::exists(t.recordings() / m4a / "sound.wav"));

  // Neither can be written: "sound.wav" stays and the record keeps naming it.
  const std::string wav = t.start("Kept");
  fs::create_directories(t.recordings() / wav / "sound.mp3" / "taken");
  fs::create_directories(t.recordings() / wav / "sound.m4a" / "taken");
  ASSERT_TRUE(t.recorded(0.5f));
  auto third = t.invoke("record_stop");
  ASSERT_TRUE(third.ok) << third.value.dump();
  EXPECT_EQ(fs::path(third.value["path"].get<std::string>()).filename(), "sound.wav");
  EXPECT_EQ(t.record(wav).sound, "sound.wav");
  EXPECT_EQ(probe(t.recordings() / wav / "sound.wav")["codec_name"], "pcm_s16le");

  // The record cannot be written at the end (a folder took its name while the sound was saved):
  // the error is answered, and the WAV, which the record still names, stays.
  const std::string unwritable = t.start("Unwritable");
  ASSERT_TRUE(t.recorded(0.5f));
  const fs::path f = t.recordings() / unwritable;
  t.shell.on_emit = [&, done = false](std::string_view, const Json&) mutable {
    if (done) return;
    done = true;
    std::lock_guard l(t.app.recording().record_lock);
    fs::rename(f / "recording.json", f / "moved.json");
    fs::create_directories(f / "recording.json" / "taken");
  };
  auto failed = t.invoke("record_stop");
  t.shell.on_emit = nullptr;
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "err.transcribe.read");
  EXPECT_TRUE(fs::exists(f / "sound.wav"));
  EXPECT_FALSE(fs::exists(f / "sound.mp3"));
  EXPECT_EQ(probe(f / "sound.wav")["codec_name"], "pcm_s16le");

  // The microphone is unplugged mid-way: the status shows the end, and stopping keeps what was
  // written before.
  const std::string gone = t.start("Unplugged");
  ASSERT_TRUE(t.recorded(0.5f));
  ASSERT_EQ(PulseDaemon::run({"pactl", "unload-module", "module-pipe-source"}), 0);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (t.invoke("record_status").value["ended"] != true && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.invoke("record_status").value["ended"], true);
  auto fourth = t.invoke("record_stop");
  ASSERT_TRUE(fourth.ok) << fourth.value.dump();
  EXPECT_GE(fourth.value["seconds"].get<float>(), 0.5f);
  EXPECT_EQ(t.record(gone).sound, "sound.mp3");
  EXPECT_FALSE(t.record(gone).capturing);
}

constexpr const char* CHILD_BASE = "ZARNI_RECORDING_CHILD_BASE";

// Run only by the test below, in a process of its own: records into the vault under the folder
// named by the environment until it is killed.
TEST(RecordingLiveChild, RecordsUntilKilled) {
  const char* base = std::getenv(CHILD_BASE);
  if (!base) GTEST_SKIP() << "started only by RecordingLive.AKilledRecordingIsListedWithWhatItWrote";
  RecordingApp t(true, base);
  t.start("Killed");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(RecordingLive, AKilledRecordingIsListedWithWhatItWrote) {
  Daemon pa({});
  PipeMicrophone mic(pa);
  test::ScratchDir dir;
  // The child's environment and arguments are made before the fork: after it only exec runs.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.push_back(*e);
  env_text.push_back(std::string(CHILD_BASE) + "=" + dir.path().string());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RecordingLiveChild.RecordsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(self.c_str(), argv, env.data());
    ::_exit(127);
  }
  // Killed once well over a second of sound is in the file, whatever its header says by then.
  const fs::path recordings = dir.path() / "vault" / speech::RECORDINGS_DIR;
  fs::path wav;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (wav.empty() && std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    for (fs::directory_iterator it(recordings, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto f = it->path() / "sound.wav";
      if (fs::exists(f, ec) && fs::file_size(f, ec) >= 44 + 48000 && !ec) wav = f;
    }
    if (wav.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(wav.empty()) << "the child recorded nothing";
  const std::string id = wav.parent_path().filename().string();
  const float written = float((fs::file_size(wav) - 44) / 2) / 16000.0f;

  RecordingApp t(true, dir.path());
  ASSERT_TRUE(t.record(id).capturing);
  auto rows = t.invoke("recording_info").value["recordings"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);
  EXPECT_EQ(rows[0]["live"], false);
  EXPECT_EQ(rows[0]["seconds"].get<float>(), written);
  EXPECT_FALSE(t.record(id).capturing);
  EXPECT_EQ(t.record(id).sound, "sound.wav");
  auto p = probe(wav);
  EXPECT_EQ(p["codec_name"], "pcm_s16le");
  EXPECT_NEAR(std::stod(p["duration"]), written, 0.01);
}

}  // namespace
}  // namespace zarni
