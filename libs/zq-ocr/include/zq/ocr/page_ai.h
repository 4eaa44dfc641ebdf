// What the scan area asks of the AI core, behind an interface of its own so that printed pages
// need nothing of it: which back end serves now (for handwritten pages and page checks), that
// back end's two page operations, the counting of AI work, and the cancel flags of page checks.
// The composition root supplies a `PageAiSource`; without one every AI step answers "err.ai.off".
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zq/base/error.h"
#include "zq/ocr/record.h"

namespace zq::ocr {

struct PageCheckRequest {
  std::string text;             // the page's text as the user has it now
  std::vector<Doubt> doubts;    // the page's stored doubtful words
  std::string summary_language; // "English" or "Bengali"
};

struct PageCheck {
  std::string text;     // the corrected text
  std::string summary;  // one or two sentences on the corrections
};

// One chosen AI back end.
class PageAi {
 public:
  virtual ~PageAi() = default;
  // The back end runs on this computer (it then needs the local picture model).
  virtual bool local() const = 0;
  // Begins one piece of counted AI work; it ends when the handle is released.
  virtual std::shared_ptr<void> begin_work() = 0;
  // The page picture's bytes prepared for the AI and read; none when `cancel` ended it.
  // with_print false: handwriting only; true: print and handwriting together.
  virtual Result<std::optional<std::string>> read_page(std::span<const std::uint8_t> picture, bool with_print,
                                                       const std::atomic<bool>& cancel) = 0;
  // The page's text checked against its picture; none when `cancel` ended it.
  virtual Result<std::optional<PageCheck>> check_page(std::span<const std::uint8_t> picture,
                                                      const PageCheckRequest& request,
                                                      const std::atomic<bool>& cancel) = 0;
};

// The AI core as the scan area sees it.
class PageAiSource {
 public:
  virtual ~PageAiSource() = default;
  // The back end chosen by the settings, or its failure ("err.ai.off", "err.ai.no_key", ...).
  virtual Result<std::shared_ptr<PageAi>> choose() = 0;
  // A new cancel flag under a request id (replacing an older one), which cancel_ask sets; and its removal.
  virtual std::shared_ptr<std::atomic<bool>> register_request(std::uint64_t id) = 0;
  virtual void forget_request(std::uint64_t id) = 0;
};

// The answer while no AI core is wired in.
inline AppError ai_unavailable() { return AppError("err.ai.off"); }

}  // namespace zq::ocr
