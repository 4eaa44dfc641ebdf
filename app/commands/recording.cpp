// The recording area's state and the description of a recording handed to the page.
#include "commands/recording.h"

#include <cmath>
#include <cstdlib>

#include "app.h"
#include "commands/dictation.h"
#include "zq/base/text.h"
#include "zq/speech/record.h"

namespace zarni {

RecordingState::~RecordingState() {
  {
    std::lock_guard l(job_lock);
    if (job) job->stop->store(true);
  }
  {
    std::lock_guard l(worker_lock);
    if (worker.joinable()) worker.join();
  }
  std::lock_guard l(live_lock);
  live.reset();  // the recorder stops and joins its thread
}

zq::Json chosen_json(const ChosenRecording& c) {
  zq::Json j = zq::Json::object();
  j["id"] = c.id ? zq::Json(*c.id) : zq::Json(nullptr);
  j["path"] = c.path;
  j["title"] = c.title;
  // The shortest decimal that reads back as the float, as every answer writes a 32-bit time.
  j["seconds"] = std::isfinite(c.seconds) ? zq::Json(std::strtod(zq::format_f32(c.seconds).c_str(), nullptr)) : zq::Json(nullptr);
  j["service"] = c.service ? zq::Json(*c.service) : zq::Json(nullptr);
  j["partly"] = c.partly;
  return j;
}

zq::Result<ChosenRecording> chosen_recording(App& app, const std::filesystem::path& folder, const std::string& id) {
  ZQ_TRY(auto record, zq::speech::read_record(folder));
  ChosenRecording c;
  c.id = id;
  c.path = zq::path_text(folder / record.sound);
  c.title = record.title;
  c.seconds = record.seconds;
  ZQ_TRY(auto use, speech_service(app));
  if (use) {
    c.service = use->name;
    c.partly = use->partly;
  }
  return c;
}

}  // namespace zarni
