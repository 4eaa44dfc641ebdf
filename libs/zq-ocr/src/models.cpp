// One-file model operations over the shared downloader's file-list helpers.
#include "zq/ocr/models.h"

namespace zq::ocr {

// Answers whether a single model file is installed or how much of it is present, and deletes or
// downloads it, by passing a list of one to the shared helpers, whose results and errors come back
// unchanged.
bool one_file_installed(const models::ModelFile& file, const std::filesystem::path& folder) {
  return models::files_complete(folder, {file});
}

std::uint64_t one_file_bytes_present(const models::ModelFile& file, const std::filesystem::path& folder) {
  return models::bytes_present(folder, {file});
}

std::expected<void, std::string> one_file_delete(const models::ModelFile& file, const std::filesystem::path& folder) {
  return models::delete_model_files(folder, {file});
}

Result<models::DownloadOutcome> one_file_download(const models::ModelFile& file, std::optional<std::string_view> base,
                                                  std::string_view default_base, const std::filesystem::path& folder,
                                                  const std::atomic<bool>& stop, const models::ProgressFn& progress,
                                                  const models::DownloadOptions& options) {
  // Only an absent base falls back to default_base; whichever is chosen still goes through
  // effective_base before the download.
  const std::string address = models::effective_base(base ? *base : default_base);
  return models::download_files(address, folder, {file}, stop, progress, options);
}

}  // namespace zq::ocr
