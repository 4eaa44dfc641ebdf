/*
 * Runs queued tasks on fixed sets of threads, one pool for ordinary work and a larger one for
 * tasks that block. Threads take tasks in posting order from a queue guarded by one lock. Stopping
 * lets them drain that queue first, and a task posted after that runs on the caller's own thread,
 * so it is not lost.
 */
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

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard l(lock_);
    if (!stopped_) {
      tasks_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
  }
  // Called with the lock released, so the task may itself post to this pool.
  task();
}

void ThreadPool::stop() {
  {
    std::lock_guard l(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // a task of this pool stopped it: its thread ends once the task returns
    else
      t.join();
  }
  std::deque<std::function<void()>> late;
  {
    // The threads are gone: whatever a last task queued runs here, and later posts run inline.
    std::lock_guard l(lock_);
    stopped_ = true;
    late.swap(tasks_);
  }
  for (auto& task : late) task();
}

ThreadPool& Runtime::workers() {
  std::call_once(started_, [this] {
    // hardware_concurrency may report 0; the pools then get 2 and 8 threads. With 8 reported they
    // get 8 and 16.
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

void Runtime::spawn_blocking(std::function<void()> task) { blocking_pool().post(std::move(task)); }

void Runtime::stop() {
  if (!workers_) return;  // never started
  // Workers go first, so that their last tasks can still queue blocking work.
  workers_->stop();
  blocking_->stop();
}

Runtime::~Runtime() { stop(); }

}  // namespace zq
