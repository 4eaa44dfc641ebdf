// The test hook ZARNI_SMOKE=<folder> of the windowed program: a log of what the shell saw
// ("smoke.log"), the seconds from the process's start to the main window's first finished load
// ("first-page S s"), a probe of the page's channel and policy after that load, a screenshot,
// and D-Bus actions for what a test cannot click (the tray menu, a window's close button, a
// screenshot, a state dump). Linked only into the programs that offer it.
#pragma once
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "lib.h"

namespace zarni::testing {

class Smoke : public RunObserver {
 public:
  // The hook when ZARNI_SMOKE names a folder, else none.
  static std::unique_ptr<Smoke> from_environment();
  explicit Smoke(std::filesystem::path dir);

  void configure(App& app, zq::platform::ShellConfig& cfg, zq::platform::Shell* const& shell,
                 std::function<const zq::platform::Tray*()> tray) override;
  void emitted(std::string_view event, const std::string& payload, std::string_view window) override;
  void opened(const std::string& uri) override;
  void exited(int status) override;

 private:
  void log(const std::string& line);
  void snapshot(zq::platform::Shell& shell, const std::string& label);
  void after_first_load(App& app, zq::platform::Shell& shell);

  std::filesystem::path dir_;
  std::mutex lock_;
  std::ofstream out_;
  bool main_loaded_ = false;  // main thread only
};

}  // namespace zarni::testing
