// The capture window, the capture shortcut and the clip task.
#include "commands/capture.h"

#include <iostream>

#include "commands.h"
#include "lib.h"
#include "commands/notes.h"
#include "commands/settings.h"
#include "zq/capture/clip.h"
#include "zq/vault/inbox.h"
#include "zq/vault/capture_text.h"
#include "zq/i18n.h"

namespace zarni {

using zq::Json;

namespace {

// Takes text into the vault's inbox at once and fills in a web page later. capture_text writes the
// note, sends "captured" and, for a web address, counts a clip and hands clip_task to the runtime.
// The count, the shortcut and whether it is active sit in CaptureState under one lock, and
// wait_for_clips sleeps on its condition until the count is zero. The capture window is shown,
// hidden and asked about through the shell.
constexpr std::string_view CAPTURE = "capture";

void send_failed(App& app, const std::string& path, const std::string& reason) {
  app.emit("capture-clip-failed", zq::compact(Json{{"path", path}, {"reason", reason}}));
}

// The clip: fetch and convert the page, then replace the placeholder if it is still untouched.
// Works on its own copies, so a vault switch meanwhile does not redirect it.
void clip_task(App& app, std::string address, zq::Vault vault, std::string path) {
  auto page = zq::capture::clip_page(address);
  if (!page) {
    send_failed(app, path, page.error());
  } else if (auto done = zq::capture::finish_clip(vault, path, address, *page); !done) {
    send_failed(app, path, done.error().fmt());
  } else if (*done) {
    // Sent when finish_clip gave a note. An empty value without an error enters none of the
    // branches, so that clip ends with no event.
    app.emit("capture-clipped", zq::compact(Json{{"from", path}, {"note", **done}}));
  }
  CaptureState& cs = app.capture();
  std::lock_guard l(cs.lock);
  // Counted down after the event is sent, so a waiter that sees zero knows the finished clips have
  // already reported.
  --cs.clips_running;
  cs.clips_done.notify_all();
}

}  // namespace

std::expected<void, std::string> register_capture_shortcut(App& app) {
  const std::string shortcut = load_settings(app).capture_shortcut;
  auto installed = app.shell.install_global_shortcuts(
      [&app](const std::string&, bool pressed) { on_capture_shortcut(app, pressed); });
  if (!installed) return installed;
  auto registered = app.shell.register_global_shortcut(shortcut);
  if (!registered) std::cerr << "capture shortcut " << shortcut << " unavailable: " << registered.error() << std::endl;
  CaptureState& cs = app.capture();
  std::lock_guard l(cs.lock);
  // The text is kept even when the system refused it; active tells the two cases apart for
  // capture_info.
  cs.shortcut = shortcut;
  cs.active = registered.has_value();
  return {};
}

void open_capture(App& app, std::optional<std::string> text) {
  if (!app.app_state().vault()) {
    show_main_window(app);
    return;
  }
  if (!app.shell.has_window(CAPTURE)) return;
  app.shell.show_window(CAPTURE);
  app.shell.focus_window(CAPTURE);
  // The payload is JSON: a text goes out as a quoted string, no text as the bare word null.
  app.emit("capture-open", text ? zq::quote(*text) : std::string("null"));
}

void close_capture(App& app) {
  if (app.shell.has_window(CAPTURE)) app.shell.hide_window(CAPTURE);
}

bool capture_window_showing(App& app) { return app.shell.has_window(CAPTURE) && app.shell.window_visible(CAPTURE); }

zq::Result<zq::Note> capture_text(App& app, std::string_view text) {
  auto vault = app.app_state().vault();
  if (!vault) return std::unexpected(vault.error());
  auto note = zq::capture::capture_note(*vault, text);
  if (!note) return note;
  app.emit("captured", zq::compact(Json(*note)));
  if (auto address = zq::capture::web_address(text)) {
    {
      std::lock_guard l(app.capture().lock);
      // Counted before the task is handed over. Counted inside the task, wait_for_clips could see
      // zero for a clip that had not begun.
      ++app.capture().clips_running;
    }
    // An owned task of the runtime: the App's end waits for it, bounded by the fetch's time-out.
    app.runtime.spawn_blocking(
        [&app, address = *address, vault = *vault, path = note->path] { clip_task(app, address, vault, path); });
  }
  return note;
}

bool wait_for_clips(App& app, std::chrono::milliseconds timeout) {
  CaptureState& cs = app.capture();
  std::unique_lock l(cs.lock);
  // The condition is tested before sleeping and again at the time-out, so with no clip running the
  // answer is true at once, even for a timeout of 0.
  return cs.clips_done.wait_for(l, timeout, [&] { return cs.clips_running == 0; });
}

void register_capture(CommandTable& t) {
  t.add("capture_info", [](Call& c) -> Answer {
    // Asked before the lock is taken, so the shell calls do not run under CaptureState's lock.
    bool showing = capture_window_showing(c.app);
    CaptureState& cs = c.app.capture();
    std::lock_guard l(cs.lock);
    return Json{{"shortcut", cs.shortcut}, {"active", cs.active}, {"showing", showing}};
  });
  t.add("close_capture", [](Call& c) -> Answer {
    close_capture(c.app);
    return Json(nullptr);
  });
  t.add("open_capture", [](Call& c) -> Answer {
    auto text = c.opt_text("text");
    if (c.bad()) return Json();
    open_capture(c.app, std::move(text));
    return Json(nullptr);
  });
  t.add("capture_text", [](Call& c) -> Answer {
    auto text = c.text("text");
    if (c.bad()) return Json();
    auto note = capture_text(c.app, text);
    if (!note) return std::unexpected(note.error());
    return Json(*note);
  });
}

}  // namespace zarni
