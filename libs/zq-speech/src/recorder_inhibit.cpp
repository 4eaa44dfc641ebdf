// Keeping the computer awake while recording: a "sleep" block taken from logind over the system
// D-Bus, held as the file descriptor logind hands back and released by closing it. Best effort:
// without a system bus or logind nothing is held and recording goes on.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>

#include "zq/speech/recorder.h"

namespace zq::speech {
namespace {
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
}  // namespace

SleepInhibitor::SleepInhibitor() {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  GUnixFDList* fds_raw = nullptr;
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Zarni", "Recording", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &fds_raw, nullptr, &error));
  std::unique_ptr<GUnixFDList, ObjectUnref> fds(fds_raw);
  if (!reply || !fds) {
    g_clear_error(&error);
    return;
  }
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  fd_ = g_unix_fd_list_get(fds.get(), index, nullptr);
}

SleepInhibitor::~SleepInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zq::speech
