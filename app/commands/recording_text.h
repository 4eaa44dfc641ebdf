// The recording area's text side: bringing a sound file or naming a recording, its transcription
// on a worker thread, the recording's view, piece edits, agenda and minutes, and its note.
// Invariants: at most one transcription runs; `start_recording` claims the slot in its busy check
// and gives it back on every later failure, and a worker empties the slot only while the slot
// still holds that worker's own job. Every read-change-write of a "recording.json" holds the
// record lock from the read to the write. Locks are taken one at a time in the order job, live,
// record lock, except `read_recording`, which nests job inside live.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/ask.h"
#include "zq/ai/minutes.h"
#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/speech/record.h"

namespace zarni {

class App;
struct RecordingState;

// The mark kinds of each piece: a mark goes to the first piece holding its time, else the last
// piece starting before it, else the first piece; each kind once per piece.
std::vector<std::vector<std::string>> marks_by_piece(const zq::speech::Record& record);
// "m:ss" or "h:mm:ss" of the whole seconds (negative or not a number: 0), digits of the interface.
std::string format_clock(float seconds);
// The note's parts: the agenda line and the minutes (with the transcript heading when there are
// minutes), and the transcript paragraphs.
std::string minutes_text(const zq::speech::Record& record, const std::optional<std::string>& agenda_title);
std::string transcript_text(const zq::speech::Record& record, bool times);
// The whole minutes the local model is expected to need for the record's transcript.
std::uint32_t local_minutes(const zq::speech::Record& record);

zq::Result<zq::Json> choose_recording(App& app);
zq::Result<zq::Json> recording_chosen(App& app, const std::string& id);
zq::Result<std::string> start_recording(App& app, const std::string& path, const std::optional<std::string>& id);
void stop_recording(RecordingState& state);
zq::Result<zq::Json> read_recording(App& app, const std::string& id);
zq::Status save_recording_piece(App& app, const std::string& id, std::uint64_t piece, const std::string& text);
zq::Result<zq::Json> recording_set_agenda(App& app, const std::string& id, const std::optional<std::string>& agenda);
zq::Status recording_set_minutes(App& app, const std::string& id, const std::optional<zq::minutes::Minutes>& minutes);
// The new minutes, or null when the request was cancelled.
zq::Result<zq::Json> recording_minutes(App& app, const std::string& id, std::uint64_t ask,
                                       const ProviderChooser& choose);
zq::Result<zq::Json> finish_recording(App& app, const std::string& id, bool times);

}  // namespace zarni
