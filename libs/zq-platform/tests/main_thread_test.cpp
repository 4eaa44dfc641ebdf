// Work handed to the main thread runs there, even when the main thread is between two turns of
// its loop at the moment of the hand-over (nobody owns the default context then).
#include "zq/platform/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace zq::platform {
namespace {

TEST(MainThread, WorkHandedOverRunsOnTheMainThreadOnly) {
  mark_main_thread();
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  bool ran = false;
  // The main thread does not turn its loop until the worker has handed over and ended.
  std::thread worker([&] {
    on_main_thread([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  EXPECT_FALSE(ran) << "ran on the worker, off the main thread";
  while (!ran) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran_on, main_id);

  // On the main thread itself it runs at once.
  bool at_once = false;
  on_main_thread([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

}  // namespace
}  // namespace zq::platform
