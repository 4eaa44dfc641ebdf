// The recording commands of the text side through the real dispatcher, over a temp vault with its
// history: a sound file brought through the dialog and transcribed by the production Google client
// against a loopback fake (held between pieces where a test stops or races it), the busy and
// refusal cases, the recording's note and its history, and minutes with a scripted back end.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "../libs/zq-ai/tests/support/scripted_provider.h"
#include "../libs/zq-platform/tests/support/scripted_server.h"
#include "../libs/zq-speech/tests/support/pulse_daemon.h"
#include "commands/ai.h"
#include "commands/dictation.h"
#include "commands/notes.h"
#include "commands/recording.h"
#include "commands/recording_text.h"
#include "support/test_app.h"
#include "zq/i18n.h"
#include "zq/speech/encode.h"
#include "zq/speech/record.h"

namespace zarni {
namespace {

namespace fs = std::filesystem;
namespace speech = zq::speech;
namespace ai = zq::ai;
using test::TestApp;
using zq::Json;
using zq::testing::Connection;
using zq::testing::http_reply;
using zq::testing::RecordedRequest;
using zq::testing::ScriptedServer;

// The tests copy or compress this sound and leave it as it is. Several scripts below count on
// Google being asked twice for it, one request for each of its two pieces.
const fs::path SPEECH = fs::path(ZARNI_BUILD_DIR) / "speech-fixtures" / "speech-16k.wav";

// An empty text stands for a piece in which nothing was heard: the service answers an empty result
// list, not an empty transcript.
std::string google_answer(const std::string& text) {
  if (text.empty()) return R"({"results":[]})";
  // The extra brace levels make the arrays. For "Said." the text is
  // {"results":[{"alternatives":[{"transcript":"Said."}]}]}; with one level fewer an array would
  // turn into a plain object.
  return Json{{"results", {{{"alternatives", {{{"transcript", text}}}}}}}}.dump();
}

// The Google speech service on loopback: answers the scripted texts in turn; with `hold_first`
// the first request waits until the test releases it.
struct GoogleFake {
  // Taken by the order of arrival. A request past the end of the list gets the empty answer, so a
  // script shorter than the sound adds no further pieces.
  std::vector<std::string> texts;
  bool hold_first = false;
  // Raised on the server's side while the test reads it, hence atomic. A test that expects no
  // upload checks that it is still 0.
  std::atomic<std::size_t> seen{0};
  // Declared last on purpose: the handler uses the members above, so they must be built before the
  // server can call it and must outlive it when the members are destroyed in reverse order.
  ScriptedServer server;
  explicit GoogleFake(std::vector<std::string> answers, bool hold = false)
      : texts(std::move(answers)), hold_first(hold), server([this](const RecordedRequest&, Connection& c) {
          // The old value is this request's own index, taken in one step, so two requests can't
          // get the same text.
          std::size_t n = seen++;
          // The request has been counted and received at this point but not answered, which lets a
          // test act while a piece is in work.
          if (n == 0 && hold_first) c.hold();
          c.write(http_reply(200, "application/json", google_answer(n < texts.size() ? texts[n] : "")));
        }) {
    // The client finds the fake through this variable, so the fake has to exist before a
    // transcription starts. setenv copies the string, so the temporary may go.
    setenv("ZARNI_TEST_GOOGLE_SPEECH_BASE", server.base().c_str(), 1);
  }
  // A held request is let go first; otherwise a test that returned early on a failed ASSERT would
  // leave the handler waiting while the server is being torn down.
  ~GoogleFake() {
    server.release();
    unsetenv("ZARNI_TEST_GOOGLE_SPEECH_BASE");
  }
};

class RecordingText : public ::testing::Test {
 protected:
  TestApp t;
  // Known once SetUp has made the vault, and empty until then.
  fs::path root;
  // Built from `t`, so it must stay declared after it. It lies outside the vault, as the files a
  // user picks in the dialog may.
  fs::path sounds = t.root.path() / "sounds";

  void SetUp() override {
    // True selects the English texts, which the tests compare word for word, such as the dialog
    // title and the headings of the note.
    zq::i18n::set_language(true);
    ASSERT_TRUE(t.invoke("create_default_vault").ok);
    root = t.app.app_state().vault().value().root();
    // Speech through Google Cloud alone, its key from the test.
    t.app.dictation().services.read_key = [](std::string_view) -> std::expected<std::optional<std::string>, std::string> {
      // The name asked for is ignored, so every key lookup succeeds with the same key. The
      // ElevenLabs test relies on this too.
      return std::optional<std::string>("g-key");
    };
    // Both engine fields are set, so the test does not depend on which of them the language
    // selects.
    ASSERT_TRUE(t.invoke("set_dictation_options", {{"language", "en"}, {"engine", "google"}, {"engineEn", "google"}}).ok);
    fs::create_directories(sounds);
  }
  void TearDown() override {
    // The worker of the last transcription ends before the fakes and the vault go.
    std::lock_guard l(t.app.recording().worker_lock);
    // The check is needed because some tests start no transcription, and joining a thread that is
    // not joinable throws.
    if (t.app.recording().worker.joinable()) t.app.recording().worker.join();
  }

