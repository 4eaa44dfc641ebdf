// The shared downloader of model files: a list of files with pinned sizes and SHA-256 digests is
// fetched from one base address into one folder. Each file grows in "<name>.part" and takes its
// final name only after its size and digest were checked, so a final file is never half-written.
// A partial file survives every failure but a failed check and is resumed with a range request.
// Invariants: a stop or a stalled server ends the transfer within about a second; a body never
// grows a partial file past the expected size; a failed check deletes the partial file.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/base/error.h"

namespace zq::models {

// One file of a model: its name relative to the model's folder ("/" separated), its SHA-256 as
// 64 lower-case hexadecimal digits (empty while the pinned digest is still to be filled: then the
// digest the model hub names for the file is checked when the source is on the hub, else only
// the size), and its exact size in bytes.
struct ModelFile {
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;
};

enum class DownloadOutcome { Completed, Stopped };

// Bytes of the whole list present so far, and the total bytes of the list.
using ProgressFn = std::function<void(std::uint64_t present, std::uint64_t total)>;

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{20'000};
  // From the start of a request until its response head has arrived.
  std::chrono::milliseconds head_timeout{60'000};
  // Longest silence inside a response before the transfer counts as stalled.
  std::chrono::milliseconds stall_timeout{60'000};
  long max_redirects = 10;
  // The host names each file's content digest in its answer's head, as the model hub does; a
  // file without a digest of its own is then checked against it.
  bool hub_digests = false;
  std::string user_agent = "Zarni";
};

Result<DownloadOutcome> download_files(std::string_view base, const std::filesystem::path& folder,
                                       const std::vector<ModelFile>& files, const std::atomic<bool>& stop,
                                       const ProgressFn& progress, const DownloadOptions& options = {});

std::uint64_t total_size(const std::vector<ModelFile>& files);
// Per file: its size when the final file has exactly that size, else the partial file's length
// capped at the size, else 0.
std::uint64_t bytes_present(const std::filesystem::path& folder, const std::vector<ModelFile>& files);
// Every final file exists with exactly its size (an empty list is complete). Digests are not read.
bool files_complete(const std::filesystem::path& folder, const std::vector<ModelFile>& files);
// Removes each final file and then its partial file, in list order; missing files are no failure.
std::expected<void, std::string> delete_model_files(const std::filesystem::path& folder,
                                                    const std::vector<ModelFile>& files);

std::filesystem::path part_path(const std::filesystem::path& final_path);
// The SHA-256 of a whole file as hexadecimal text, read in 64 KiB pieces.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

// "err.ai.download" with the failure's text as "reason".
AppError download_error(std::string reason);

}  // namespace zq::models
