// The scan area's AI steps (handwritten pages and page checks) served by the AI core: the back
// end the settings choose, its picture operations, the activity counters and the cancel flags
// that `cancel_ask` sets. Wired into ScanState when the scan commands are registered.
#include <map>
#include <mutex>

#include "commands/ai.h"
#include "commands/scan.h"
#include "zq/ai/helpers.h"
#include "zq/ai/provider.h"
#include "zq/ai/state.h"

namespace zarni {
namespace {

namespace ai = zq::ai;
namespace ocr = zq::ocr;

// Adapts one back end of the AI core to the interface that scans use. The choice is fixed when the
// object is made, so a scan in progress keeps its back end even if the settings change.
class ChosenPageAi final : public ocr::PageAi {
 public:
  ChosenPageAi(App& app, ai::ProviderChoice choice) : app_(app), choice_(std::move(choice)) {}

  bool local() const override { return choice_.kind == ai::ActivityKind::Local; }

  // The guard is handed out as an untyped pointer, so the scan code needs no AI core type; the
  // activity ends when the last copy is released.
  std::shared_ptr<void> begin_work() override {
    return std::make_shared<ai::ActivityGuard>(app_.ai(), choice_.kind);
  }

  zq::Result<std::optional<std::string>> read_page(std::span<const std::uint8_t> picture, bool with_print,
                                                   const std::atomic<bool>& cancel) override {
    ZQ_TRY(ai::Picture page, ai::open_picture(as_text(picture)));
    return choice_.provider->read_page(page, with_print, cancel);
  }

  zq::Result<std::optional<ocr::PageCheck>> check_page(std::span<const std::uint8_t> picture,
                                                       const ocr::PageCheckRequest& request,
                                                       const std::atomic<bool>& cancel) override {
    ZQ_TRY(ai::Picture page, ai::open_picture(as_text(picture)));
    ai::PageCheckRequest asked;
    asked.reading = request.text;
    // Only the words are passed on; the certainty and position of each doubt are dropped.
    for (const auto& d : request.doubts) asked.unsure_words.push_back(d.word);
    asked.language = request.summary_language;
    ZQ_TRY(std::optional<ai::PageCheck> checked, choice_.provider->check_page(page, asked, cancel));
    // An empty answer is passed on as empty, not as an error, and check_scan_page turns it into
    // null.
    if (!checked) return std::optional<ocr::PageCheck>();
    return std::optional<ocr::PageCheck>(ocr::PageCheck{std::move(checked->text), std::move(checked->summary)});
  }

 private:
  // A view of the same bytes without a copy, so the picture must outlive its use.
  static std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  App& app_;
  ai::ProviderChoice choice_;
};

class CoreAiSource final : public ocr::PageAiSource {
 public:
  explicit CoreAiSource(App& app) : app_(app) {}

  zq::Result<std::shared_ptr<ocr::PageAi>> choose() override {
    ZQ_TRY(ai::ProviderChoice choice, choose_provider(app_));
    return std::shared_ptr<ocr::PageAi>(std::make_shared<ChosenPageAi>(app_, std::move(choice)));
  }

  std::shared_ptr<std::atomic<bool>> register_request(std::uint64_t id) override {
    // The core is called before lock_ is taken, which keeps the two locks from nesting.
    auto flag = app_.ai().register_request(id);
    std::lock_guard l(lock_);
    flags_[id] = flag;
    return flag;
  }

  // The flag is moved out under lock_ and given to the core after the lock is released. An unknown
  // id, or a second call with the same one, does nothing.
  void forget_request(std::uint64_t id) override {
    ai::SharedFlag flag;
    {
      std::lock_guard l(lock_);
      auto it = flags_.find(id);
      if (it == flags_.end()) return;
      flag = std::move(it->second);
      flags_.erase(it);
    }
    app_.ai().forget_request(id, flag);
  }

 private:
  App& app_;
  std::mutex lock_;  // over flags_ only; never held while AiState's lock is taken
  // Kept because the core wants the flag as well as the id when a request is forgotten, while the
  // scan code passes only the id.
  std::map<std::uint64_t, ai::SharedFlag> flags_;
};

}  // namespace

std::shared_ptr<zq::ocr::PageAiSource> make_scan_ai(App& app) { return std::make_shared<CoreAiSource>(app); }

}  // namespace zarni