  // The dialog answers `path`; choose_recording's answer.
  Json choose(const fs::path& path) {
    // Queued before the command runs, because the dialog takes its answer from the queue; with
    // nothing queued it answers as if cancelled. Going through the command also registers the path
    // as chosen, without which start_recording refuses it.
    t.shell.queue.push(path);
    auto r = t.invoke("choose_recording");
    EXPECT_TRUE(r.ok) << r.json;
    return r.value();
  }
  // Gives back the new recording's id as soon as the run has started; the text arrives later
  // through events, so callers wait with ended(). The null id asks for a new recording. On a
  // refusal the result is "", which no event carries.
  std::string start_brought(const fs::path& path) {
    auto r = t.invoke("start_recording", {{"path", zq::path_text(path)}, {"id", nullptr}});
    EXPECT_TRUE(r.ok) << r.json;
    return r.ok ? r.value().get<std::string>() : "";
  }
  // Waits for any of the three ways a run can end, so true does not mean success: callers look at
  // the last event or the record. The id is compared because one test may run several recordings.
  bool ended(const std::string& id) {
    return t.shell.wait_for(
        [&](const test::Event& e) {
          return e.name == "recording" && e.payload["id"] == id &&
                 (e.payload["kind"] == "done" || e.payload["kind"] == "stopped" || e.payload["kind"] == "failed");
        },
        std::chrono::seconds(120));
  }
  // Keeps the order in which the events were sent, which the tests use to check the steps of a run
  // by index.
  std::vector<Json> events_of(const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : t.shell.events("recording"))
      if (e.payload["id"] == id) out.push_back(e.payload);
    return out;
  }
  // Reads the file on disk rather than the app's state, so it shows what was really stored. An
  // unreadable record throws and fails the test.
  speech::Record record(const std::string& id) {
    return speech::read_record(root / speech::RECORDINGS_DIR / id).value();
  }
  // Success gives "ok", so a command that should have been refused shows up as a plain mismatch in
  // the comparison.
  std::string code(const test::Reply& r) { return r.ok ? "ok" : r.value()["code"].get<std::string>(); }
  // The upper-case extension is deliberate: the recording's own copy is expected to be named
  // "sound.mp3", in lower case.
  fs::path talk_mp3() {
    fs::path mp3 = sounds / "Talk.MP3";
    EXPECT_TRUE(speech::compress_recording(SPEECH, mp3, speech::Compression::Mp3, [](float) {}));
    return mp3;
  }
  // A recording made by hand with these pieces.
  std::string made(const std::vector<speech::PieceRecord>& pieces, const std::string& title = "Meeting") {
    auto folder = speech::create_recording_folder(root, speech::now_unix_ms()).value();
    speech::Record r;
    r.title = title;
    // The name alone is stored and no such file is made. Reading, editing and note writing work
    // without it, while a run started on this record ends as "failed" in the decoder.
    r.sound = "sound.mp3";
    r.seconds = 10;
    r.pieces = pieces;
    EXPECT_TRUE(speech::write_record(folder.folder, r));
    return folder.id;
  }
};

TEST_F(RecordingText, ABroughtFileIsCopiedTitledAndTranscribedToTheEnd) {
  GoogleFake fake({"The quick brown fox.", "Dictation writes."});
  fs::path mp3 = talk_mp3();
  Json chosen = choose(mp3);
  EXPECT_EQ(t.shell.queue.titles().back(), "Choose a recording");
  // A file that has just been chosen is not a recording yet; the id comes from start_recording.
  EXPECT_EQ(chosen["id"], nullptr);
  EXPECT_EQ(chosen["path"], zq::path_text(mp3));
  EXPECT_EQ(chosen["title"], "Talk");
  EXPECT_GT(chosen["seconds"].get<double>(), 4.0);
  EXPECT_EQ(chosen["service"], "Google Cloud");
  EXPECT_EQ(chosen["partly"], false);

  std::string id = start_brought(mp3);
  ASSERT_TRUE(id.starts_with("rec-")) << id;
  ASSERT_TRUE(ended(id));
  auto events = events_of(id);
  EXPECT_EQ(events.back(), (Json{{"kind", "done"}, {"id", id}}));
  auto r = record(id);
  EXPECT_EQ(r.title, "Talk");
  EXPECT_EQ(r.sound, "sound.mp3");
  EXPECT_TRUE(fs::is_regular_file(root / speech::RECORDINGS_DIR / id / "sound.mp3"));
  EXPECT_EQ(r.language, "en");
  EXPECT_EQ(r.engine, "Google Cloud");
  EXPECT_TRUE(r.finished);
  // The end of the run sets done to the whole length, whatever the time at which the last piece
  // ended.
  EXPECT_EQ(r.done, r.seconds);
  ASSERT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces[0].text, "The quick brown fox.");
  EXPECT_EQ(r.pieces[1].speaker, std::nullopt);
  // Every progress holds done within the length; Total first, then one per piece and the close.
  std::size_t progress = 0;
  for (const auto& e : events)
    if (e["kind"] == "progress") {
      ++progress;
      EXPECT_LE(e["done"].get<double>(), e["seconds"].get<double>());
    }
  // One for the total, two for each of the two pieces (one carrying its text, one moving done) and
  // one for the close: 1 + 4 + 1 = 6. A piece without text would give one instead of two.
  EXPECT_EQ(progress, 1u + 2u * 2u + 1u);
  // The transcription counted as work sent out while it ran.
  auto activity = t.shell.events("ai-activity");
  ASSERT_GE(activity.size(), 2u);
  // Google Cloud is outside the machine, so the run counts under "sent" and not under "local"; the
  // count must fall back to 0 at the end.
  EXPECT_EQ(activity.front().payload, (Json{{"sent", 1}, {"local", 0}}));
  EXPECT_EQ(activity.back().payload, (Json{{"sent", 0}, {"local", 0}}));
  std::ifstream exclude(root / ".git" / "info" / "exclude");
  std::string lines((std::istreambuf_iterator<char>(exclude)), {});
  // The copied sounds are kept out of the vault's Git history by this pattern, which matches the
  // sound files but not recording.json beside them.
  EXPECT_NE(lines.find("attachments/recordings/*/sound.*"), std::string::npos);

  auto view = t.invoke("read_recording", {{"id", id}});
  ASSERT_TRUE(view.ok) << view.json;
  EXPECT_EQ(view.value()["writing"], false);
  EXPECT_EQ(view.value()["sound"], zq::path_text(root / speech::RECORDINGS_DIR / id / "sound.mp3"));
  EXPECT_EQ(view.value()["pieces"][0]["speaker"], nullptr);
  // A recording is transcribed once.
  EXPECT_EQ(code(t.invoke("start_recording", {{"path", ""}, {"id", id}})), "err.transcribe.busy");
  // Asking about a finished recording is still allowed, although starting it again is refused.
  auto again = t.invoke("recording_chosen", {{"id", id}});
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.value()["id"], id);
}

