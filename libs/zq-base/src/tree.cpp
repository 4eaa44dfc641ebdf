// Tree copies, checks, moves and removals over std::filesystem, 64 KiB at a time.
#include "zq/base/tree.h"

#include "zq/base/files.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace zq {
namespace fs = std::filesystem;

namespace {

// unique_ptr calls this only for a non-null pointer, so a failed fopen is not closed.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string failure(const fs::path& p, const std::error_code& ec) { return p.string() + ": " + ec.message(); }

// Byte-for-byte equality of two regular files.
std::expected<bool, std::string> same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto sa = fs::file_size(a, ec);
  if (ec) return std::unexpected(failure(a, ec));
  auto sb = fs::file_size(b, ec);
  // A second file whose size cannot be read counts as different, not as an error; only trouble
  // with the first file is reported here.
  if (ec) return false;
  // Comparing sizes first spares reading files that cannot be equal.
  if (sa != sb) return false;
  FilePtr fa(std::fopen(a.c_str(), "rb"));
  if (!fa) return std::unexpected(a.string() + ": " + std::strerror(errno));
  FilePtr fb(std::fopen(b.c_str(), "rb"));
  if (!fb) return std::unexpected(b.string() + ": " + std::strerror(errno));
  std::vector<char> ba(64 * 1024), bb(64 * 1024);
  for (;;) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
    if (na != nb) return false;
    if (na == 0) break;
    if (std::memcmp(ba.data(), bb.data(), na) != 0) return false;
  }
  // fread returns 0 both at the end of a file and on an error, so the two are told apart after the
  // loop.
  if (std::ferror(fa.get())) return std::unexpected(a.string() + ": read failed");
  if (std::ferror(fb.get())) return std::unexpected(b.string() + ": read failed");
  return true;
}

// weakly_canonical resolves links in the part of the path that exists and accepts a missing rest,
// which a target not yet created needs. If it fails, the absolute path is compared as text.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto canonical_or_absolute = [](const fs::path& p) {
    std::error_code ec;
    auto c = fs::weakly_canonical(p, ec);
    return ec ? fs::absolute(p).lexically_normal() : c;
  };
  return path_within(canonical_or_absolute(inner), canonical_or_absolute(outer));
}

// Copies one entry without following links, and leaves a target that already matches untouched, so
// a copy that stopped halfway can be run again. A folder is never replaced by a file or link; a
// link or other non-folder in the way is.
IoStatus copy_entry(const fs::directory_entry& entry, const fs::path& to) {
  std::error_code ec;
  auto st = entry.symlink_status(ec);
  if (ec) return std::unexpected(failure(entry.path(), ec));
  if (fs::is_directory(st)) return copy_tree(entry.path(), to);
  if (fs::is_symlink(st)) {
    auto link = fs::read_symlink(entry.path(), ec);
    if (ec) return std::unexpected(failure(entry.path(), ec));
    auto there = fs::symlink_status(to, ec);
    if (!ec && fs::exists(there)) {
      // The link's text is compared, not what it leads to, so relative and dangling links are
      // handled alike.
      if (fs::is_symlink(there) && fs::read_symlink(to, ec) == link && !ec) return {};
      if (fs::is_directory(there) && !fs::is_symlink(there)) return std::unexpected(to.string() + ": a folder is in the way");
      fs::remove(to, ec);
      if (ec) return std::unexpected(failure(to, ec));
    }
    fs::create_symlink(link, to, ec);
    if (ec) return std::unexpected(failure(to, ec));
    return {};
  }
  if (!fs::is_regular_file(st)) return std::unexpected(entry.path().string() + ": not a file, folder or link");
  auto there = fs::symlink_status(to, ec);
  if (!ec && fs::is_regular_file(there)) {
    auto same = same_bytes(entry.path(), to);
    if (!same) return std::unexpected(same.error());
    if (*same) return {};
  } else if (!ec && fs::exists(there)) {
    if (fs::is_directory(there) && !fs::is_symlink(there)) return std::unexpected(to.string() + ": a folder is in the way");
    // Removing first matters for a link: copy_file would follow it and write into the file it
    // points at.
    fs::remove(to, ec);
    if (ec) return std::unexpected(failure(to, ec));
  }
  fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(failure(entry.path(), ec));
  return {};
}

}  // namespace

// A folder that cannot be opened also counts as empty. relocate_tree then tries fs::remove, which
// fails on a folder that has entries, and falls back to copying.
bool is_empty_dir(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return true;
  return it == fs::directory_iterator();
}

