// The OCR language files as one-file models: installed (the file with exactly its size), bytes
// on disk (a partial download counted up to the size), deletion of the file and its partial
// file, and the resumable checked download through the shared downloader. The same operations
// serve any model made of one file.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zq/base/error.h"
#include "zq/models/catalogue.h"
#include "zq/models/download.h"

namespace zq::ocr {

bool one_file_installed(const models::ModelFile& file, const std::filesystem::path& folder);
std::uint64_t one_file_bytes_present(const models::ModelFile& file, const std::filesystem::path& folder);
std::expected<void, std::string> one_file_delete(const models::ModelFile& file, const std::filesystem::path& folder);
// `base` none: the model's pinned source.
Result<models::DownloadOutcome> one_file_download(const models::ModelFile& file, std::optional<std::string_view> base,
                                                  std::string_view default_base,
                                                  const std::filesystem::path& folder, const std::atomic<bool>& stop,
                                                  const models::ProgressFn& progress,
                                                  const models::DownloadOptions& options = {});

}  // namespace zq::ocr
