// What the printing tests share: a command's output, and work run on a worker while the calling
// (main) thread turns the main loop, as the export commands print.
#pragma once
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace zq::platform::testing_support {

// Standard output and error of a shell command.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

template <class F>
auto on_worker(F work) {
  decltype(work()) result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = work();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  t.join();
  return result;
}

}  // namespace zq::platform::testing_support