// A float holds at most about 3.4028e38, so the end time 3.5e38 in the answer would become
// infinity, for which JSON has no number. The time has to be held at the largest float for the
// stored record to be read again.
TEST_F(RecordingText, AWordTimePastTheFloatRangeKeepsTheRecordingReadableAndListed) {
  // ElevenLabs transcribes the whole file in one request, with the time of each word.
  ScriptedServer eleven([](const RecordedRequest&, Connection& c) {
    c.write(http_reply(200, "application/json",
                       R"({"text":"Hello there.","words":[)"
                       R"({"text":"Hello","type":"word","start":0.1,"end":0.5,"speaker_id":"a"},)"
                       R"({"text":" ","type":"spacing","start":0.5,"end":0.6},)"
                       R"({"text":"there.","type":"word","start":0.6,"end":3.5e38,"speaker_id":"a"}]})"));
  });
  // Restores the environment when the test leaves by a failed ASSERT as well, so that later tests
  // do not reach for a server that is gone.
  struct Hook {
    explicit Hook(const std::string& base) { setenv("ZARNI_TEST_ELEVENLABS_BASE", base.c_str(), 1); }
    ~Hook() { unsetenv("ZARNI_TEST_ELEVENLABS_BASE"); }
  } hook(eleven.base());
  ASSERT_TRUE(
      t.invoke("set_dictation_options", {{"language", "en"}, {"engine", "elevenlabs"}, {"engineEn", "elevenlabs"}}).ok);
  fs::path mp3 = talk_mp3();
  choose(mp3);
  std::string id = start_brought(mp3);
  ASSERT_TRUE(ended(id));
  EXPECT_EQ(events_of(id).back(), (Json{{"kind", "done"}, {"id", id}}));

  auto view = t.invoke("read_recording", {{"id", id}});
  ASSERT_TRUE(view.ok) << view.json << "\n"
                       << zq::read_file(root / speech::RECORDINGS_DIR / id / "recording.json").value_or("");
  // Both words have the same speaker and follow closely, so they make one piece that ends with the
  // second word's time.
  ASSERT_EQ(view.value()["pieces"].size(), 1u);
  EXPECT_EQ(view.value()["pieces"][0]["text"], "Hello there.");
  // The view gives a double; it is narrowed to float again so that the comparison does not depend
  // on how many digits were written.
  EXPECT_EQ(float(view.value()["pieces"][0]["end"].get<double>()), std::numeric_limits<float>::max());
  auto info = t.invoke("recording_info");
  ASSERT_TRUE(info.ok) << info.json;
  std::vector<std::string> listed;
  for (const auto& row : info.value()["recordings"]) listed.push_back(row["id"].get<std::string>());
  // The recording must also appear in the list, which reads the stored record once more.
  EXPECT_EQ(listed, std::vector<std::string>{id});
}

TEST_F(RecordingText, WithoutAnExtensionTheSoundIsBinAndAnEmptyPieceMovesDoneOnly) {
  GoogleFake fake({"", "Said."});
  // The content is still WAV, so the decoder has to recognise the sound without help from the
  // name.
  fs::path bare = sounds / "lecture";
  fs::copy_file(SPEECH, bare);
  choose(bare);
  std::string id = start_brought(bare);
  ASSERT_TRUE(ended(id));
  auto r = record(id);
  EXPECT_EQ(r.sound, "sound.bin");
  EXPECT_EQ(r.title, "lecture");
  // Two requests were answered but one piece is stored: an answer without text adds none.
  ASSERT_EQ(r.pieces.size(), 1u);
  EXPECT_EQ(r.pieces[0].text, "Said.");
  EXPECT_TRUE(r.finished);
  auto events = events_of(id);
  // Total, the first piece's progress (no piece), the second's piece and progress, the close.
  ASSERT_EQ(events.size(), 6u);
  // events[0] is the total, so index 1 belongs to the silent first piece, and done moves although
  // there is nothing to show.
  EXPECT_GT(events[1]["done"].get<double>(), 0.0);
  EXPECT_EQ(events[2]["done"], events[1]["done"]);  // the piece itself does not move done
  EXPECT_GT(events[3]["done"].get<double>(), events[2]["done"].get<double>());
}

TEST_F(RecordingText, AnExtensionTheRecordCannotKeepAsAFileNameGivesBin) {
  GoogleFake fake({"Said."});
  // The name holds a single backslash, which Linux allows in a file name. The extension ".w\av"
  // would carry it into the recording's own file name, so "sound.bin" is used in its place.
  fs::path odd = sounds / "talk.w\\av";
  fs::copy_file(SPEECH, odd);
  choose(odd);
  std::string id = start_brought(odd);
  ASSERT_TRUE(ended(id));
  auto r = record(id);
  EXPECT_EQ(r.sound, "sound.bin");
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(fs::exists(root / speech::RECORDINGS_DIR / id / "sound.bin"));
}

