#include "zq/platform/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace zq::platform {
namespace {

std::atomic<std::thread::id> g_main_thread{std::this_thread::get_id()};

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

void on_main_thread(std::function<void()> fn) {
  if (is_main_thread()) {
    fn();
    return;
  }
  // Always queued on the default context: invoking it directly would run `fn` right here on the
  // calling thread whenever the main thread happens to be between two iterations, and GTK and
  // WebKit abort when they are used off the main thread.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace zq::platform
