// Reads the XDG variables on every call so that tests can point them at temp folders.
#include "zq/platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zq::platform {
namespace {

// Works out the user's standard folders from the environment, falling back to places below the
// home folder. An XDG variable counts when it begins with a slash; an unset, empty or relative one
// gives way to the fallback, so with HOME=/home/u and no XDG_DATA_HOME the data folder is
// /home/u/.local/share. Nothing here creates a folder or checks that it exists.
std::filesystem::path from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return v;
  return home_dir() / fallback;
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::filesystem::path config_home() { return from_env("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path data_home() { return from_env("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cache_home() { return from_env("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path documents_dir() {
  // user-dirs.dirs lines read: XDG_DOCUMENTS_DIR="$HOME/Documents"
  if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d && *d == '/') return d;
  std::ifstream in(config_home() / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(key)) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Joined as strings: the rest begins with a slash ("/Documents"), and the path operator would
    // let such an absolute part replace the home folder.
    if (v.starts_with("$HOME")) return home_dir().string() + v.substr(5);
    // A relative or empty value is passed over and the search goes on with the next line.
    if (!v.empty() && v.front() == '/') return v;
  }
  return home_dir() / "Documents";
}

}  // namespace zq::platform