TEST_F(RecordingText, OnlyAFileTheDialogAnsweredIsBroughtAndAFolderIsRefused) {
  GoogleFake fake({});
  fs::path wav = sounds / "other.wav";
  fs::copy_file(SPEECH, wav);
  // The file exists and is a proper sound; it is refused because no dialog has answered it.
  auto r = t.invoke("start_recording", {{"path", zq::path_text(wav)}, {"id", nullptr}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value()["code"], "err.transcribe.read");
  EXPECT_EQ(r.value()["params"]["reason"], zq::path_text(wav));
  // A folder is not a file even when it was answered.
  {
    // The set is filled by hand to get past the check on chosen paths, so that the refusal below
    // must come from the path being a folder.
    std::lock_guard l(t.app.recording().chosen_lock);
    t.app.recording().chosen_paths.insert(sounds);
  }
  // The id is left out here, where other calls send null; both ask for a new recording.
  r = t.invoke("start_recording", {{"path", zq::path_text(sounds)}});
  EXPECT_EQ(r.value()["params"]["reason"], zq::path_text(sounds));
  // A refusal must come before the recording's folder is made, or each failed attempt would leave
  // an empty one behind.
  EXPECT_FALSE(fs::exists(root / speech::RECORDINGS_DIR));
  // The refusals gave the slot back; a cancelled dialog answers null.
  EXPECT_EQ(t.invoke("choose_recording").json, "null");
  choose(wav);
  std::string id = start_brought(wav);
  EXPECT_FALSE(id.empty());
  ASSERT_TRUE(ended(id));
  // Missing, malformed and deleted ids.
  for (const char* bad : {"rec_1", "../x", "rec-404"})
    EXPECT_EQ(code(t.invoke("start_recording", {{"path", ""}, {"id", bad}})), "err.transcribe.missing") << bad;
  EXPECT_FALSE(t.invoke("start_recording", {{"id", id}}).ok);  // "path" is required
  // Stopping when the run has already ended is no error.
  EXPECT_EQ(t.invoke("stop_recording").json, "null");

  // Without the local model the engine fails before any dialog opens.
  ASSERT_TRUE(t.invoke("set_dictation_options", {{"language", "bn"}, {"engine", "local"}, {"engineEn", "local"}}).ok);
  // Counted before the three calls, so that the comparison after them proves that none of them
  // opened a dialog.
  const std::size_t dialogs = t.shell.queue.titles().size();
  EXPECT_EQ(code(t.invoke("choose_recording")), "err.dictation.model_missing");
  EXPECT_EQ(code(t.invoke("recording_chosen", {{"id", id}})), "err.dictation.model_missing");
  EXPECT_EQ(code(t.invoke("start_recording", {{"path", zq::path_text(wav)}})), "err.dictation.model_missing");
  EXPECT_EQ(t.shell.queue.titles().size(), dialogs);
}

TEST_F(RecordingText, ASoundOutsideItsFolderIsNeitherUploadedNorShown) {
  GoogleFake fake({"Never asked."});
  const fs::path outside = sounds / "private.wav";
  fs::copy_file(SPEECH, outside);
  // Stores a record with the given sound name just as it stands, as a hand-edited or synced
  // recording.json might have it.
  auto make = [&](const std::string& sound) {
    auto folder = speech::create_recording_folder(root, speech::now_unix_ms()).value();
    speech::Record r;
    r.title = "Meeting";
    r.sound = sound;
    r.seconds = 1;
    EXPECT_TRUE(speech::write_record(folder.folder, r));
    return folder;
  };
  // Three ways out of the folder: an absolute path, a relative one, and a plain name that becomes
  // a link below. From attachments/recordings/<id>, three steps up reach the vault's root and the
  // fourth leaves it.
  std::vector<speech::NewRecordingFolder> bad = {make(zq::path_text(outside)), make("../../../../sounds/private.wav"),
                                                 make("sound.wav")};
  // The name in this record is harmless by itself, so checking the text of the path is not enough:
  // the file behind it has to be looked at too.
  fs::create_symlink(outside, bad.back().folder / "sound.wav");
  for (const auto& f : bad) {
    EXPECT_EQ(code(t.invoke("start_recording", {{"path", ""}, {"id", f.id}})), "err.transcribe.missing") << f.id;
    EXPECT_EQ(code(t.invoke("read_recording", {{"id", f.id}})), "err.transcribe.missing") << f.id;
    EXPECT_EQ(code(t.invoke("recording_chosen", {{"id", f.id}})), "err.transcribe.missing") << f.id;
  }
  // The refusals must come before any request; a count above 0 would mean that the private sound
  // was sent.
  EXPECT_EQ(fake.seen, 0u);
  EXPECT_FALSE(t.app.recording().job);  // every refusal gave the slot back

  // A kept note path that breaks the vault's path rule reaches the page as none.
  std::string id = made({{0, 1, "words", std::nullopt}});
  auto r = record(id);
  // An absolute path in the record does not make the recording unreadable; the view drops the note
  // and keeps the rest.
  r.note = "/home/someone/note.md";
  ASSERT_TRUE(speech::write_record(root / speech::RECORDINGS_DIR / id, r));
  EXPECT_EQ(t.invoke("read_recording", {{"id", id}}).value()["note"], nullptr);
}

TEST_F(RecordingText, RecordsAndSoundsThatAreNoFilesOfTheirFolderAnswerAtOnce) {
  GoogleFake fake({"Fine words."});
  // A record outside the vault, and recordings whose record is a link to it or a named pipe, and
  // one whose sound is a named pipe: a pipe would hold its reader (the list, the decoder) forever.
  const fs::path elsewhere = t.root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  speech::Record outside;
  outside.title = "Outside";
  outside.sound = "sound.wav";
  ASSERT_TRUE(speech::write_record(elsewhere, outside));
  auto folder = [&] { return speech::create_recording_folder(root, speech::now_unix_ms()).value(); };
  auto linked = folder();
  // The target is a valid record, so a reader that followed the link would succeed and list
  // "Outside".
  fs::create_symlink(elsewhere / speech::RECORD_FILE, linked.folder / speech::RECORD_FILE);
  auto piped = folder();
  // Opening a named pipe for reading waits until somebody opens it for writing, which nobody does
  // here, so the kind of file must be checked before it is opened.
  ASSERT_EQ(::mkfifo((piped.folder / speech::RECORD_FILE).c_str(), 0600), 0);
  auto pipe_sound = folder();
  speech::Record r;
  r.title = "Pipe";
  r.sound = "sound.wav";
  r.seconds = 1;
  // This record itself is sound and readable; it is its sound file that is a pipe, so the check
  // has to cover both files.
  ASSERT_TRUE(speech::write_record(pipe_sound.folder, r));
  ASSERT_EQ(::mkfifo((pipe_sound.folder / "sound.wav").c_str(), 0600), 0);
  auto good = folder();
  // The rest of `r` is reused: the good recording has the same sound name and length as the
  // refused one and differs in having a regular file.
  r.title = "Good";
  fs::copy_file(SPEECH, good.folder / "sound.wav");
  ASSERT_TRUE(speech::write_record(good.folder, r));

  for (const auto& f : {linked, piped, pipe_sound}) {
    for (const char* command : {"read_recording", "recording_chosen"})
      EXPECT_EQ(code(t.invoke(command, {{"id", f.id}})), "err.transcribe.missing") << command << " " << f.id;
    EXPECT_EQ(code(t.invoke("start_recording", {{"path", ""}, {"id", f.id}})), "err.transcribe.missing") << f.id;
  }
  auto list = t.invoke("recording_info");
  ASSERT_TRUE(list.ok) << list.json;
  // The three others are left out of the list without making the whole command fail.
  ASSERT_EQ(list.value()["recordings"].size(), 1u) << list.json;
  EXPECT_EQ(list.value()["recordings"][0]["title"], "Good");
  // The slot is free: the good recording is written down to its end.
  auto started = t.invoke("start_recording", {{"path", ""}, {"id", good.id}});
  ASSERT_TRUE(started.ok) << started.json;
  ASSERT_TRUE(ended(good.id));
  EXPECT_EQ(events_of(good.id).back(), (Json{{"kind", "done"}, {"id", good.id}}));
  // The record outside the vault must be as it was, so nothing was written through the link
  // either.
  EXPECT_EQ(speech::read_record(elsewhere).value().title, "Outside");
}

TEST_F(RecordingText, ANewRecordingIsNeverMadeThroughALinkOutOfTheVault) {
  GoogleFake fake({"Never asked."});
  fs::path wav = sounds / "talk.wav";
  fs::copy_file(SPEECH, wav);
  const fs::path outside = t.root.path() / "outside";
  // The link is tried at both levels, since a check of the last folder alone would miss a link
  // higher up.
  for (const char* linked : {"attachments", "attachments/recordings"}) {
    // remove_all takes away a link itself and not what it points to, so the second round starts
    // without the first round's link.
    fs::remove_all(root / "attachments");
    fs::remove_all(outside);
    fs::create_directories(outside);
    // In the second round this makes a real "attachments" folder to hold the link; in the first
    // the parent is the vault's root, which is there already.
    fs::create_directories((root / linked).parent_path());
    fs::create_directory_symlink(outside, root / linked);
    choose(wav);
    auto r = t.invoke("start_recording", {{"path", zq::path_text(wav)}, {"id", nullptr}});
    EXPECT_EQ(code(r), "err.transcribe.read") << linked << " " << r.json;
    // An empty folder proves that neither a recording folder nor a sound was made behind the link.
    EXPECT_TRUE(fs::is_empty(outside)) << linked;
  }
  EXPECT_EQ(fake.seen, 0u);
  EXPECT_FALSE(t.app.recording().job);
}

TEST_F(RecordingText, AStopBetweenPiecesAndTheBusySlot) {
  GoogleFake fake({"First words.", "Never asked."}, true);
  fs::path wav = sounds / "meeting.wav";
  fs::copy_file(SPEECH, wav);
  choose(wav);
  std::string id = start_brought(wav);
  // Without this wait the checks below might run before the first piece is in work, and the stop
  // might come before any piece was asked for.
  fake.server.wait_for_requests(1);
  // While the first piece is in work: another start is busy, the view says writing.
  EXPECT_EQ(code(t.invoke("start_recording", {{"path", zq::path_text(wav)}})), "err.transcribe.busy");
  // No pieces are stored, so this recording may be transcribed; it is refused here because the
  // slot is taken.
  std::string other = made({});
  EXPECT_EQ(code(t.invoke("start_recording", {{"path", ""}, {"id", other}})), "err.transcribe.busy");
  EXPECT_EQ(t.invoke("read_recording", {{"id", id}}).value()["writing"], true);
  // The stop has to come before the release. The other way round, the worker could ask for the
  // second piece before it saw the stop. The piece already in work is still finished and kept.
  EXPECT_EQ(t.invoke("stop_recording").json, "null");
  fake.server.release();
  ASSERT_TRUE(ended(id));
  auto events = events_of(id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), (Json{{"kind", "stopped"}, {"id", id}}));
  const Json& last = events[events.size() - 2];
  EXPECT_EQ(last["kind"], "progress");
  auto r = record(id);
  ASSERT_EQ(r.pieces.size(), 1u);
  EXPECT_FALSE(r.finished);
  // A piece may end a little after the sound does, so done is held to the length.
  EXPECT_EQ(r.done, std::min(r.pieces[0].end, r.seconds));
  // The event's number is the one read from the float's decimal text, not the float widened. The
  // two can differ: 2.1f widened to double is 2.0999999046325684.
  EXPECT_EQ(last["done"].get<double>(), std::strtod(zq::format_f32(r.done).c_str(), nullptr));
  EXPECT_LT(r.done, r.seconds);
  // The second text of the script was not asked for, which shows that the stop took effect between
  // the pieces.
  EXPECT_EQ(fake.server.requests().size(), 1u);
  // Pieces from a stopped run: it is not transcribed again. The other recording now goes ahead.
  EXPECT_EQ(code(t.invoke("start_recording", {{"path", ""}, {"id", id}})), "err.transcribe.busy");
  auto started = t.invoke("start_recording", {{"path", ""}, {"id", other}});
  EXPECT_TRUE(started.ok) << started.json;
  ASSERT_TRUE(ended(other));
  // The hand-made record's sound is missing: the run fails with the decoder's error.
  EXPECT_EQ(events_of(other).back()["kind"], "failed");
  EXPECT_EQ(events_of(other).back()["error"]["code"], "err.transcribe.read");
}

