// The search model's hub cache layout: reading "refs/main", measuring the pinned snapshot and
// writing "refs/main" after a checked download.
#include "zq/models/search_model.h"

#include <system_error>

#include "zq/base/json.h"

namespace zq::models {
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

std::optional<fs::path> search_snapshot(const Catalogue& cat, const fs::path& search_folder) {
  auto repo = search_folder / cat.search_cache_folder;
  auto text = zq::read_file(repo / "refs" / "main");
  if (!text || !zq::valid_utf8(*text)) return std::nullopt;
  auto rev = trimmed(*text);
  // A revision is one folder name; anything that would climb out of "snapshots" is not one.
  if (rev.empty() || rev == "." || rev == ".." || rev.find('/') != std::string::npos) return std::nullopt;
  return repo / "snapshots" / rev;
}

namespace {

// Every file of the model is in the snapshot: with its exact size for the pinned revision, as a
// regular file for another revision (a shared hub cache is taken on trust).
bool snapshot_complete(const Catalogue& cat, const fs::path& snap) {
  const auto files = cat.files(ModelKind::Search);
  if (snap.filename() == cat.search_revision) return files_complete(snap, files);
  for (const auto& f : files) {
    std::error_code ec;
    if (!fs::is_regular_file(snap / f.name, ec)) return false;
  }
  return true;
}

}  // namespace

bool search_model_present(const Catalogue& cat, const fs::path& search_folder) {
  auto snap = search_snapshot(cat, search_folder);
  return snap && snapshot_complete(cat, *snap);
}

ModelStatus search_model_status(const Catalogue& cat, const fs::path& search_folder) {
  const auto files = cat.files(ModelKind::Search);
  ModelStatus st{std::string(model_display_name(ModelKind::Search)), 0, total_size(files), false};
  if (search_model_present(cat, search_folder)) {
    st.installed = true;
    st.present = st.total;
  } else {
    st.present = bytes_present(kind_directory(cat, ModelKind::Search, search_folder), files);
  }
  return st;
}

Result<DownloadOutcome> download_search_model(const Catalogue& cat, const fs::path& search_folder,
                                              const std::atomic<bool>& stop, const ProgressFn& progress,
                                              const DownloadOptions& options, const fs::path& unusable) {
  const auto dir = kind_directory(cat, ModelKind::Search, search_folder);
  auto r = download_sources(cat.sources_of(ModelKind::Search), dir, stop, progress, options);
  if (!r || *r == DownloadOutcome::Stopped) return r;
  // A shared cache's "refs/main" belongs to the program that wrote it: while it names another
  // complete snapshot that has not failed to load, it stays, and that snapshot stays in use.
  if (auto current = search_snapshot(cat, search_folder);
      current && current->filename() != cat.search_revision && snapshot_complete(cat, *current) &&
      (unusable.empty() || *current != unusable))
    return DownloadOutcome::Completed;
  auto refs = search_folder / cat.search_cache_folder / "refs";
  std::error_code ec;
  fs::create_directories(refs, ec);
  if (ec) return std::unexpected(err_reason("err.search.model", ec.message()));
  auto w = zq::write_file_atomic(refs / "main", cat.search_revision);
  if (!w) return std::unexpected(err_reason("err.search.model", w.error()));
  return DownloadOutcome::Completed;
}

}  // namespace zq::models
