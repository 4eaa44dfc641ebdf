// Native file and folder pickers (GtkFileChooserDialog). Each call blocks its caller until the
// user answers; called from a worker thread, the dialog runs on the main loop meanwhile, so the
// windows stay responsive. Nothing (or an empty list) means cancelled.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zq::platform {

struct PickFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

std::optional<std::filesystem::path> pick_folder(const std::string& title);
std::optional<std::filesystem::path> pick_file(const std::string& title, const std::vector<PickFilter>& filters);
std::vector<std::filesystem::path> pick_files(const std::string& title, const std::vector<PickFilter>& filters);
std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& file_name,
                                               const std::vector<PickFilter>& filters);

}  // namespace zq::platform