TEST_F(RecordingText, TheLiveRecordingIsStillGoingOn) {
  // The null sink stands in for sound hardware, so system sound can be recorded on a machine that
  // has none.
  speech::testing::PulseDaemon pa({"module-null-sink sink_name=zsink"});
  speech::testing::PulseDaemon::run({"pactl", "set-default-sink", "zsink"});
  std::string id = made({});
  fs::path folder = root / speech::RECORDINGS_DIR / id;
  auto rec = speech::Recorder::start(speech::RecordInput::System, folder / "live.wav");
  ASSERT_TRUE(rec) << rec.error().code();
  {
    // Held for the change alone: the block ends before the commands run, since a command that
    // takes the same lock would wait forever.
    std::lock_guard l(t.app.recording().live_lock);
    t.app.recording().live.emplace(LiveRecording{id, folder, std::move(*rec)});
  }
  EXPECT_EQ(code(t.invoke("start_recording", {{"path", ""}, {"id", id}})), "err.record.still");
  EXPECT_EQ(t.invoke("read_recording", {{"id", id}}).value()["live"], true);
  // Another recording goes ahead while this one is live.
  GoogleFake fake({});
  std::string other = made({});
  EXPECT_TRUE(t.invoke("start_recording", {{"path", ""}, {"id", other}}).ok);
  ASSERT_TRUE(ended(other));
  std::lock_guard l(t.app.recording().live_lock);
  // The recorder is kept in the app, which outlives this test's sound daemon, so it must be ended
  // here while the daemon still runs.
  t.app.recording().live.reset();
}

