// Opening a vault, the path rule, the tree and the small building blocks every vault operation
// shares (stems, stamps, errors). Opening creates only what is missing and removes only the temp
// files a killed write of ours left; the path rule accepts plain names only (no control or
// bidirectional characters, no ".git") and is applied to every text before it becomes a file
// path; the names the program makes pass the title rule and are in NFC.
#include "zq/vault/vault.h"

#include <dirent.h>
#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "zq/base/text.h"
#include "vault_internal.h"

namespace zq {

namespace fs = std::filesystem;
using namespace vault_detail;

namespace vault_detail {

std::string errno_text(int e) { return std::strerror(e); }

Status check_parent_inside(const fs::path& root, const fs::path& target, std::string_view rel) {
  std::error_code ec;
  fs::path croot = fs::canonical(root, ec);
  if (ec) return std::unexpected(with_path("err.note.write", rel, ec.message()));
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // A missing parent holds nothing to act on: the operation itself then fails with its own error.
  if (!fs::exists(parent, ec)) return {};
  if (!canonical_within(croot, parent)) return std::unexpected(err("err.vault.outside", "path", std::string(rel)));
  return {};
}

Result<std::string> make_folders(const fs::path& root, std::string_view rel, std::string_view error_path) {
  auto parts = vault_components(rel);
  auto outside = [&] { return std::unexpected(err("err.vault.outside", "path", std::string(error_path))); };
  if (!parts) return outside();
  std::error_code ec;
  fs::path croot = fs::canonical(root, ec);
  if (ec) return std::unexpected(with_path("err.note.write", error_path, ec.message()));
  fs::path p = root;
  std::string made;
  for (auto part : *parts) {
    if (!fs::exists(fs::symlink_status(p / part, ec))) {
      // The same name in another Unicode spelling (a folder another program made in NFD).
      std::string want = nfc(part);
      std::optional<std::string> found;
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (nfc(name) == want) {
          found = name;
          break;
        }
      }
      if (found) {
        part = *found;
      } else {
        auto stem = note_file_stem(part);
        if (!stem || *stem != want) return outside();
        part = want;
      }
    }
    p /= part;
    made += made.empty() ? part : "/" + part;
    if (fs::exists(fs::symlink_status(p, ec))) {
      if (!canonical_within(croot, p)) return outside();
      if (!fs::is_directory(p, ec))
        return std::unexpected(with_path("err.note.write", error_path, errno_text(EEXIST)));
      continue;
    }
    if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(with_path("err.note.write", error_path, errno_text(errno)));
  }
  return made;
}

void remove_stale_temp_files(const fs::path& root) {
  // One folder open at a time, its entries' kinds taken from the listing (a stat only where the
  // file system gives none): opening a large vault costs one listing per folder, not one stat per
  // note. Links are never followed, and .git/objects (git's own, never ours) is not entered.
  int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  std::vector<std::string> pending{"."};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    int fd = ::openat(top, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    while (struct dirent* ent = ::readdir(dir)) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = ent->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        std::string sub = rel == "." ? std::string(name) : rel + "/" + std::string(name);
        if (sub != ".git/objects") pending.push_back(std::move(sub));
        continue;
      }
      if (type == DT_REG) remove_if_stale_temp(fd, ent->d_name);
    }
    ::closedir(dir);
  }
  ::close(top);
}

std::expected<void, std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    e = errno;
  }
  return std::unexpected(errno_text(e));
}

}  // namespace vault_detail

AppError with_path(std::string_view key, std::string_view path, std::string reason) {
  return AppError(key).set_param("path", std::string(path)).set_param("reason", std::move(reason));
}

AppError history_io_error(std::string reason) { return err_reason("err.history.failed", std::move(reason)); }

// ---------------------------------------------------------------------------------------------
// Paths

namespace {

bool control_character(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_git_folder(std::string_view c) {
  if (c.size() != 4 || c[0] != '.') return false;
  for (std::size_t i = 1; i < 4; ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(c[i]))) != "git"[i - 1]) return false;
  return true;
}

// Names that the Windows file system keeps for devices, alone or with any extension ("nul.md").
bool device_name(std::string_view stem) {
  std::string_view base = stem.substr(0, stem.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up;
  for (char c : base) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (up == d) return true;
  if (up.size() < 4 || (!up.starts_with("COM") && !up.starts_with("LPT"))) return false;
  std::string_view digit = std::string_view(up).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

}  // namespace

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (control_character(next_cp(text, i))) return true;
  return false;
}

