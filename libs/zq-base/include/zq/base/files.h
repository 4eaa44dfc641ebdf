// Whole files and paths: reading a file, the atomic write every user and record file goes
// through, and the one containment check that decides whether a path lies inside a folder.
// Invariants: a write either leaves the complete new bytes under the name or the old file
// untouched (temp file beside it, flushed, renamed over); the temp name is short and of fixed
// length, so it fits beside any name the file system accepts. Containment compares whole
// components byte for byte, as the Linux file system compares names (letter case counts).
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zq {

// The whole bytes of a regular file (links followed). The open never waits, so a named pipe or
// a device under the name is refused at once like a folder, with the errno text or "not a
// regular file".
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty temp file in `dir` with a short name of fixed length (".zq-XXXXXXXXXXXX.tmp",
// twelve lower-case hex digits) and answers its path and open descriptor; errno text on failure.
// The descriptor holds an exclusive flock on the file until it is closed, so that a cleaner can
// tell a temp file being written from one a killed process left behind: a cleaner removes such a
// file only while it holds the lock itself, and the answer here always names the locked file.
struct TempFile {
  std::filesystem::path path;
  int fd = -1;
};
std::expected<TempFile, std::string> make_temp_file(const std::filesystem::path& dir);
// Whether a file name is exactly one that make_temp_file gives.
bool is_temp_file_name(std::string_view name);
// Removes the entry `name` of the open folder `dir_fd` when it is a temp file that make_temp_file
// named and no writer holds locked any more (what a killed write left); links are not followed.
// True when it was removed. The one test every sweep of our temp files makes.
bool remove_if_stale_temp(int dir_fd, const char* name);
// The same for every entry directly in `dir` (not its subfolders): a folder outside the vault
// that the atomic writer writes into is swept with it (the settings folder at start, an export
// folder at the next export there). Nothing else is touched.
void remove_stale_temp_files_in(const std::filesystem::path& dir);
// Writes all of `bytes` to `fd` and flushes it; the descriptor stays open (and the file locked)
// for the caller to rename the file into place and then close it. On failure closes `fd` and
// removes `path`. errno text.
std::expected<void, std::string> finish_temp_file(const TempFile& tmp, std::string_view bytes);

// For a writer that is not ours (such as the printer), which fills a temp file of make_temp_file
// by its name: renames the file over `path`, closes the descriptor and flushes the folder; on
// failure removes the file and closes the descriptor. errno text.
std::expected<void, std::string> commit_temp_file(const TempFile& tmp, const std::filesystem::path& path);
// Removes a temp file of make_temp_file and closes its descriptor.
void discard_temp_file(const TempFile& tmp);

// True when `inner` is `outer` or lies below it, compared component by component (a trailing
// separator on either side does not count). Both paths are to be absolute and already made
// canonical by the caller; nothing here touches the disk.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// `p` with every link followed (std::filesystem::canonical) when it names an existing entry
// lying inside the canonical folder `canonical_root`; nullopt when it is missing or leads out.
std::optional<std::filesystem::path> canonical_within(const std::filesystem::path& canonical_root,
                                                      const std::filesystem::path& p);

// Whether `name` can only name an entry directly in a folder: not empty, not "." or "..", and
// without "/", "\" (a folder part here or where the file may have been written) or NUL.
bool is_plain_name(std::string_view name);

// The entry that a file name kept in a record names in the record's own folder: `folder / name`
// when `name` is a plain name and the entry either does not exist yet or, with its links
// followed, is a regular file inside the folder; nullopt otherwise (a folder part, "..", a root,
// a link leading out, a dangling link, a folder, a pipe or another special file). What the caller
// reads or writes under the answer is then a file inside the folder. The record files themselves
// ("scan.json", "recording.json", ".book.json") are checked with it too.
std::optional<std::filesystem::path> entry_within(const std::filesystem::path& folder, std::string_view name);

// Makes the folder `rel` (plain names between "/") under `root` with its missing parents, like
// create_directories, except that every entry on the way must be a folder that, with its links
// followed, lies inside `root`: a link leading out stops it before anything is made beyond it.
// The folder's path, or the reason (errno text, or that a folder on the way leads out).
std::expected<std::filesystem::path, std::string> make_folders_within(const std::filesystem::path& root,
                                                                      std::string_view rel);

}  // namespace zq
