// A private PulseAudio daemon for one test: its own runtime folder and socket, the modules the
// test asks for, and PULSE_SERVER pointing this process (and its children) at it. Stopped and
// removed again when the object ends.
#pragma once
// g++ 16 warns wrongly about the argument vectors below (a known false positive of the inliner).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zq::speech::testing {

class PulseDaemon {
 public:
  explicit PulseDaemon(const std::vector<std::string>& modules) {
    char pattern[] = "/tmp/zarni-pulse.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no temp folder");
    dir_ = pattern;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::string server = "unix:" + (dir_ / "native").string();
    setenv("PULSE_SERVER", server.c_str(), 1);
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "--log-target=file:" + (dir_ / "pa.log").string(), "-L",
                                     "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()};
    for (const auto& m : modules) {
      args.push_back("-L");
      args.push_back(m);
    }
    pid_ = spawn(args);
    // Waits for the daemon to answer, looking again on a short interval; a minute at most.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run({"pactl", "info"}) != 0) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the sound server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PulseDaemon() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    unsetenv("PULSE_SERVER");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Runs a program (pactl, paplay) against the daemon and answers its exit status.
  static int run(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace zq::speech::testing
