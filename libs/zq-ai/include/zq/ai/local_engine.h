// The local language model inside the program: the one process-wide slot that holds the loaded
// model, the greedy generation loop with its key/value cache, and the picture input.
// Invariants: at most one engine is loaded; the slot's lock is held for a whole request, so one
// local generation runs at a time and unloading waits for it; the old engine is dropped before a
// new one is loaded; a failed load leaves the slot empty. Failures are English texts that the
// callers report as "err.ai.local". The loop's cache belongs to one call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/ai/provider.h"
#include "zq/ai/state.h"
#include "zq/ml/tokenizer.h"

namespace Ort {
struct Env;
struct Session;
}  // namespace Ort

namespace zq::ai {

enum class GenerationEnd { Complete, Truncated, Cancelled };

using TextSink = std::function<void(std::string_view)>;
template <class T>
using Local = std::expected<T, std::string>;

struct CacheInput {
  std::string name;
  std::vector<std::int64_t> dims;  // declared shape, first size 1, third size 0
  bool half = false;
};

struct LocalEngine {
  zq::ml::Tokenizer tokenizer;
  std::filesystem::path folder;
  std::unique_ptr<Ort::Session> embedder;
  std::unique_ptr<Ort::Session> decoder;
  std::vector<std::string> decoder_inputs;
  std::vector<CacheInput> cache_inputs;
  std::vector<std::uint64_t> stop_ids;
  std::unique_ptr<Ort::Session> picture_encoder;  // made by the first picture request
  std::shared_ptr<Ort::Env> environment;

  LocalEngine(zq::ml::Tokenizer t);
  LocalEngine(LocalEngine&&) noexcept;
  LocalEngine& operator=(LocalEngine&&) noexcept;
  ~LocalEngine();
};

// One piece of a prompt: template text, in which control tokens are read, or outside material,
// which is encoded as the characters it is.
struct PromptPiece {
  std::string_view text;
  bool control = false;
};

struct TextRequest {
  std::string_view prompt;
  std::size_t max_new_tokens = 0;
  const CancelFlag& cancel;
  const TextSink& sink;
};

struct PageRequest {
  const Picture& picture;
  bool with_print = false;
  const CancelFlag& cancel;
  std::string& out;
};

struct PictureQuestion {
  const Picture& picture;
  std::string_view prompt;
  const CancelFlag& cancel;
  std::string& out;
};

inline constexpr std::size_t PAGE_NEW_TOKENS = 500;
inline constexpr std::size_t PICTURE_QUESTION_NEW_TOKENS = 300;
inline constexpr std::size_t PICTURE_SIDE = 896;
inline constexpr std::size_t PICTURE_VALUES = 3 * PICTURE_SIDE * PICTURE_SIDE;
inline constexpr std::size_t PICTURE_PLACES = 256;
extern const std::string_view PAGE_PROMPT_HANDWRITING;
extern const std::string_view PAGE_PROMPT_WITH_PRINT;

Local<LocalEngine> load_local_model(std::shared_ptr<Ort::Env> environment, const std::filesystem::path& folder);
// Folders compared component by component (POSIX rules): repeated or trailing separators do not
// count, letter case does.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Runs `work` on the slot's engine for `folder` (loading it first when needed) under the slot's lock.
Local<GenerationEnd> with_local_engine(const std::shared_ptr<Ort::Env>& environment, const std::filesystem::path& folder,
                                       const std::function<Local<GenerationEnd>(LocalEngine&)>& work);
void unload_local_model();
// How many times a model was loaded into the slot since the program started (for diagnostics).
std::uint64_t local_model_loads();
bool local_picture_encoder_loaded();

Local<GenerationEnd> generation_loop(LocalEngine& engine, std::span<const PromptPiece> prompt,
                                     std::optional<std::span<const float>> picture_features, std::size_t max_new_tokens,
                                     const CancelFlag& cancel, const TextSink& sink);

Local<GenerationEnd> generate_text(const std::shared_ptr<Ort::Env>& environment, const std::filesystem::path& folder,
                                   const TextRequest& request);

std::vector<float> picture_pixels(const Picture& picture);
// The picture path on an engine: the encoder (made on first use), the picture block before the
// prompt, the loop. `block_extra` is template text put after the picture block (tests only).
Local<GenerationEnd> picture_generation(LocalEngine& engine, std::span<const float> pixels, std::string_view prompt,
                                        std::size_t max_new_tokens, const CancelFlag& cancel, std::string& out,
                                        std::string_view block_extra = {});
Local<GenerationEnd> read_page_picture(const std::shared_ptr<Ort::Env>& environment, const std::filesystem::path& folder,
                                       const PageRequest& request);
Local<GenerationEnd> ask_about_picture(const std::shared_ptr<Ort::Env>& environment, const std::filesystem::path& folder,
                                       const PictureQuestion& request);

}  // namespace zq::ai
