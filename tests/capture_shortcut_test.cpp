// The capture shortcut with the real shells under Xvfb: the windowed program toggles its
// capture window on Ctrl+Shift+Space pressed through the X server, and while it holds the
// combination another client's registration fails with the stderr notice and stays inactive.
// Runs on an X server of its own (so no other test's program holds the combination); skipped
// without Xvfb or without the windowed program.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "commands/capture.h"
#include "lib.h"
#include "support/notes_fixture.h"
#include "zq/platform/global_shortcut.h"

using namespace zarni;
using namespace zarni::testing;
using namespace std::chrono_literals;

namespace {

// A TestShell whose global-shortcut service is the real X11 one of the platform layer.
class X11ShortcutShell : public TestShell {
 public:
  std::unique_ptr<zq::platform::GlobalShortcuts> shortcuts;
  ShellStatus install_global_shortcuts(ShortcutHandler) override {
    auto s = zq::platform::make_global_shortcuts();
    if (!s) return std::unexpected(s.error());
    shortcuts = std::move(*s);
    return {};
  }
  ShellStatus register_global_shortcut(const std::string& shortcut) override {
    return shortcuts->add(shortcut, [](const std::string&, bool) {});
  }
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      ::dup2(::fileno(f), 1);
      ::dup2(::fileno(f), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool wait_for_line(const fs::path& file, const std::string& text, std::chrono::seconds timeout, pid_t alive) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(alive, nullptr, WNOHANG) == alive) return false;
    if (zq::read_file(file).value_or("").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class CaptureShortcut : public ::testing::Test {
 protected:
  fs::path base;
  fs::path smoke;
  std::string bus;
  pid_t dbus_pid = 0;
  pid_t zarni_pid = 0;
  pid_t xvfb_pid = 0;
  std::string display;

  void SetUp() override {
    const fs::path zarni = fs::path(ZARNI_BUILD_DIR) / "bin/zarni";
    if (!fs::exists(zarni) || std::system("command -v Xvfb >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs Xvfb and the windowed program";
    base = fs::temp_directory_path() / ("zarni-shortcut-" + std::to_string(::getpid()));
    fs::remove_all(base);
    smoke = base / "smoke";
    for (const char* d : {"home", "config/app.zarni.desktop", "data", "cache", "run", "vault", "smoke"})
      fs::create_directories(base / d);
    xvfb_pid = spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
                     base / "xvfb.out");
    for (const auto limit = std::chrono::steady_clock::now() + 60s;
         display.empty() && std::chrono::steady_clock::now() < limit;) {
      // The display number is a line of digits among the server's warnings.
      std::string out = zq::read_file(base / "xvfb.out").value_or("");
      size_t start = 0;
      for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = out.substr(start, nl - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
      }
      if (display.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(display.empty()) << zq::read_file(base / "xvfb.out").value_or("");
    ::setenv("DISPLAY", display.c_str(), 1);
    fs::permissions(base / "run", fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_TRUE(zq::write_file_atomic(base / "config/app.zarni.desktop/settings.json",
                                      "{\"locale\":\"en\",\"vault\":" + zq::quote((base / "vault").string()) + "}"));

    // A private session bus, so that no other instance of the program takes the hand-over. It
    // starts no services: a keyring started on demand while the page asks for its keys can keep the
    // program from answering for as long as a D-Bus call waits, and this test needs none.
    ASSERT_TRUE(zq::write_file_atomic(base / "bus.conf",
                                      "<busconfig><type>session</type><listen>unix:tmpdir=" + base.string() +
                                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                          "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                          "<allow own=\"*\"/></policy></busconfig>"));
    FILE* p = ::popen(("dbus-daemon --config-file=" + (base / "bus.conf").string() +
                       " --fork --nopidfile --print-address=1 --print-pid=1")
                          .c_str(),
                      "r");
    ASSERT_TRUE(p);
    char line[512];
    if (std::fgets(line, sizeof line, p)) bus = line;
    if (std::fgets(line, sizeof line, p)) dbus_pid = std::atoi(line);
    ::pclose(p);
    while (!bus.empty() && bus.back() == '\n') bus.pop_back();
    ASSERT_FALSE(bus.empty());

    const std::string b = base.string();
    zarni_pid = spawn({zarni.string()},
                      {"DBUS_SESSION_BUS_ADDRESS=" + bus, "ZARNI_SMOKE=" + smoke.string(), "HOME=" + b + "/home",
                       "XDG_CONFIG_HOME=" + b + "/config", "XDG_DATA_HOME=" + b + "/data",
                       "XDG_CACHE_HOME=" + b + "/cache", "XDG_RUNTIME_DIR=" + b + "/run", "NO_AT_BRIDGE=1",
                       "DISPLAY=" + display},
                      base / "zarni.out");
    ASSERT_TRUE(wait_for_line(smoke / "smoke.log", "load main", 90s, zarni_pid)) << zq::read_file(base / "zarni.out").value_or("");
  }

  void TearDown() override {
    if (zarni_pid > 0 && ::kill(zarni_pid, SIGTERM) == 0) {
      ::waitpid(zarni_pid, nullptr, 0);
    }
    if (dbus_pid > 0) ::kill(dbus_pid, SIGTERM);
    if (xvfb_pid > 0) {
      ::kill(xvfb_pid, SIGTERM);
      ::waitpid(xvfb_pid, nullptr, 0);
    }
    if (!base.empty()) {
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  }

  std::string state() {
    auto count = [&] {
      std::string log = zq::read_file(smoke / "smoke.log").value_or("");
      size_t n = 0;
      for (size_t at = 0; (at = log.find("\nstate ", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    size_t before = count();
    std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + bus +
                      "' gdbus call --session --dest app.zarni.desktop --object-path /app/zarni/desktop "
                      "--method org.gtk.Actions.Activate smoke-state '[<\"\">]' '{}' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << zq::read_file(smoke / "smoke.log").value_or("") << "\n"
                                           << zq::read_file(base / "zarni.out").value_or("");
    // The action answers before the line is written: wait for it (the limit is only a safety net).
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (count() == before && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
    std::string log = zq::read_file(smoke / "smoke.log").value_or("");
    auto at = log.rfind("\nstate ");
    return at == std::string::npos ? "" : log.substr(at + 1, log.find('\n', at + 1) - at - 1);
  }

  bool capture_becomes(const std::string& want) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
      if (state().find("capture=" + want) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(CaptureShortcut, TogglesTheCaptureWindowAndIsHeldAgainstOthers) {
  ASSERT_NE(state().find("capture=hidden"), std::string::npos);
  ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
  EXPECT_TRUE(capture_becomes("shown")) << state();
  ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
  EXPECT_TRUE(capture_becomes("hidden")) << state();

  // Another client asks for the same combination while the program holds it.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  X11ShortcutShell shell;
  fs::path folders = base / "other";
  fs::create_directories(folders / "config");
  App app(shell, Folders{folders / "config", folders / "data", folders / "data", folders / "Documents"});
  CommandTable table(app);
  register_all_commands(table);
  ::testing::internal::CaptureStderr();
  auto r = register_capture_shortcut(app);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  // keybinder writes a warning of its own; the program's notice is one whole line.
  auto at = err.find("capture shortcut Ctrl+Shift+Space unavailable: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GT(err.find('\n', at), at + 48) << "the notice names the failure and ends its line: " << err;
  std::lock_guard l(app.capture().lock);
  EXPECT_EQ(app.capture().shortcut, "Ctrl+Shift+Space");
  EXPECT_FALSE(app.capture().active);
}

}  // namespace

namespace {

class ShortcutText : public AppFixture {};

TEST_F(ShortcutText, UnreadableTextGivesTheNoticeAndStaysInactive) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs an X display";
  X11ShortcutShell x11;
  App with_x11(x11, app->folders);
  CommandTable commands(with_x11);
  register_all_commands(commands);
  ASSERT_TRUE(zq::write_file_atomic(base / "config/settings.json", "{\"capture_shortcut\":\"Ctrl+\"}"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(register_capture_shortcut(with_x11));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("capture shortcut Ctrl+ unavailable: "), std::string::npos) << err;

  auto done = std::make_shared<std::promise<std::string>>();
  Invocation inv;
  inv.name = "capture_info";
  inv.respond = [done](bool, std::string json) { done->set_value(json); };
  ASSERT_TRUE(commands.invoke_handler(inv));
  EXPECT_EQ(done->get_future().get(), R"({"shortcut":"Ctrl+","active":false,"showing":false})");
}

}  // namespace
