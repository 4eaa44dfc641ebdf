// Pictures pasted into notes: stored under "attachments" with a name from the local time, and
// picture sources of a note resolved back to files of the vault for display and export.
// A stored picture never replaces another file: it is written to a temp file first and then put
// in place with a rename that refuses an existing name, so two pictures in one second get "-2".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "vault_internal.h"
#include "zq/vault/vault.h"

namespace zq {

namespace fs = std::filesystem;
using namespace vault_detail;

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
  const std::string time = local_time_text("%Y%m%d-%H%M%S");

  std::string first = std::string(ATTACHMENTS) + "/" + time + "." + ext;
  auto tmp = make_temp_file(dir);
  if (!tmp) return std::unexpected(with_path("err.note.write", first, tmp.error()));
  auto data = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto w = finish_temp_file(*tmp, data); !w) return std::unexpected(with_path("err.note.write", first, w.error()));
  for (unsigned long n = 1; n <= MAX_NAME_CANDIDATES; ++n) {
    std::string name = n == 1 ? time + "." + ext : time + "-" + std::to_string(n) + "." + ext;
    std::string link = std::string(ATTACHMENTS) + "/" + name;
    auto placed = rename_no_replace(tmp->path, dir / name);
    if (placed) {
      ::close(tmp->fd);
      return link;
    }
    if (placed.error() != errno_text(EEXIST)) {
      ::unlink(tmp->path.c_str());
      ::close(tmp->fd);
      return std::unexpected(with_path("err.note.write", link, placed.error()));
    }
  }
  ::unlink(tmp->path.c_str());
  ::close(tmp->fd);
  return std::unexpected(with_path("err.note.write", first,
                                   "no free name among " + std::to_string(MAX_NAME_CANDIDATES) + " tried"));
}

std::optional<fs::path> Vault::resolve_image(std::string_view note_path, std::string_view src) const {
  if (src.find("://") != std::string_view::npos || src.starts_with("data:")) return std::nullopt;
  // A NUL would cut the path short and name another file; controls and bidirectional marks name none.
  if (has_control_characters(src) || has_control_characters(note_path)) return std::nullopt;
  std::string source(src);
  for (std::size_t p; (p = source.find("%20")) != std::string::npos;) source.replace(p, 3, " ");
  fs::path note_folder = fs::path(std::string(note_path)).parent_path();
  std::error_code ec;
  fs::path croot = fs::canonical(root_, ec);
  if (ec) return std::nullopt;
  for (const fs::path& candidate : {root_ / source, root_ / note_folder / source}) {
    std::error_code e;
    auto c = canonical_within(croot, candidate);
    if (c && fs::is_regular_file(*c, e)) return c;
  }
  return std::nullopt;
}

}  // namespace zq