TEST_F(RecordingText, TheNoteIsWrittenInSourcesAndAUserEditStaysInTheHistory) {
  std::string id = made({{0, 1, "Hello", std::nullopt}, {1.5f, 3, "world", std::nullopt}}, "Standup");
  auto first = t.invoke("finish_recording", {{"id", id}, {"times", false}});
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.value()["path"], "04-sources/Standup.md");
  // The half second between the pieces (1 to 1.5) is short enough for them to share a paragraph.
  EXPECT_EQ(first.value()["body"], "Hello world\n");
  // The record keeps the note's path; by it the next finish_recording writes the same note again
  // instead of making a second one.
  EXPECT_EQ(record(id).note, "04-sources/Standup.md");
  zq::Vault vault = t.app.app_state().vault().value();
  auto history = vault.note_history("04-sources/Standup.md").value();
  ASSERT_FALSE(history.empty());

  // The user edits the note; a mark arrives; the note is written again in place.
  ASSERT_TRUE(t.invoke("save_note", {{"path", "04-sources/Standup.md"}, {"body", "my own words\n"}, {"tags", Json::array()}}).ok);
  {
    auto folder = root / speech::RECORDINGS_DIR / id;
    auto r = speech::read_record(folder).value();
    // Both marks fall in the second piece (1.5 to 3) and are of one kind, so they give a single
    // label. The marked piece starts its own paragraph, where before it followed "Hello" on the
    // same line.
    r.marks.push_back({1.6f, "important"});
    r.marks.push_back({1.7f, "important"});
    ASSERT_TRUE(speech::write_record(folder, r));
  }
  auto second = t.invoke("finish_recording", {{"id", id}, {"times", false}});
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(second.value()["path"], "04-sources/Standup.md");
  EXPECT_EQ(second.value()["body"], "Hello\n\n**Important:** world\n");
  history = vault.note_history("04-sources/Standup.md").value();
  bool kept = false;
  // The place of the version in the history does not matter; the edit merely has to be found, as
  // writing the note again has replaced it in the file.
  for (const auto& h : history)
    if (auto body = vault.version_body(h.id, "04-sources/Standup.md"); body && *body == "my own words\n") kept = true;
  EXPECT_TRUE(kept) << "the user's edit is in the history";

  // With times in the Bengali interface: one paragraph per piece, Bengali digits.
  zq::i18n::set_language(false);
  auto timed = t.invoke("finish_recording", {{"id", id}, {"times", true}});
  // Set back before the checks, so that a failed ASSERT does not leave the other language on.
  zq::i18n::set_language(true);
  ASSERT_TRUE(timed.ok) << timed.json;
  // Times are cut to whole seconds: the second piece starts at 1.5 and shows 0:01. The escapes are
  // the Bengali digits 0 and 1.
  EXPECT_EQ(timed.value()["body"], "`\u09e6:\u09e6\u09e6` Hello\n\n**" +
                                       zq::i18n::translate_in(false, "native.recording.mark_important") +
                                       "** `\u09e6:\u09e6\u09e7` world\n");

  // A deleted note is made again; a blank transcript makes none.
  std::string blank = made({{0, 1, "  ", std::nullopt}});
  EXPECT_EQ(code(t.invoke("finish_recording", {{"id", blank}, {"times", false}})), "err.transcribe.empty");
  // "Meeting" is the title made() gives by default, so this is where the note would have been.
  EXPECT_FALSE(fs::exists(root / "04-sources" / "Meeting.md"));
  EXPECT_EQ(code(t.invoke("finish_recording", {{"id", "rec 1"}, {"times", false}})), "err.transcribe.missing");
}

