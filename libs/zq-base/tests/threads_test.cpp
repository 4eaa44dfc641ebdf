// The runtime's stop: every task handed over runs exactly once — those queued when it stops,
// blocking work a worker waits on while it stops, and tasks handed over after it stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "zq/base/threads.h"

namespace {

TEST(Runtime, StopRunsEveryTaskOnceAndLaterOnesInline) {
  zq::Runtime rt;
  std::atomic<int> ran{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  constexpr int TASKS = 40;
  for (int i = 0; i < TASKS; ++i)
    rt.spawn([&, released] {
      released.wait();
      // A worker that waits on blocking work while the runtime stops still gets its answer.
      ran += rt.blocking([] { return 1; });
    });
  std::thread stopper([&] { rt.stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), TASKS);

  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  rt.spawn([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(rt.blocking([] { return 7; }), 7);
  rt.stop();  // again: nothing to do
}

TEST(Runtime, StopWithoutTasksAndSpawnedBlockingWork) {
  zq::Runtime idle;
  idle.stop();
  zq::Runtime rt;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) rt.spawn_blocking([&] { ++ran; });
  rt.stop();
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
