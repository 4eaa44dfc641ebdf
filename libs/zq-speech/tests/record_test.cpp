// The recording record: the exact text it is written in, the strict reader's refusals, the id rule
// and the folder that a new recording gets, on real files in a temp folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "zq/base/files.h"
#include "zq/speech/record.h"

namespace fs = std::filesystem;
using namespace zq::speech;

namespace {

// Holds just the keys the reader insists on: marks, capturing, input, note, minutes and agenda are
// left out. Tests below cut it up by searching for exact pieces of text, so the first "[]" must
// stay the pieces list, "sound.wav" and "T" must stay as they are, and the closing brace must be
// the last character.
const char* MINIMAL =
    R"({"title":"T","sound":"sound.wav","seconds":1,"done":0,"language":"","engine":"","pieces":[],"finished":false})";

// Swaps the closing brace for a comma, the extra members and a new brace. The extra text needs no
// comma of its own, and naming a key MINIMAL already has yields a duplicate, which one refusal
// case relies on. Since the text is added at the end, offsets found in MINIMAL hold in the result
// too.
std::string with(std::string_view extra) {
  std::string s = MINIMAL;
  s.pop_back();
  return s + "," + std::string(extra) + "}";
}

// The process id keeps parallel test runs apart, and the object's address keeps apart two folders
// alive in the same test, as the vault and the folder outside it are below.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("zq-record-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Nine is the length of "sound.wav"; the quotes around it stay, so an empty name gives "sound":"".
std::string sound_named(std::string_view name) {
  std::string s = MINIMAL;
  return s.replace(s.find("sound.wav"), 9, std::string(name));
}

}  // namespace

