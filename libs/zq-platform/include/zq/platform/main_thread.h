// The one way onto the main thread: the thread that runs the GLib main loop (the windowed shell's
// or `zarni-host serve`'s). Work handed over from another thread runs inside the default main
// context (on the loop while it runs); on the main thread itself it runs at once.
#pragma once
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace zq::platform {

// Names the calling thread as the one that runs the main loop (the thread of the program's start
// until then).
void mark_main_thread();
bool is_main_thread();

// Runs `fn` on the main loop without waiting; at once when called there.
void on_main_thread(std::function<void()> fn);

// Runs `f` on the main loop and waits for its result (at once when called there). The main loop
// must be running or about to run, or the caller waits for ever.
template <class F>
auto run_on_main(F&& f) -> decltype(f()) {
  if (is_main_thread()) return f();
  using R = decltype(f());
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  on_main_thread([p, f = std::forward<F>(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      p->set_value();
    } else {
      p->set_value(f());
    }
  });
  return fut.get();
}

}  // namespace zq::platform