TEST_F(RecordingText, PiecesAgendaAndMinutesEditsAndTheView) {
  // 1792 characters is the longest transcript that is still estimated at 2 minutes; the edit below
  // adds one character and the estimate becomes 4.
  std::string id = made({{0, 1, std::string(1792, 'a'), std::nullopt}});
  auto view = t.invoke("read_recording", {{"id", id}});
  ASSERT_TRUE(view.ok) << view.json;
  Json v = view.value();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The order is compared too, so a field added to the view must be entered here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "sound", "seconds", "done", "language", "engine", "pieces",
                                            "finished", "writing", "note", "marks", "live", "minutes", "agenda",
                                            "local_minutes"}));
  EXPECT_EQ(v["local_minutes"], 2);
  EXPECT_EQ(v["minutes"], nullptr);
  EXPECT_EQ(v["agenda"], nullptr);
  EXPECT_EQ(v["seconds"], 10.0);
  ASSERT_TRUE(t.invoke("save_recording_piece", {{"id", id}, {"piece", 0}, {"text", std::string(1793, 'b')}}).ok);
  EXPECT_EQ(t.invoke("read_recording", {{"id", id}}).value()["local_minutes"], 4);
  EXPECT_EQ(code(t.invoke("save_recording_piece", {{"id", id}, {"piece", 1}, {"text", "x"}})), "err.transcribe.missing");
  // None of these is an index: one is negative, one is not whole and one is text. They must be
  // refused rather than rounded or converted to a piece that exists.
  for (Json bad : {Json(-1), Json(1.5), Json("2")})
    EXPECT_FALSE(t.invoke("save_recording_piece", {{"id", id}, {"piece", bad}, {"text", "x"}}).ok);
  // The refused edits left the text of the last good one in place.
  EXPECT_EQ(record(id).pieces[0].text, std::string(1793, 'b'));

  // The agenda: a note of the vault, refused when not a note, null once the note is deleted.
  Json note = t.invoke("create_note", {{"folder", "02-notes"}, {"title", "Plan"}}).value();
  auto set = t.invoke("recording_set_agenda", {{"id", id}, {"agenda", note["path"]}});
  ASSERT_TRUE(set.ok) << set.json;
  EXPECT_EQ(set.value(), (Json{{"path", "02-notes/Plan.md"}, {"title", "Plan"}}));
  EXPECT_FALSE(t.invoke("recording_set_agenda", {{"id", id}, {"agenda", "02-notes/None.md"}}).ok);
  // A refused agenda does not clear the one chosen before.
  EXPECT_EQ(record(id).agenda, "02-notes/Plan.md");
  EXPECT_EQ(t.invoke("read_recording", {{"id", id}}).value()["agenda"]["title"], "Plan");
  ASSERT_TRUE(t.invoke("delete_note", {{"path", "02-notes/Plan.md"}}).ok);
  EXPECT_EQ(t.invoke("read_recording", {{"id", id}}).value()["agenda"], nullptr);
  // Leaving the agenda out clears it, in the same way as leaving out the minutes does further
  // down.
  EXPECT_EQ(t.invoke("recording_set_agenda", {{"id", id}}).json, "null");
  EXPECT_EQ(record(id).agenda, std::nullopt);

  // Minutes as the page sends them, read back; null removes the key from the file.
  Json minutes = {{"summary", "We met."}, {"actions", {{{"text", "Write"}, {"piece", 0}}}}, {"extra", 1}};
  ASSERT_TRUE(t.invoke("recording_set_minutes", {{"id", id}, {"minutes", minutes}}).ok);
  Json stored = t.invoke("read_recording", {{"id", id}}).value()["minutes"];
  // Fields that were not sent come back empty, and the unknown "extra" is dropped, so the stored
  // form has a fixed shape.
  EXPECT_EQ(stored, Json::parse(R"({"summary":"We met.","agenda":[],"points":[],"decisions":[],
    "actions":[{"text":"Write","who":"","when":"","piece":0}],"questions":[]})"));
  EXPECT_FALSE(t.invoke("recording_set_minutes", {{"id", id}, {"minutes", {{"points", nullptr}}}}).ok);
  ASSERT_TRUE(t.invoke("recording_set_minutes", {{"id", id}}).ok);
  std::ifstream file(root / speech::RECORDINGS_DIR / id / "recording.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // The raw text is searched because the view shows null for missing minutes and could not tell a
  // removed key from one stored as null.
  EXPECT_EQ(text.find("\"minutes\""), std::string::npos);
}

TEST_F(RecordingText, MinutesFromTheBackEndAreStoredAndACancelKeepsTheOldOnes) {
  std::string id = made({{0, 1, "We agreed to ship.", std::nullopt}, {2, 3, " ", std::nullopt}});
  // Each call of the chooser makes a fresh provider. `setup` is copied into the returned function,
  // because the parameter is gone by the time it is called.
  auto chooser = [](std::function<void(ai::testing::ScriptedProvider&)> setup) -> ProviderChooser {
    return [setup]() -> zq::Result<ai::ProviderChoice> {
      auto p = std::make_unique<ai::testing::ScriptedProvider>();
      p->limit_values = ai::LOCAL_LIMITS;
      setup(*p);
      return ai::ProviderChoice{std::move(p), ai::ActivityKind::Local};
    };
  };
  std::vector<std::string> languages;
  auto written = recording_minutes(t.app, id, 7, chooser([&](ai::testing::ScriptedProvider& p) {
    p.on_part = [&](const ai::PartMinutesRequest& r, const ai::CancelFlag&) -> ai::Maybe<ai::Minutes> {
      languages.push_back(r.language);
      ai::Minutes m;
      m.reply = Json::parse(R"({"summary":"Shipping.","decisions":[{"text":"Ship","piece":0}]})");
      return std::optional<ai::Minutes>(std::move(m));
    };
  }));
  ASSERT_TRUE(written) << written.error().code();
  EXPECT_EQ((*written)["summary"], "Shipping.");
  // One entry means that the back end was asked once: this short transcript fits in one part,
  // which is also why the first event says 0 of 1.
  EXPECT_EQ(languages, (std::vector<std::string>{"English"}));
  ASSERT_TRUE(record(id).minutes);
  EXPECT_EQ(record(id).minutes->decisions.size(), 1u);
  auto minutes_events = t.shell.events("recording");
  ASSERT_FALSE(minutes_events.empty());
  EXPECT_EQ(minutes_events.front().payload, (Json{{"kind", "minutes"}, {"id", id}, {"done", 0}, {"all", 1}}));
  {
    // The request id is taken out again when the work ends, so a late cancel of 7 finds nothing to
    // act on.
    std::lock_guard l(t.app.ai().lock);
    EXPECT_TRUE(t.app.ai().requests.empty());
  }

  // Cancelled through the request id: null, the stored minutes stay.
  auto cancelled = recording_minutes(t.app, id, 8, chooser([&](ai::testing::ScriptedProvider& p) {
    p.on_part = [&](const ai::PartMinutesRequest&, const ai::CancelFlag&) -> ai::Maybe<ai::Minutes> {
      // Cancelling from inside the back end's call makes sure that the cancel arrives while the
      // request is in work, with no timing involved.
      t.app.ai().cancel(8);
      return std::optional<ai::Minutes>();
    };
  }));
  ASSERT_TRUE(cancelled);
  // A cancel is a success that holds null, not an error.
  EXPECT_EQ(*cancelled, nullptr);
  EXPECT_EQ(record(id).minutes->summary, "Shipping.");

  // The note then carries the minutes before the transcript.
  auto note = t.invoke("finish_recording", {{"id", id}, {"times", false}});
  ASSERT_TRUE(note.ok) << note.json;
  // The decision names piece 0, so it shows that piece's start, 0:00. The second piece is blank
  // and leaves no trace in the transcript.
  EXPECT_EQ(note.value()["body"],
            "## Minutes\n\nShipping.\n\n### Decisions\n\n- Ship `0:00`\n\n## Transcript\n\nWe agreed to ship.\n");

  // A blank transcript asks nothing of the back end.
  std::string blank = made({{0, 1, "", std::nullopt}});
  bool asked = false;
  auto empty = recording_minutes(t.app, blank, 9, [&]() -> zq::Result<ai::ProviderChoice> {
    asked = true;
    // A different error from the expected one, so the test would also fail on the code if the back
    // end were chosen first.
    return std::unexpected(zq::AppError("err.ai.off"));
  });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "err.transcribe.empty");
  EXPECT_FALSE(asked);
}