// Merges into an existing target: entries there that the source lacks stay. The first failure ends
// the copy and leaves what was already written.
IoStatus copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(failure(target, ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(failure(source, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto r = copy_entry(*it, target / it->path().filename()); !r) return r;
  }
  // A failed increment turns the iterator into the end iterator, so a listing that broke off is
  // noticed only by this check.
  if (ec) return std::unexpected(failure(source, ec));
  // Folder permissions last, so that a read-only folder is still writable while it fills.
  auto perms = fs::status(source, ec).permissions();
  if (!ec) fs::permissions(target, perms, ec);
  return {};
}

// Checks that everything in source is in target with the same kind and content. Extra entries in
// target are accepted, as copy_tree merges; permissions are not compared.
IoStatus verify_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(failure(source, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto to = target / it->path().filename();
    auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(failure(it->path(), ec));
    auto there = fs::symlink_status(to, ec);
    if (ec || !fs::exists(there)) return std::unexpected(to.string() + ": missing after the copy");
    if (fs::is_symlink(st)) {
      if (!fs::is_symlink(there) || fs::read_symlink(it->path(), ec) != fs::read_symlink(to, ec))
        return std::unexpected(to.string() + ": differs after the copy");
    } else if (fs::is_directory(st)) {
      // A link to a folder does not pass for the folder itself.
      if (!fs::is_directory(there) || fs::is_symlink(there)) return std::unexpected(to.string() + ": differs after the copy");
      if (auto r = verify_tree(it->path(), to); !r) return r;
    } else {
      if (!fs::is_regular_file(there)) return std::unexpected(to.string() + ": differs after the copy");
      auto same = same_bytes(it->path(), to);
      if (!same) return std::unexpected(same.error());
      if (!*same) return std::unexpected(to.string() + ": differs after the copy");
    }
  }
  if (ec) return std::unexpected(failure(source, ec));
  return {};
}

// Links are removed themselves and what they point at is left alone, because symlink_status does
// not report a link as a folder.
IoStatus remove_tree(const fs::path& folder) {
  std::error_code ec;
  // A read-only folder would keep its entries; give the owner write access first.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(failure(folder, ec));
  std::vector<fs::directory_entry> entries;
  // The entries are collected before the first removal, since whether an iterator sees changes
  // made to its folder meanwhile is unspecified.
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return std::unexpected(failure(folder, ec));
  for (const auto& e : entries) {
    auto st = e.symlink_status(ec);
    if (!ec && fs::is_directory(st)) {
      if (auto r = remove_tree(e.path()); !r) return r;
      continue;
    }
    fs::remove(e.path(), ec);
    if (ec) return std::unexpected(failure(e.path(), ec));
  }
  fs::remove(folder, ec);
  if (ec) return std::unexpected(failure(folder, ec));
  return {};
}

// Tries a rename, then falls back to a verified copy, for example when target is on another file
// system. The source is still in place after Copied and after an error. Callers learn from the
// result whether it remains to be removed.
std::expected<Relocated, std::string> relocate_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  auto st = fs::symlink_status(source, ec);
  // A source that is missing, or is a link or a file, is no failure: there is nothing to move.
  if (ec || !fs::is_directory(st)) return Relocated::Nothing;
  // Without this check copy_tree would create the target inside the folder it is listing and could
  // descend into its own output.
  if (lies_within(target, source)) return std::unexpected(target.string() + ": lies inside " + source.string());
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(failure(target.parent_path(), ec));
  }
  auto tst = fs::symlink_status(target, ec);
  bool target_missing = ec || !fs::exists(tst);
  bool renamed = false;
  if (target_missing) {
    fs::rename(source, target, ec);
    renamed = !ec;
  } else if (fs::is_directory(tst) && !fs::is_symlink(tst) && is_empty_dir(target)) {
    // Takes the empty folder away so the rename has a free name. If the rename then fails,
    // copy_tree creates the folder again.
    fs::remove(target, ec);
    if (!ec) {
      fs::rename(source, target, ec);
      renamed = !ec;
    }
  }
  if (renamed) return Relocated::Renamed;
  if (auto r = copy_tree(source, target); !r) return std::unexpected(r.error());
  // Verified before Copied is returned, because move_tree deletes the source on that answer.
  if (auto r = verify_tree(source, target); !r) return std::unexpected(r.error());
  return Relocated::Copied;
}

IoStatus move_tree(const fs::path& source, const fs::path& target) {
  auto r = relocate_tree(source, target);
  if (!r) return std::unexpected(r.error());
  // The data is already in target and verified, so a source that cannot be fully removed does not
  // make the move fail.
  if (*r == Relocated::Copied) (void)remove_tree(source);
  return {};
}

}  // namespace zq
