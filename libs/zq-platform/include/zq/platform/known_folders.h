// The user's known folders on Linux, from the XDG base and user directories.
#pragma once
#include <filesystem>

namespace zq::platform {

std::filesystem::path home_dir();
std::filesystem::path config_home();  // $XDG_CONFIG_HOME or ~/.config
std::filesystem::path data_home();    // $XDG_DATA_HOME or ~/.local/share
std::filesystem::path cache_home();   // $XDG_CACHE_HOME or ~/.cache
std::filesystem::path documents_dir();  // XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents

}  // namespace zq::platform
