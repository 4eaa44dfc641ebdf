// Putting a temp file of make_temp_file in place when another writer filled it (see zq/base/files.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zq/base/files.h"

namespace zq {

std::expected<void, std::string> commit_temp_file(const TempFile& tmp, const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    discard_temp_file(tmp);
    return std::unexpected(why);
  }
  if (::close(tmp.fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void discard_temp_file(const TempFile& tmp) {
  ::unlink(tmp.path.c_str());
  ::close(tmp.fd);
}

}  // namespace zq
