// The process-wide ONNX Runtime environment. Kept in a slot that is never destroyed: sessions may
// outlive static destruction at exit, and the runtime must not go away beneath them.
#include "zq/ml/runtime.h"

#include <onnxruntime_cxx_api.h>

#include <iostream>
#include <mutex>
#include <sstream>

namespace zq::ml {

namespace {
struct EnvSlot {
  std::mutex lock;
  std::shared_ptr<Ort::Env> env;
};
EnvSlot& env_slot() {
  static auto* slot = new EnvSlot;  // deliberately never freed, see above
  return *slot;
}
}  // namespace

std::expected<std::shared_ptr<Ort::Env>, std::string> runtime_environment() {
  EnvSlot& slot = env_slot();
  std::lock_guard guard(slot.lock);
  if (slot.env) return slot.env;
  try {
    // Only fatal runtime messages reach standard error: the program reports its own failures.
    slot.env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_FATAL, "zarni");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return slot.env;
}

std::expected<std::unique_ptr<Ort::Session>, std::string> open_session(Ort::Env& env, const std::filesystem::path& model,
                                                                       const Ort::SessionOptions& options) {
  static std::mutex opening;
  std::lock_guard guard(opening);
  std::ostringstream swallowed;
  std::streambuf* saved = std::cerr.rdbuf(swallowed.rdbuf());
  std::expected<std::unique_ptr<Ort::Session>, std::string> out;
  try {
    out = std::make_unique<Ort::Session>(env, model.c_str(), options);
  } catch (const std::exception& e) {
    out = std::unexpected(std::string(e.what()));
  }
  std::cerr.rdbuf(saved);
  return out;
}

}  // namespace zq::ml
