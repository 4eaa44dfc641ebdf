// Whole-file reads, atomic writes and the containment check (see zq/base/files.h).
#include "zq/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace zq {

namespace fs = std::filesystem;

namespace {

std::string errno_now() { return std::strerror(errno); }

constexpr const char* NOT_REGULAR = "not a regular file";

}  // namespace

std::expected<std::string, std::string> read_file(const fs::path& path) {
  // Opened without waiting: a named pipe (or a device) would otherwise hold the open until a
  // writer comes. Only a regular file is then read; O_NOCTTY keeps a terminal from becoming ours.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_now());
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    std::string why = errno_now();
    ::close(fd);
    return std::unexpected(why);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(S_ISDIR(st.st_mode) ? std::string(std::strerror(EISDIR)) : std::string(NOT_REGULAR));
  }
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = errno_now();
      ::close(fd);
      return std::unexpected(why);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::expected<TempFile, std::string> make_temp_file(const fs::path& dir) {
  // The random part comes from a generator seeded per thread and seeded again in a forked child
  // (which would otherwise walk its parent's names, and leave them taken when it is killed);
  // O_EXCL settles any collision left.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  thread_local pid_t seeded_in = ::getpid();
  if (pid_t now = ::getpid(); now != seeded_in) {
    rng.seed(std::random_device{}() ^ static_cast<std::uint64_t>(now));
    seeded_in = now;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t r = rng();
    std::string name = ".zq-";
    for (int k = 0; k < 12; ++k, r >>= 4) name += HEX[r & 0xF];
    name += ".tmp";
    fs::path tmp = dir / name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Between the open and the lock a cleaner may have found the file unlocked and removed
      // it; the name is then no longer this file, and another name is tried.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat mine{}, named{};
      if (::fstat(fd, &mine) == 0 && ::stat(tmp.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
          mine.st_dev == named.st_dev)
        return TempFile{tmp, fd};
      ::close(fd);
      continue;
    }
    if (errno != EEXIST) return std::unexpected(errno_now());
  }
  return std::unexpected(std::string(std::strerror(EEXIST)));
}

bool is_temp_file_name(std::string_view name) {
  if (name.size() != 20 || !name.starts_with(".zq-") || !name.ends_with(".tmp")) return false;
  for (char c : name.substr(4, 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<void, std::string> finish_temp_file(const TempFile& tmp, std::string_view bytes) {
  auto fail = [&] {
    std::string why = errno_now();
    ::close(tmp.fd);
    ::unlink(tmp.path.c_str());
    return std::unexpected(why);
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(tmp.fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) return fail();
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = make_temp_file(dir);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto done = finish_temp_file(*tmp, bytes); !done) return done;
  // The descriptor (and with it the lock) is kept until the rename is done.
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    std::string why = errno_now();
    ::unlink(tmp->path.c_str());
    ::close(tmp->fd);
    return std::unexpected(why);
  }
  if (::close(tmp->fd) != 0) return std::unexpected(errno_now());
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || i->native() != o->native()) return false;
    ++i;
  }
  return true;
}

std::optional<fs::path> canonical_within(const fs::path& canonical_root, const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec || !path_within(c, canonical_root)) return std::nullopt;
  return c;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> entry_within(const fs::path& folder, std::string_view name) {
  if (!is_plain_name(name)) return std::nullopt;
  fs::path p = folder / fs::path(std::string(name));
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) return p;
  if (ec) return std::nullopt;
  if (fs::is_symlink(st)) {
    // A link is followed to its end, which must exist and lie in the folder itself.
    fs::path croot = fs::canonical(folder, ec);
    if (ec || !canonical_within(croot, p)) return std::nullopt;
    st = fs::status(p, ec);
    if (ec) return std::nullopt;
  }
  // What is read or replaced under the name is a file: a folder, a pipe, a socket or a device
  // under it is nothing the record can use (a pipe would hold its reader forever).
  if (!fs::is_regular_file(st)) return std::nullopt;
  return p;
}

std::expected<fs::path, std::string> make_folders_within(const fs::path& root, std::string_view rel) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view part = rel.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    if (!is_plain_name(part)) return std::unexpected(std::string(std::strerror(EINVAL)));
    parts.emplace_back(part);
  }
  std::error_code ec;
  const fs::path croot = fs::canonical(root, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path p = root;
  std::string made;
  for (const auto& part : parts) {
    p /= part;
    made += made.empty() ? part : "/" + part;
    // Each entry on the way is looked at before anything is made inside it, so a link leading
    // out stops the walk before its far side is touched.
    if (::mkdir(p.c_str(), 0777) != 0) {
      if (errno != EEXIST) return std::unexpected(errno_now());
      if (!canonical_within(croot, p)) return std::unexpected("«" + made + "» leads out of the vault");
      if (!fs::is_directory(p, ec)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
    }
  }
  return p;
}

bool remove_if_stale_temp(int dir_fd, const char* name) {
  if (!is_temp_file_name(name)) return false;
  // A writer holds its temp file locked from just after making it until it is renamed into
  // place (and makes sure the name still is its file once it holds the lock): a lock taken
  // without waiting means the writer is gone (a killed process drops its locks).
  int f = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (f < 0) return false;
  struct stat st{};
  bool removed = false;
  if (::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && ::flock(f, LOCK_EX | LOCK_NB) == 0)
    removed = ::unlinkat(dir_fd, name, 0) == 0;
  ::close(f);
  return removed;
}

void remove_stale_temp_files_in(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(listing))
    if (is_temp_file_name(ent->d_name)) names.push_back(ent->d_name);
  for (const auto& name : names) remove_if_stale_temp(fd, name.c_str());
  ::closedir(listing);  // closes fd too
}

}  // namespace zq
