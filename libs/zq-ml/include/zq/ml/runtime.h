// The one process-wide ONNX Runtime environment, shared by the search embedder, the local language
// model and the local voices. It is made on the first call (named "zarni") under one lock and kept
// for the life of the process; holders keep it alive through their shared reference. When it
// cannot be made, the runtime's text is answered and nothing is kept, so a later call tries again.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace Ort {
struct Env;
struct Session;
struct SessionOptions;
}  // namespace Ort

namespace zq::ml {

// Opens the runtime's library on first need and sets up the API table of its C++ interface
// (compiled with ORT_API_MANUAL_INIT, so nothing is linked); every use of Ort:: types comes after
// this succeeded. The loader's text when the library is missing or older than the headers; opened
// once per process, later calls answer the same. runtime_environment() calls it first.
std::expected<void, std::string> load_runtime();

std::expected<std::shared_ptr<Ort::Env>, std::string> runtime_environment();

// Opens a model file as a session: the runtime's failure text, or the session. Sessions are opened
// one at a time; the runtime build in the Debian root registers its operator schemas twice on the
// first session and writes some 600 "Schema error" lines to std::cerr, which are kept off the
// program's standard error while a session is being opened.
std::expected<std::unique_ptr<Ort::Session>, std::string> open_session(Ort::Env& env, const std::filesystem::path& model,
                                                                       const Ort::SessionOptions& options);

}  // namespace zq::ml
