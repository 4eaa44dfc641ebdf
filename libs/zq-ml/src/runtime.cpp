// The process-wide ONNX Runtime environment. Kept in a slot that is never destroyed: sessions may
// outlive static destruction at exit, and the runtime must not go away beneath them.
#include "zq/ml/runtime.h"

#include <onnxruntime_cxx_api.h>

#include <iostream>
#include <mutex>
#include <sstream>

#include "zq/base/shared_library.h"

namespace zq::ml {

namespace {
// The runtime's one entry point; every other function is reached through the table it answers.
struct OrtTable {
  decltype(&::OrtGetApiBase) OrtGetApiBase;
};

const EngineTable<OrtTable>& ort_engine() {
  return engine_table<OrtTable>(std::array<std::string, 1>{ZARNI_ONNXRUNTIME_SONAME},
                                [](const std::vector<SharedLibrary>& libs, OrtTable& t, std::string& error) {
                                  ZQ_BIND(libs[0], t, OrtGetApiBase, error);
                                });
}

std::expected<void, std::string> open_runtime_library() {
  const auto& engine = ort_engine();
  if (!engine.state) return std::unexpected(engine.state.error());
  const OrtApiBase* base = engine.fns.OrtGetApiBase();
  const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!api)
    return std::unexpected(std::string(ZARNI_ONNXRUNTIME_SONAME) + ": the runtime does not offer version " +
                           std::to_string(ORT_API_VERSION) + " of its interface");
  Ort::InitApi(api);
  return {};
}
struct EnvSlot {
  std::mutex lock;
  std::shared_ptr<Ort::Env> env;
};
EnvSlot& env_slot() {
  static auto* slot = new EnvSlot;  // deliberately never freed, see above
  return *slot;
}
}  // namespace

std::expected<void, std::string> load_runtime() {
  static const std::expected<void, std::string> loaded = open_runtime_library();
  return loaded;
}

std::expected<std::shared_ptr<Ort::Env>, std::string> runtime_environment() {
  if (auto loaded = load_runtime(); !loaded) return std::unexpected(loaded.error());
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
