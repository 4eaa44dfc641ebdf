// A microphone for tests: a pipe source on a private PulseAudio daemon, fed with a steady tone
// until the object ends, and a daemon whose client side (this process) also has a runtime folder
// of its own and no session bus.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pulse_daemon.h"

namespace zq::speech::testing {

namespace fs = std::filesystem;

// Each daemon gets a runtime folder of its own and no session bus: the daemons of tests running
// side by side would otherwise share one pid file and one bus name, and all but the first would
// refuse to start.
struct OwnRuntime {
  fs::path dir;
  OwnRuntime() {
    char pattern[] = "/tmp/zq-pulse-run.XXXXXX";
    dir = ::mkdtemp(pattern);
    setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
    if (const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus = bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  }
  std::optional<std::string> saved_bus;
  ~OwnRuntime() {
    unsetenv("PULSE_RUNTIME_PATH");
    if (saved_bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
struct Daemon : OwnRuntime, PulseDaemon {
  explicit Daemon(const std::vector<std::string>& modules) : PulseDaemon(modules) {}
};

// A pipe source "zmic" fed with a steady tone by a writer thread until the object ends.
struct PipeMicrophone {
  fs::path fifo;
  std::atomic<bool> done{false};
  std::thread writer;
  explicit PipeMicrophone(PulseDaemon& pa, const std::string& name = "zmic") {
    signal(SIGPIPE, SIG_IGN);
    fifo = pa.dir() / (name + ".fifo");
    if (PulseDaemon::run({"pactl", "load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo.string(),
                          "format=s16le", "rate=16000", "channels=1"}) != 0)
      throw std::runtime_error("no pipe source");
    PulseDaemon::run({"pactl", "set-default-source", name});
    writer = std::thread([this] {
      int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      std::vector<std::int16_t> block(1600);
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = std::int16_t(8000 * std::sin(float(i) * 2.0f * 3.14159265f * 400 / 16000));
      // Non-blocking, so that a source that stops reading (suspended or unloaded) never holds
      // the writer when the test ends.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      std::size_t off = 0;
      const char* bytes = reinterpret_cast<const char*>(block.data());
      while (!done.load()) {
        ssize_t n = ::write(fd, bytes + off, block.size() * 2 - off);
        if (n > 0) {
          off = (off + std::size_t(n)) % (block.size() * 2);
        } else if (n < 0 && errno == EAGAIN) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
          break;
        }
      }
      ::close(fd);
    });
  }
  ~PipeMicrophone() {
    done.store(true);
    writer.join();
  }
};

}  // namespace zq::speech::testing