TEST(RecordText, ExactLayoutOfAFullRecord) {
  Record r;
  // 1.6 has no exact binary form, so this also pins that the shortest decimal is written and not
  // 1.60000002.
  r.marks = {{1.6f, "important"}};
  r.capturing = true;
  r.input = "mic";
  // The Bengali letters must come out as plain UTF-8, while the quotes and the newline are
  // escaped.
  r.title = "সভা \"one\"\n";
  r.sound = "sound.wav";
  r.seconds = 0;
  r.done = 12.5f;
  r.language = "bn";
  r.engine = "local";
  // The three pieces cover a speaker that is unset, set and zero. Zero is a real value and gets
  // written; only an unset speaker drops its key.
  r.pieces = {{0, 1, "Hello", std::nullopt}, {1.5f, 3, "world", 2u}, {3, 4, "x", 0u}};
  r.finished = false;
  r.agenda = "01-notes/Agenda.md";
  // Keys come in a fixed order whatever the order of the assignments above, and whole times still
  // carry a decimal, so 3 is written as 3.0. An unset note is written as null, while the unset
  // minutes leave no key at all.
  EXPECT_EQ(encode_record(r),
            "{\n"
            "  \"marks\": [\n"
            "    {\n"
            "      \"at\": 1.6,\n"
            "      \"kind\": \"important\"\n"
            "    }\n"
            "  ],\n"
            "  \"capturing\": true,\n"
            "  \"input\": \"mic\",\n"
            "  \"title\": \"সভা \\\"one\\\"\\n\",\n"
            "  \"sound\": \"sound.wav\",\n"
            "  \"seconds\": 0.0,\n"
            "  \"done\": 12.5,\n"
            "  \"language\": \"bn\",\n"
            "  \"engine\": \"local\",\n"
            "  \"pieces\": [\n"
            "    {\n"
            "      \"start\": 0.0,\n"
            "      \"end\": 1.0,\n"
            "      \"text\": \"Hello\"\n"
            "    },\n"
            "    {\n"
            "      \"start\": 1.5,\n"
            "      \"end\": 3.0,\n"
            "      \"text\": \"world\",\n"
            "      \"speaker\": 2\n"
            "    },\n"
            "    {\n"
            "      \"start\": 3.0,\n"
            "      \"end\": 4.0,\n"
            "      \"text\": \"x\",\n"
            "      \"speaker\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"finished\": false,\n"
            "  \"note\": null,\n"
            "  \"agenda\": \"01-notes/Agenda.md\"\n"
            "}");
  // Comparing whole records with exact floats works because the shortest decimal that was written
  // reads back as the same float.
  auto back = decode_record(encode_record(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(RecordText, EmptyListsNoOptionalKeysAndMinutesRoundTrip) {
  Record r;
  r.title = "T";
  r.sound = "sound.mp3";
  auto text = encode_record(r);
  // An empty list stays on one line instead of opening an indented block.
  EXPECT_NE(text.find("\"marks\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\"pieces\": [],\n"), std::string::npos);
  // With no agenda to follow, the note is the last member and takes no comma.
  EXPECT_NE(text.find("\"note\": null\n}"), std::string::npos);
  // Searching with the quotes included matches a key and not the same word inside some value.
  for (auto key : {"\"input\"", "\"minutes\"", "\"agenda\""}) EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_FALSE(text.ends_with("\n"));

  zq::minutes::Minutes m;
  m.summary = "Talked";
  m.decisions = {{"Ship", 1u}};
  m.actions = {{"Write", "Rina", "Friday", std::nullopt}};
  r.minutes = m;
  r.note = "04-sources/T.md";
  r.seconds = 0.1f;  // not exact in binary: the shortest form is kept
  text = encode_record(r);
  EXPECT_NE(text.find("\"seconds\": 0.1,"), std::string::npos);
  // Minutes are nested in the same indented layout, so their keys sit four spaces in.
  EXPECT_NE(text.find("\"minutes\": {\n    \"summary\": \"Talked\","), std::string::npos);
  auto back = decode_record(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(RecordRead, MissingOptionalFieldsAndNullsReadAsNone) {
  auto r = decode_record(MINIMAL);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->marks.empty());
  EXPECT_FALSE(r->capturing);
  EXPECT_FALSE(r->input || r->note || r->minutes || r->agenda);
  EXPECT_EQ(r->seconds, 1.0f);

  // An explicit null reads the same as a missing key for these four. A key the reader doesn't know
  // is passed over, however deeply nested its value, but it isn't kept: reading a record and
  // writing it again drops it.
  r = decode_record(with(R"("note":null,"input":null,"minutes":null,"agenda":null,"other":{"a":[1,{"b":2}]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->input || r->note || r->minutes || r->agenda);
  EXPECT_EQ(encode_record(*r).find("other"), std::string::npos);

  // Members of a mark may come in either order, and the time may be negative or have an exponent:
  // -2e1 reads as -20. A kind other than the usual ones is taken as it stands.
  r = decode_record(with(R"("marks":[{"kind":"other","at":-2e1}])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->marks, (std::vector<Mark>{{-20.0f, "other"}}));

  // Top-level keys may come in another order than the writer's. The speaker 4294967295 is 2^32 -
  // 1, the largest an unsigned 32-bit number holds; one more is refused in the next test. Whole
  // seconds are accepted as a float and written back as 12.0.
  r = decode_record(
      R"({"title":"T","sound":"s","seconds":12,"done":0,"language":"","engine":"","finished":true,)"
      R"("pieces":[{"start":0,"end":1.5,"text":"a","speaker":4294967295},{"start":1,"end":2,"text":"b","speaker":null}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pieces[0].speaker, 4294967295u);
  EXPECT_FALSE(r->pieces[1].speaker);
  EXPECT_NE(encode_record(*r).find("\"seconds\": 12.0,"), std::string::npos);
}

TEST(RecordRead, RefusesTheWholeFile) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Both texts are written out in full, each lacking exactly one required key, so nothing else can
  // be the cause of the refusal.
  const std::string no_done =
      R"({"title":"T","sound":"s","seconds":1,"language":"","engine":"","pieces":[],"finished":false})";
  const std::string no_finished =
      R"({"title":"T","sound":"s","seconds":1,"done":0,"language":"","engine":"","pieces":[]})";
  // Edits on top of with() use offsets found in MINIMAL: the null seconds case appends a null and
  // then cuts the 12 characters of the original member, leaving one key and not two. A speaker
  // must be written as a plain integer from 0 to 2^32 - 1, so 1e0 is refused although it equals 1.
  // Marks may be missing but not null, unlike the note. Badly shaped minutes fail the whole record
  // instead of being dropped.
  const Case cases[] = {
      {"missing done", no_done},
      {"missing finished", no_finished},
      {"seconds null", with(R"("seconds":null)").replace(std::string(MINIMAL).find("\"seconds\":1,"), 12, "")},
      {"marks null", with(R"("marks":null)")},
      {"pieces null", std::string(MINIMAL).replace(std::string(MINIMAL).find("[]"), 2, "null")},
      {"key twice", with(R"("title":"U")")},
      {"key twice in a mark", with(R"("marks":[{"at":1,"kind":"action","kind":"decision"}])")},
      {"text after the value", std::string(MINIMAL) + " {}"},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(MINIMAL)},
      {"speaker -1", with(R"("x":0)").replace(std::string(MINIMAL).find("[]"), 2, R"([{"start":0,"end":1,"text":"a","speaker":-1}])")},
      {"speaker 1.5", std::string(MINIMAL).replace(std::string(MINIMAL).find("[]"), 2, R"([{"start":0,"end":1,"text":"a","speaker":1.5}])")},
      {"speaker 2^32", std::string(MINIMAL).replace(std::string(MINIMAL).find("[]"), 2, R"([{"start":0,"end":1,"text":"a","speaker":4294967296}])")},
      {"speaker 1e0", std::string(MINIMAL).replace(std::string(MINIMAL).find("[]"), 2, R"([{"start":0,"end":1,"text":"a","speaker":1e0}])")},
      {"piece without text", std::string(MINIMAL).replace(std::string(MINIMAL).find("[]"), 2, R"([{"start":0,"end":1}])")},
      {"mark without at", with(R"("marks":[{"kind":"action"}])")},
      {"title a number", std::string(MINIMAL).replace(std::string(MINIMAL).find("\"T\""), 3, "7")},
      {"capturing a string", with(R"("capturing":"true")")},
      {"seconds a string", std::string(MINIMAL).replace(std::string(MINIMAL).find("\"seconds\":1"), 11, "\"seconds\":\"1\"")},
      {"minutes not minutes", with(R"("minutes":{"summary":3})")},
      {"an array", "[]"},
      {"not JSON", "{"},
      {"sound up and out", sound_named("../../../02-notes/victim.md")},
      {"sound absolute", sound_named("/home/someone/victim.wav")},
      {"sound in a folder", sound_named("sub/sound.wav")},
      {"sound with a Windows folder", sound_named("..\\victim.wav")},
      {"sound the folder itself", sound_named(".")},
      {"sound the parent", sound_named("..")},
      {"sound empty", sound_named("")},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_record(c.text)) << c.what << ": " << c.text;
}

TEST(RecordFiles, ReadWriteAndTheirErrors) {
  TempDir dir;
  Record r;
  r.title = "T";
  r.sound = "sound.wav";
  // The folder already exists here; the last part of this test shows that writing doesn't create
  // it.
  ASSERT_TRUE(write_record(dir.path, r));
  auto back = read_record(dir.path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Nothing but the record is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  // Valid JSON that lacks required keys gives the same error as a folder that doesn't exist, so a
  // caller can't tell a damaged record from an absent one.
  ASSERT_TRUE(zq::write_file_atomic(dir.path / "recording.json", R"({"title":"T"})"));
  auto bad = read_record(dir.path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), zq::err("err.transcribe.missing"));
  EXPECT_EQ(read_record(dir.path / "none").error(), zq::err("err.transcribe.missing"));

  auto failed = write_record(dir.path / "none", r);
  ASSERT_FALSE(failed);
  // Only the code is compared, since the reason carried as a parameter describes this particular
  // failure.
  EXPECT_EQ(failed.error().code(), "err.transcribe.read");
  EXPECT_NE(failed.error().param("reason"), nullptr);
}

TEST(RecordFiles, TimesPastTheFloatRangeAreWrittenAsNumbersItsReaderTakes) {
  // An infinity is what a time past the float's range becomes once held in a float; NaN what a
  // failed sum of them becomes.
  TempDir dir;
  constexpr float top = std::numeric_limits<float>::max();
  Record r;
  r.title = "T";
  r.sound = "sound.mp3";
  r.seconds = std::numeric_limits<float>::infinity();
  r.done = std::numeric_limits<float>::quiet_NaN();
  r.marks = {{-std::numeric_limits<float>::infinity(), "important"}};
  r.pieces = {{0.5f, std::numeric_limits<float>::infinity(), "said", std::nullopt}};
  // JSON has no way to write infinity or NaN, so the values are brought into range on the way out:
  // an infinity becomes the largest float of its sign and NaN becomes 0. The record in memory and
  // the one read back therefore differ, and fields are compared one by one.
  ASSERT_TRUE(write_record(dir.path, r));
  auto back = read_record(dir.path);
  ASSERT_TRUE(back) << zq::read_file(dir.path / "recording.json").value_or("");
  EXPECT_EQ(back->seconds, top);
  EXPECT_EQ(back->done, 0.0f);
  EXPECT_EQ(back->marks.at(0).at, -top);
  EXPECT_EQ(back->pieces.at(0).start, 0.5f);
  EXPECT_EQ(back->pieces.at(0).end, top);
}

TEST(RecordFiles, ASoundThatIsALinkLeadingOutMakesTheRecordUnreadable) {
  TempDir dir;
  const fs::path folder = dir.path / "rec";
  fs::create_directories(folder);
  std::ofstream(dir.path / "outside.wav") << "RIFF";
  Record r;
  r.title = "T";
  struct Case {
    const char* sound;
    bool reads;
  };
  fs::create_symlink(dir.path / "outside.wav", folder / "sound.wav");
  // The target of this link doesn't exist. A plain existence check would report it just like an
  // absent file, yet it has to be refused because it points out of the folder.
  fs::create_symlink(dir.path / "gone.wav", folder / "dangling.wav");
  std::ofstream(folder / "kept.wav") << "RIFF";
  fs::create_symlink(folder / "kept.wav", folder / "sound.mp3");
  // Where the link leads decides, not the fact that it is one: sound.mp3 points to a file in the
  // same folder and reads. No sound.m4a exists at all, and that is no reason to refuse the record.
  for (const Case& c : {Case{"sound.wav", false}, Case{"dangling.wav", false}, Case{"sound.mp3", true},
                        Case{"kept.wav", true}, Case{"sound.m4a", true}}) {
    r.sound = c.sound;
    // Writing succeeds in all five cases, so the check on links belongs to reading. Each pass
    // replaces the record of the one before.
    ASSERT_TRUE(write_record(folder, r));
    auto back = read_record(folder);
    EXPECT_EQ(back.has_value(), c.reads) << c.sound;
    if (!back) {
      EXPECT_EQ(back.error(), zq::err("err.transcribe.missing")) << c.sound;
    }
  }
}

TEST(RecordFolders, IdRuleAndExclusiveCreation) {
  TempDir vault;
  // The number goes into the id unchanged. This call also creates the attachments/recordings
  // folder that the links further down are placed in.
  auto made = create_recording_folder(vault.path, 1700000000000);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, "rec-1700000000000");
  EXPECT_TRUE(recording_folder(vault.path, "rec-1700000000000"));

  // A clash takes the next free id and leaves the existing recording alone.
  Record r;
  r.title = "first";
  r.sound = "sound.wav";
  // Gives the first folder contents, so that a clash that overwrote them would show.
  ASSERT_TRUE(write_record(made->folder, r));
  auto second = create_recording_folder(vault.path, 1700000000000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "rec-1700000000001");
  EXPECT_EQ(read_record(made->folder)->title, "first");
  // A time before zero is held at 0, which keeps a minus sign out of the id.
  EXPECT_EQ(recording_id_at(-5), "rec-0");

  // A recording folder that is a link out of the vault is not one of its recordings.
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path, vault.path / "attachments/recordings/rec-2");
  // This link leads to another recording inside the vault, so unlike rec-2 it is accepted.
  fs::create_directory_symlink(made->folder, vault.path / "attachments/recordings/rec-3");
  EXPECT_TRUE(recording_folder(vault.path, "rec-3"));

  // The folder is made for real, so rec_1 is refused for the form of its id and not for being
  // absent. In the list, rec-9 is the opposite case, well formed but absent, and
  // "rec-1700000000000/." would lead to an existing folder if the id were simply joined to the
  // path.
  fs::create_directories(vault.path / "attachments/recordings/rec_1");
  for (std::string id : {"", "../x", "rec 1", "rec_1", "rec-9", "..", "rec-1700000000000/.", "rec-2"}) {
    auto f = recording_folder(vault.path, id);
    ASSERT_FALSE(f) << id;
    EXPECT_EQ(f.error(), zq::err("err.transcribe.missing")) << id;
  }
}

TEST(RecordPage, PieceViewAlwaysCarriesSpeakerAndMarks) {
  // Unlike the stored record, which drops the key of an unset speaker, the view writes null, and
  // it writes an empty marks list too, so its reader finds the same keys on each piece.
  EXPECT_EQ(zq::compact(piece_view_json({0, 1.5f, "a", std::nullopt}, {})),
            R"({"start":0.0,"end":1.5,"text":"a","speaker":null,"marks":[]})");
  EXPECT_EQ(zq::compact(piece_view_json({0, 1, "a", 3u}, {"important", "action"})),
            R"({"start":0.0,"end":1.0,"text":"a","speaker":3,"marks":["important","action"]})");
  EXPECT_EQ(zq::compact(marks_page_json({{2.5f, "decision"}})), R"([{"at":2.5,"kind":"decision"}])");
}
