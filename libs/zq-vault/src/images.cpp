// Pictures pasted into notes: stored under "attachments" with a name from the local time, and
// picture sources of a note resolved back to files of the vault for display and export.
// A stored picture never replaces another file: it is written to a temp file first and then put
// in place with a rename that refuses an existing name, so two pictures in one second get "-2".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "vault_internal.h"
#include "zq/vault/vault.h"

namespace zq {

namespace fs = std::filesystem;
using namespace vault_detail;

namespace {

std::expected<fs::path, std::string> write_temp(const fs::path& dir, std::span<const std::uint8_t> bytes) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = dir / (".picture." + std::to_string(rng() % 1000000000) + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_text(errno));
    }
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string why = errno_text(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(why);
      }
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      std::string why = errno_text(errno);
      ::unlink(tmp.c_str());
      return std::unexpected(why);
    }
    return tmp;
  }
  return std::unexpected(errno_text(EEXIST));
}

}  // namespace

Result<std::string> Vault::save_image(std::span<const std::uint8_t> bytes, std::string_view extension) const {
  std::string ext(extension);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool known = ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
  if (!known || bytes.empty() || bytes.size() > MAX_IMAGE_BYTES) return std::unexpected(err("err.image.unsupported"));
  fs::path dir = root_ / ATTACHMENTS;
  if (auto made = make_folders(root_, ATTACHMENTS, ATTACHMENTS); !made) {
    if (made.error().code() == "err.vault.outside") return std::unexpected(made.error());
    const std::string* why = made.error().param("reason");
    return std::unexpected(with_path("err.note.write", ATTACHMENTS, why ? *why : ""));
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string time(stamp, len);

  auto tmp = write_temp(dir, bytes);
  if (!tmp) return std::unexpected(with_path("err.note.write", std::string(ATTACHMENTS) + "/" + time + "." + ext, tmp.error()));
  for (unsigned long n = 1;; ++n) {
    std::string name = n == 1 ? time + "." + ext : time + "-" + std::to_string(n) + "." + ext;
    std::string link = std::string(ATTACHMENTS) + "/" + name;
    auto placed = rename_no_replace(*tmp, dir / name);
    if (placed) return link;
    if (placed.error() != errno_text(EEXIST)) {
      ::unlink(tmp->c_str());
      return std::unexpected(with_path("err.note.write", link, placed.error()));
    }
  }
}

std::optional<fs::path> Vault::resolve_image(std::string_view note_path, std::string_view src) const {
  if (src.find("://") != std::string_view::npos || src.starts_with("data:")) return std::nullopt;
  std::string source(src);
  for (std::size_t p; (p = source.find("%20")) != std::string::npos;) source.replace(p, 3, " ");
  fs::path note_folder = fs::path(std::string(note_path)).parent_path();
  std::error_code ec;
  fs::path croot = fs::canonical(root_, ec);
  if (ec) return std::nullopt;
  for (const fs::path& candidate : {root_ / source, root_ / note_folder / source}) {
    std::error_code e;
    fs::path c = fs::canonical(candidate, e);
    if (e || !canonical_inside(croot, c)) continue;
    if (fs::is_regular_file(c, e)) return c;
  }
  return std::nullopt;
}

}  // namespace zq
