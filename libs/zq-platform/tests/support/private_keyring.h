// A private Secret Service for tests: a session bus of our own (without service activation, so
// nothing else is started behind the test's back) and a gnome-keyring daemon on it, unlocked with
// a throw-away password, in a temp folder. The process's DBUS_SESSION_BUS_ADDRESS points at that
// bus from construction on (children such as zarni-host inherit it); everything started is
// stopped again. `with_keyring` false gives the bus alone: a desktop without a Secret Service.
// Must be made before libsecret or GDBus is first used in the process.
#pragma once
#include <gio/gio.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zq::testing {

class PrivateKeyring {
 public:
  explicit PrivateKeyring(bool with_keyring = true) {
    char pattern[] = "/tmp/zarni-keyring.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no temp folder");
    dir_ = pattern;
    for (auto sub : {"home", "data", "run", "config"}) std::filesystem::create_directories(dir_ / sub);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    std::string bus = "unix:path=" + (dir_ / "bus").string();
    {
      std::ofstream conf(dir_ / "session.conf");
      conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>"
           << bus
           << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    bus_pid_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir_ / "session.conf").string()},
                     {}, nullptr);
    wait_until([&] { return std::filesystem::exists(dir_ / "bus") && name_has_owner(bus, "org.freedesktop.DBus"); });
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    if (with_keyring) {
      std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                      "XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus};
      int in[2];
      if (pipe(in) != 0) throw std::runtime_error("no pipe");
      keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, in);
      close(in[0]);
      (void)!write(in[1], "test-password", 13);
      close(in[1]);
      wait_until([&] { return name_has_owner(bus, "org.freedesktop.secrets"); });
    }
  }
  ~PrivateKeyring() {
    for (pid_t pid : {keyring_pid_, bus_pid_}) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

 private:
  // Starts a service whose output goes nowhere (so that it never holds the test's output open)
  // and which is stopped by the kernel should the test process die first.
  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int* in) {
    // The given variables replace the inherited ones of the same names (a second entry would be
    // ignored by the reader, which takes the first).
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& x : extra_env)
        if (entry.starts_with(x.substr(0, x.find('=') + 1))) replaced = true;
      if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      int null = open("/dev/null", O_RDWR);
      dup2(in ? in[0] : null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (in) close(in[1]);
      execvpe(args[0], args.data(), env.data());
      _exit(127);
    }
    return pid;
  }

  // Asks the bus on a connection of its own (never the process's shared one) whether a name is
  // owned.
  static bool name_has_owner(const std::string& address, const char* name) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!c) {
      g_clear_error(&error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    bool owned = false;
    if (reply) {
      gboolean b = FALSE;
      g_variant_get(reply, "(b)", &b);
      owned = b;
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return owned;
  }

  // Waits for a service to come up: looks again on a short interval, gives up after a minute.
  template <class F>
  static void wait_until(F ready) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("a test service did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path dir_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace zq::testing
