// The asynchronous runtime: a pool of worker threads that run the asynchronous commands, and a
// larger pool for their blocking file, dialog, model and network work. Started on first use.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zq {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  void post(std::function<void()> task);

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

class Runtime {
 public:
  // Runs a task on the worker pool; its handle is not kept.
  void spawn(std::function<void()> task);
  // Runs blocking work on the blocking pool and waits for its result.
  template <class F>
  auto blocking(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::packaged_task<R()> task(std::forward<F>(f));
    auto fut = task.get_future();
    auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
    blocking_pool().post([shared] { (*shared)(); });
    return fut.get();
  }
  ~Runtime();

 private:
  ThreadPool& workers();
  ThreadPool& blocking_pool();
  std::once_flag started_;
  std::unique_ptr<ThreadPool> workers_, blocking_;
};

}  // namespace zq
