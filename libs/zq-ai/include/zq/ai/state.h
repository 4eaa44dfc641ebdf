// The AI work state: the cancel flags of running requests by the page's request id, and the two
// counters of running AI work that the page shows through "ai-activity".
// Invariants: the map's lock is held for one insertion, look-up or removal only; a request's
// forgetting removes only its own flag, never a later request's under the same id; every
// ActivityGuard raises one counter once and lowers it once, however its work ends.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zq/base/error.h"

namespace zq::ai {

using CancelFlag = std::atomic<bool>;
using SharedFlag = std::shared_ptr<CancelFlag>;

enum class ActivityKind : std::uint8_t { Sent = 0, Local = 1 };

struct AiState {
  std::mutex lock;  // over `requests` only
  std::map<std::uint64_t, SharedFlag> requests;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> local{0};
  // Sends an event to every window; set once at start-up, before any AI work.
  std::function<void(std::string_view event, const std::string& payload)> emit;

  // A new flag under `id`, replacing (and releasing from the map) one kept there before.
  SharedFlag register_request(std::uint64_t id);
  // Removes the entry of `id` when it still holds `flag`.
  void forget_request(std::uint64_t id, const SharedFlag& flag);
  // Sets the flag kept under `id`, if any.
  void cancel(std::uint64_t id);
};

// The command's body: sets the flag kept under `id`, if any; never fails.
inline void cancel_ask(AiState& state, std::uint64_t id) { state.cancel(id); }

// The "ai-activity" payload {"sent":n,"local":m} of the counters now.
std::string activity_payload(const AiState& state);

class ActivityGuard {
 public:
  ActivityGuard(AiState& state, ActivityKind kind);
  static ActivityGuard sent(AiState& state) { return ActivityGuard(state, ActivityKind::Sent); }
  ActivityGuard(ActivityGuard&& other) noexcept;
  ActivityGuard& operator=(ActivityGuard&&) = delete;
  ActivityGuard(const ActivityGuard&) = delete;
  ~ActivityGuard();
  void end();
  bool live() const { return state_ != nullptr; }

 private:
  AiState* state_;
  ActivityKind kind_;
};

// Registers a flag, runs `work`, and forgets the flag on every path; the ask and task threads
// use it so that a thrown or abandoned task never leaves its flag behind.
class RequestScope {
 public:
  RequestScope(AiState& state, std::uint64_t id) : state_(state), id_(id), flag_(state.register_request(id)) {}
  ~RequestScope() { state_.forget_request(id_, flag_); }
  RequestScope(const RequestScope&) = delete;
  const CancelFlag& flag() const { return *flag_; }
  const SharedFlag& shared() const { return flag_; }

 private:
  AiState& state_;
  std::uint64_t id_;
  SharedFlag flag_;
};

// Starts a request's task on a thread of its own. When the thread cannot start, the request's
// flag is forgotten at once (so the id is free again) and the failure is the answer
// ("err.ai.network" with the system's text). `start` starts a thread; tests hand in one that fails.
using ThreadStarter = std::function<void(std::function<void()>)>;
void start_detached(std::function<void()> work);
std::expected<void, zq::AppError> start_request_thread(AiState& state, std::uint64_t id, const SharedFlag& flag,
                                                       std::function<void()> work,
                                                       const ThreadStarter& start = start_detached);

}  // namespace zq::ai
