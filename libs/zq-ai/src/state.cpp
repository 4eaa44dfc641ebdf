// Cancel flags by request id and the activity counters with their event.
#include "zq/ai/state.h"

#include <system_error>
#include <thread>

namespace zq::ai {

SharedFlag AiState::register_request(std::uint64_t id) {
  auto flag = std::make_shared<CancelFlag>(false);
  std::lock_guard l(lock);
  requests[id] = flag;
  return flag;
}

void AiState::forget_request(std::uint64_t id, const SharedFlag& flag) {
  std::lock_guard l(lock);
  auto it = requests.find(id);
  // A later request under the same id keeps its entry, so a Stop still reaches it.
  if (it != requests.end() && it->second == flag) requests.erase(it);
}

void AiState::cancel(std::uint64_t id) {
  SharedFlag flag;
  {
    std::lock_guard l(lock);
    auto it = requests.find(id);
    if (it != requests.end()) flag = it->second;
  }
  if (flag) flag->store(true);
}

std::string activity_payload(const AiState& state) {
  return "{\"sent\":" + std::to_string(state.sent.load()) + ",\"local\":" + std::to_string(state.local.load()) + "}";
}

namespace {

void send_activity(AiState& state) {
  if (!state.emit) return;
  try {
    state.emit("ai-activity", activity_payload(state));
  } catch (...) {
    // A failure to send is ignored: the counters stay right for the next event.
  }
}

}  // namespace

ActivityGuard::ActivityGuard(AiState& state, ActivityKind kind) : state_(&state), kind_(kind) {
  (kind == ActivityKind::Sent ? state.sent : state.local).fetch_add(1);
  send_activity(state);
}

ActivityGuard::ActivityGuard(ActivityGuard&& other) noexcept : state_(other.state_), kind_(other.kind_) {
  other.state_ = nullptr;
}

ActivityGuard::~ActivityGuard() { end(); }

void ActivityGuard::end() {
  if (!state_) return;
  AiState& state = *state_;
  state_ = nullptr;
  (kind_ == ActivityKind::Sent ? state.sent : state.local).fetch_sub(1);
  send_activity(state);
}

void start_detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

std::expected<void, zq::AppError> start_request_thread(AiState& state, std::uint64_t id, const SharedFlag& flag,
                                                       std::function<void()> work, const ThreadStarter& start) {
  try {
    start(std::move(work));
  } catch (const std::exception& e) {
    state.forget_request(id, flag);
    return std::unexpected(zq::err_reason("err.ai.network", e.what()));
  }
  return {};
}

}  // namespace zq::ai