std::optional<std::vector<std::string>> vault_components(std::string_view rel) {
  if (rel.empty()) return std::nullopt;
  if (has_control_characters(rel)) return std::nullopt;
  if (rel.front() == '/' || rel.front() == '\\') return std::nullopt;
  if (rel.size() >= 2 && rel[1] == ':' && std::isalpha(static_cast<unsigned char>(rel[0]))) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool first = true;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view c = rel.substr(start, end - start);
    start = end + 1;
    if (c.empty()) continue;
    if (c == ".." || is_git_folder(c)) return std::nullopt;
    if (c == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    parts.emplace_back(c);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::optional<std::string> normalise_rel(std::string_view rel) {
  auto parts = vault_components(rel);
  if (!parts) return std::nullopt;
  std::string out;
  for (const auto& p : *parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string slash_path(const fs::path& rel) {
  std::string out;
  for (const auto& c : rel) {
    const auto& s = c.native();
    if (s.empty() || s == "/" || s == "." || s == "..") continue;
    if (!out.empty()) out += '/';
    out += path_text(c);
  }
  return out;
}

Result<fs::path> Vault::resolve(std::string_view rel) const {
  auto parts = vault_components(rel);
  if (!parts) return std::unexpected(err("err.vault.outside", "path", std::string(rel)));
  fs::path p = root_;
  for (const auto& c : *parts) p /= c;
  return p;
}

Result<fs::path> Vault::resolve_note(std::string_view rel) const {
  auto parts = vault_components(rel);
  if (!parts) return std::unexpected(err("err.vault.outside", "path", std::string(rel)));
  fs::path p = root_;
  for (const auto& c : *parts) p /= c;
  auto not_found = [&] { return std::unexpected(err("err.note.not_found", "path", std::string(rel))); };
  if (p.extension() != ".md") return not_found();
  // Reads are confined as writes are: a link (of the file or of a folder on its way) that leads
  // out of the vault makes the note unreachable rather than a window onto another file. The
  // components are plain names, so with no link among them below the root the note is inside
  // whatever the root resolves to, and neither is made canonical (a read per component of both
  // paths, for every note an index reads).
  struct stat st {};
  fs::path at = root_;
  bool link = false;
  for (const auto& c : *parts) {
    at /= c;
    if (::lstat(at.c_str(), &st) != 0) return not_found();
    if (S_ISLNK(st.st_mode)) {
      link = true;
      break;
    }
  }
  if (!link) {
    if (!S_ISREG(st.st_mode)) return not_found();
    return p;
  }
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return not_found();
  fs::path croot = fs::canonical(root_, ec);
  if (ec || !canonical_within(croot, p)) return std::unexpected(err("err.vault.outside", "path", std::string(rel)));
  return p;
}

// ---------------------------------------------------------------------------------------------
// Names and stamps

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_cp(text, i);
    bool bad = control_character(c) || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
               c == '"' || c == '<' || c == '>' || c == '|';
    if (bad)
      out += ' ';
    else
      out.append(text.substr(at, i - at));
  }
  return out;
}

namespace {

Result<std::string> note_file_stem_once(std::string_view title) {
  // NFC first, so that one name typed in two Unicode spellings gives one file, and the cut at 80
  // counts the characters as they are shown.
  std::string clean = nfc(sanitize_file_name(title));
  std::string joined;
  for (auto piece : split_ws(clean)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  std::size_t i = 0, count = 0;
  while (i < joined.size() && count < NOTE_TITLE_MAX_CHARS) {
    next_cp(joined, i);
    ++count;
  }
  // Dots and white space are taken off both ends until neither is left there: a title made only of
  // spaces and dots (" . . ") is empty, rather than the stem "." and the hidden file "..md", and a
  // leading dot would make a hidden file that the tree and the index never show.
  std::string_view s = trim_ws(std::string_view(joined).substr(0, i));
  for (std::size_t before = std::string_view::npos; before != s.size();) {
    before = s.size();
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    s = trim_ws(s);
  }
  if (s.empty()) return std::unexpected(err("err.note.title_empty"));
  if (device_name(s)) return std::unexpected(err("err.note.title_reserved", "name", std::string(s)));
  return std::string(s);
}

}  // namespace

Result<std::string> note_file_stem(std::string_view title) {
  // One pass can leave a name that a second pass cuts again (a cut or a trim that uncovers a
  // combining mark or a dot), so the rule runs until its result stays: a stem is its own stem.
  ZQ_TRY(std::string stem, note_file_stem_once(title));
  for (int pass = 0; pass < 8; ++pass) {
    ZQ_TRY(std::string again, note_file_stem_once(stem));
    if (again == stem) break;
    stem = std::move(again);
  }
  return stem;
}

std::string local_time_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string now_stamp() {
  std::string s = local_time_text("%Y-%m-%dT%H:%M:%S%z");
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

// One lock per vault folder, shared by every `Vault` of that folder in this process. The table only
// holds weak references, so a folder no longer open drops out of it.
std::shared_ptr<std::recursive_mutex> lock_for(const fs::path& root) {
  static std::mutex table_lock;
  static std::map<std::string, std::weak_ptr<std::recursive_mutex>> table;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(root, ec), ec);
  std::lock_guard g(table_lock);
  for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
  auto& slot = table[key.native()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::recursive_mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace

Result<Vault> Vault::open(const fs::path& root) {
  std::string shown = path_text(root);
  for (auto name : TOP_FOLDERS) {
    std::error_code ec;
    fs::create_directories(root / name, ec);
    if (ec) return std::unexpected(with_path("err.vault.create", shown, ec.message()));
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root / ".git", ec))) {
    git_ready();
    git_repository* repo = nullptr;
    if (git_repository_init(&repo, root.c_str(), 0) != 0) return std::unexpected(history_error());
    git_repository_free(repo);
  }
  remove_stale_temp_files(root);
  return Vault(root, lock_for(root));
}

// ---------------------------------------------------------------------------------------------
// Tree

namespace {

struct TreeWalk {
  fs::path root;
  fs::path croot;
  std::vector<fs::path> ancestors;  // canonical folders being listed, to stop link loops

  Result<std::vector<TreeNode>> list(const fs::path& dir) {
    std::string rel;
    {
      auto d = dir.native();
      auto r = root.native();
      rel = d.starts_with(r) ? slash_path(fs::path(d.substr(r.size()))) : slash_path(dir);
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(with_path("err.note.read", rel, ec.message()));
    fs::path cdir = fs::canonical(dir, ec);
    ancestors.push_back(cdir);
    bool at_root = ancestors.size() == 1;
    std::vector<TreeNode> nodes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      std::string name = path_text(p.filename());
      if (name.starts_with(".")) continue;
      if (at_root && name == ATTACHMENTS) continue;
      std::error_code e2;
      bool link = it->is_symlink(e2);
      if (it->is_directory(e2)) {
        if (link) {
          // A link is followed only to a folder of this vault that is not being listed already.
          auto target = canonical_within(croot, p);
          if (!target || std::find(ancestors.begin(), ancestors.end(), *target) != ancestors.end()) continue;
        }
        auto children = list(p);
        if (!children) {
          ancestors.pop_back();
          return std::unexpected(children.error());
        }
        nodes.push_back(TreeNode{name, rel.empty() ? name : rel + "/" + name, NodeKind::Folder, std::move(*children)});
      } else if (p.extension() == ".md" && it->is_regular_file(e2)) {
        if (link && !canonical_within(croot, p)) continue;
        std::string stem = path_text(p.stem());
        nodes.push_back(TreeNode{stem, rel.empty() ? name : rel + "/" + name, NodeKind::Note, {}});
      }
    }
    ancestors.pop_back();
    std::stable_sort(nodes.begin(), nodes.end(), [](const TreeNode& a, const TreeNode& b) {
      if (a.kind != b.kind) return a.kind < b.kind;
      return a.name < b.name;
    });
    return nodes;
  }
};

}  // namespace

Result<std::vector<TreeNode>> Vault::tree_of(const fs::path& dir) const {
  std::error_code ec;
  TreeWalk walk{root_, fs::canonical(root_, ec), {}};
  if (ec) return std::unexpected(with_path("err.note.read", "", ec.message()));
  if (dir != root_) {
    // Listing a folder below the root: the folders above it count as being listed.
    fs::path cdir = fs::canonical(dir, ec);
    if (!ec && cdir != walk.croot) walk.ancestors.push_back(walk.croot);
  }
  return walk.list(dir);
}

Result<std::vector<TreeNode>> Vault::tree() const { return tree_of(root_); }

void to_json(Json& j, NodeKind k) { j = k == NodeKind::Folder ? "folder" : "note"; }

void to_json(Json& j, const TreeNode& n) {
  j = Json::object();
  j["name"] = n.name;
  j["path"] = n.path;
  j["kind"] = n.kind;
  Json children = Json::array();
  for (const auto& c : n.children) children.push_back(c);
  j["children"] = std::move(children);
}

}  // namespace zq
