#include "zq/base/threads.h"

#include <algorithm>

namespace zq {

ThreadPool::ThreadPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock l(lock_);
          wake_.wait(l, [&] { return stopping_ || !tasks_.empty(); });
          if (tasks_.empty()) return;
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard l(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard l(lock_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

ThreadPool& Runtime::workers() {
  std::call_once(started_, [this] {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    workers_ = std::make_unique<ThreadPool>(n);
    blocking_ = std::make_unique<ThreadPool>(std::max(8u, n * 2));
  });
  return *workers_;
}

ThreadPool& Runtime::blocking_pool() {
  workers();
  return *blocking_;
}

void Runtime::spawn(std::function<void()> task) { workers().post(std::move(task)); }

Runtime::~Runtime() {
  // Blocking work first: a worker may be waiting on it.
  blocking_.reset();
  workers_.reset();
}

}  // namespace zq
