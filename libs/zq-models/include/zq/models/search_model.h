// The search model on disk, in the model hub's cache layout: inside the search model folder the
// repository's cache folder holds "snapshots/<revision>/" with the five files and "refs/main"
// naming the current revision. "refs/main" is written only after every file was checked, so a
// stopped or failed download never makes the model look present.
#pragma once
#include <atomic>
#include <filesystem>

#include "zq/models/catalogue.h"

namespace zq::models {

// True when the model can be loaded: "refs/main" names a revision whose snapshot holds every
// file. For the pinned revision each file must also have its exact size, so a damaged file counts
// as missing and a new download repairs it; another revision (a shared hub cache) is taken on trust.
bool search_model_present(const Catalogue& cat, const std::filesystem::path& search_folder);
// The revision folder that "refs/main" names, when it can be read.
std::optional<std::filesystem::path> search_snapshot(const Catalogue& cat, const std::filesystem::path& search_folder);
ModelStatus search_model_status(const Catalogue& cat, const std::filesystem::path& search_folder);
// Downloads the pinned revision's files and then points "refs/main" at it, unless "refs/main"
// names another complete snapshot (another program's, in a shared hub cache) other than
// `unusable`, a snapshot that failed to load: that ref is left as it is.
Result<DownloadOutcome> download_search_model(const Catalogue& cat, const std::filesystem::path& search_folder,
                                              const std::atomic<bool>& stop, const ProgressFn& progress,
                                              const DownloadOptions& options = {},
                                              const std::filesystem::path& unusable = {});

}  // namespace zq::models
