// An unbounded multi-producer, single-consumer queue that closes when its last sender is gone.
// Invariants: a send fails (and drops the value) once the receiver is gone; the receiver sees
// "closed" only after every value sent before the last sender went has been taken.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zq::speech {

template <class T>
struct ChannelState {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->lock);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (or this sender was released).
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard l(s_->lock);
      if (!s_->receiver) return false;
      s_->items.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }
  // Releases this sender; the queue closes when it was the last.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->lock);
      --s_->senders;
    }
    s_->ready.notify_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

enum class RecvStatus { Item, Empty, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next value; none once the queue is closed and empty.
  std::optional<T> recv() {
    std::unique_lock l(s_->lock);
    s_->ready.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take_locked();
  }
  // Waits at most `timeout`.
  RecvStatus recv_for(std::chrono::milliseconds timeout, T& out) {
    std::unique_lock l(s_->lock);
    s_->ready.wait_for(l, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    return status_locked(out);
  }
  RecvStatus try_recv(T& out) {
    std::lock_guard l(s_->lock);
    return status_locked(out);
  }

 private:
  std::optional<T> take_locked() {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  RecvStatus status_locked(T& out) {
    if (auto v = take_locked()) {
      out = std::move(*v);
      return RecvStatus::Item;
    }
    return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
  }
  void close() {
    if (!s_) return;
    std::lock_guard l(s_->lock);
    s_->receiver = false;
    s_->items.clear();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zq::speech
