// The reading-aloud area: speaking a text with the engines of the settings (the local voices or
// an online service per language), the voice settings and the online voices' catalogues, and
// saving a note as one MP3 file, with its state object.
// Invariants: SavingState holds a stop flag exactly while a save runs (its lock is taken only to
// check-and-store, to set the flag and to remove it, never while speaking), so one save runs at
// a time; a save writes its file only after the last piece, through a temp file renamed into
// place, so a stopped or failed save leaves the chosen path as it was. A speaking job holds at
// most one piece of sent AI work, from before its first online group until it returns.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zq/base/error.h"
#include "zq/base/json.h"
#include "zq/base/settings.h"
#include "zq/voice/online.h"

namespace zarni {

class App;
class CommandTable;

// What the reading-aloud area borrows from other areas; the composition root sets them.
struct VoiceHooks {
  // Raises the counter of AI work sent out (and sends "ai-activity"); releasing the token lowers
  // it again. Without a hook nothing is counted.
  std::function<std::shared_ptr<void>()> sent_work;
  // The export save dialog for a note's MP3 (the note's path gives the suggested name); none
  // when cancelled. Without a hook: ZARNI_PICK_AUDIO, else the shell's save dialog.
  std::function<std::optional<std::filesystem::path>(const std::string& note)> choose_target;
};

struct SavingState {
  std::mutex lock;
  std::shared_ptr<std::atomic<bool>> stop;  // guarded by lock; present while a save runs
  VoiceHooks hooks;                         // set while the program is put together
};

// Who reads one language: the local voice (none) or a service.
using VoiceEngine = std::optional<zq::voice::VoiceService>;

struct Piece {
  std::string text;
  float pause = 0;
};

// The sound of one group: samples of the local voice, or a service's MP3.
using AudioPart = std::variant<std::vector<float>, std::string>;

struct SpeakContext {
  App& app;
  VoiceEngine bengali, english;
  std::int64_t speaker = 0;
  std::map<std::string, std::string> service_voices;
  std::map<zq::voice::VoiceService, zq::voice::VoiceServiceClient> clients;  // made on first use
};

VoiceEngine parse_engine(std::string_view text);
std::pair<VoiceEngine, VoiceEngine> voice_engines(const zq::Settings& s);
SpeakContext speak_context(App& app);
zq::Result<std::vector<AudioPart>> speak_text(SpeakContext& ctx, std::string_view text);
zq::Result<std::vector<float>> parts_to_samples(const std::vector<AudioPart>& parts);
zq::Result<zq::voice::VoiceServiceClient> voice_service_client(App& app, zq::voice::VoiceService service);
std::optional<std::string> configured_service_voice(const std::map<std::string, std::string>& voices,
                                                    zq::voice::VoiceService service, zq::voice::VoiceLanguage language);
zq::Result<zq::voice::VoiceService> parse_voice_service(std::string_view text);
// The stored key of a service ("err.ai.key_store" when the store fails).
zq::Result<std::optional<std::string>> read_api_key(std::string_view name);
zq::AppError voice_error(std::string reason);

// The commands' operations.
zq::Result<std::string> speak(App& app, std::string_view text);
zq::Result<zq::Json> voice_info(App& app);
zq::Result<zq::Json> set_voice_options(App& app, const std::string& engine, const std::string& engine_en,
                                       std::int64_t speaker, float speed);
zq::Result<zq::Json> set_service_voice(App& app, const std::string& service, const std::string& language,
                                       const std::optional<std::string>& voice);
zq::Result<zq::Json> service_voices(App& app, const std::string& service, const std::string& language);
zq::Result<std::string> try_service_voice(App& app, const std::string& service, const std::string& language,
                                          const std::string& voice, const std::string& text);
// The target is chosen by the save dialog (or the hook standing for it), never by the page.
zq::Result<zq::Json> save_audio(App& app, const std::string& note, const std::vector<Piece>& pieces);
// Completed (true) or stopped (false).
zq::Result<bool> save_note_audio(App& app, const std::filesystem::path& path, const std::vector<Piece>& pieces,
                                 const std::atomic<bool>& stop);
void stop_saving_audio(App& app);
zq::Status delete_voice_model(App& app, std::string_view language);

void register_voice(CommandTable& table);

}  // namespace zarni
