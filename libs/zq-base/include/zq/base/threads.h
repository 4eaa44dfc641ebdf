// The asynchronous runtime: a pool of worker threads that run the asynchronous commands, and a
// larger pool for their blocking file, dialog, model and network work. Started on first use.
// Invariants: every task handed to a pool runs exactly once, even one handed over while the
// runtime stops (it then runs on the caller's thread); `stop` returns only when no task of
// either pool is running or queued, so whoever owns the state the tasks touch stops the runtime
// before destroying that state.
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
  // Runs what is queued, then joins the threads. Idempotent; a later post runs on the caller.
  void stop();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  bool stopped_ = false;
};

class Runtime {
 public:
  // Runs a task on the worker pool; its handle is not kept (stop still waits for it).
  void spawn(std::function<void()> task);
  // Runs long blocking work (a network fetch) on the blocking pool without waiting for it.
  void spawn_blocking(std::function<void()> task);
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
  // Runs every queued task of both pools and joins their threads. Idempotent. Workers stop
  // first, since a worker may still wait on blocking work.
  void stop();
  ~Runtime();

 private:
  ThreadPool& workers();
  ThreadPool& blocking_pool();
  std::once_flag started_;
  std::unique_ptr<ThreadPool> workers_, blocking_;
};

}  // namespace zq