TEST(RecordingNote, MarksClockAndMinutesLayout) {
  zq::i18n::set_language(true);
  using speech::PieceRecord;
  speech::Record r;
  r.pieces = {{10, 12, "a", std::nullopt}, {12, 15, "b", std::nullopt}, {20, 22, "c", std::nullopt}};
  // A mark belongs to the last piece that has started: 12.0 goes to the second, which starts
  // there, and 17.0, in the gap after it, does too. The marks at 1.0 and 1.5 come before all
  // pieces and go to the first, once for the same kind, and so does the one that is not a number.
  r.marks = {{12.0f, "decision"}, {17.0f, "action"}, {1.0f, "important"}, {1.5f, "important"}, {NAN, "action"}};
  EXPECT_EQ(marks_by_piece(r), (std::vector<std::vector<std::string>>{{"important", "action"}, {"decision", "action"}, {}}));
  speech::Record none;
  none.marks = {{1, "important"}};
  EXPECT_TRUE(marks_by_piece(none).empty());

  // Seconds are cut, not rounded, so 59.99 stays 0:59. Hours appear when needed: 3725 is 1 hour, 2
  // minutes and 5 seconds. Negative times and NaN show as 0:00.
  for (auto [s, want] : std::vector<std::pair<float, std::string>>{
           {75.9f, "1:15"}, {3725, "1:02:05"}, {0, "0:00"}, {-3, "0:00"}, {NAN, "0:00"}, {59.99f, "0:59"}})
    EXPECT_EQ(format_clock(s), want) << s;

  // Speakers: a label at the first piece and at each change; one speaker's close pieces join.
  speech::Record talk;
  // "there" follows after half a second and joins. "later" comes 3 seconds after "Yes" and starts
  // a paragraph, but without a label, as the speaker is the same. The blank last piece gives no
  // text and so no label for the change back.
  talk.pieces = {{0, 1, "Hi", 1u}, {1.5f, 2, "there", 1u}, {2.1f, 3, "Yes", 2u}, {6, 7, "later", 2u}, {7, 8, " ", 1u}};
  EXPECT_EQ(transcript_text(talk, false), "**Speaker 1:** Hi there\n\n**Speaker 2:** Yes\n\nlater\n");

  speech::Record m;
  m.pieces = {{65, 70, "x", std::nullopt}};
  zq::minutes::Minutes min;
  // The colons at the end of the item are dropped before the layout adds its own. Piece 0 starts
  // at 65 seconds, hence 1:05.
  min.agenda = {{"Budget::", "talked", 0}};
  // There is no piece 5, so the point is written without a time.
  min.points = {{"far", 5}};
  // These cover the parts after the dash: neither name nor day, a day alone, and both, joined by a
  // comma. With neither, the dash goes as well.
  min.actions = {{"Do", "", "", std::nullopt}, {"Send", "", "Friday", 0}, {"Call", "Ana", "Monday", std::nullopt}};
  m.minutes = min;
  EXPECT_EQ(minutes_text(m, std::string("Plan")),
            "Agenda: [[Plan]]\n\n## Minutes\n\n### By the agenda\n\n- **Budget:** talked `1:05`\n\n"
            "### Main points\n\n- far\n\n### Actions\n\n- Do\n- Send \u2014 Friday `1:05`\n- Call \u2014 Ana, Monday\n\n"
            "## Transcript\n\n");
  m.minutes.reset();
  // A pipe inside [[ ]] would split the link into target and label, so such a title is written as
  // plain text. Without minutes the "Transcript" heading is left out too.
  EXPECT_EQ(minutes_text(m, std::string("a|b")), "Agenda: a|b\n\n");
  EXPECT_EQ(minutes_text(m, std::nullopt), "");

  // The limits lie 1800 characters apart: 1792, 3592 and 5392. Each is tested at its last
  // character and one past it, where the estimate goes up.
  for (auto [chars, want] : std::vector<std::pair<std::size_t, std::uint32_t>>{
           {0, 2}, {1792, 2}, {1793, 4}, {3592, 4}, {3593, 6}, {5392, 6}, {5393, 7}}) {
    speech::Record c;
    c.pieces = {{0, 1, std::string(chars, 'x'), std::nullopt}};
    EXPECT_EQ(local_minutes(c), want) << chars;
  }
  EXPECT_EQ(local_minutes(speech::Record{}), 2u);
  speech::Record bengali;
  bengali.pieces = {{0, 1, "", std::nullopt}};
  // Characters are counted, not bytes: these 1792 characters take 5376 bytes, which as a plain
  // length would give 6 instead of 2.
  for (int i = 0; i < 1792; ++i) bengali.pieces[0].text += "\u0995";  // three bytes, one character
  EXPECT_EQ(local_minutes(bengali), 2u);
}

}  // namespace
}  // namespace zarni
