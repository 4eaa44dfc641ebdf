// Model folder resolution and the two path comparisons of the folder moves.
#include "zq/models/model_folders.h"

#include "zq/base/files.h"


#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace zq::models {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset, so callers fall through to their next
  // choice instead of receiving an empty path.
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}

// Works on the text of the path, so the folder need not exist and links are not followed:
// "/a/b/../c" becomes "/a/c". An empty path stays clear of fs::absolute, and a path that cannot be
// made absolute is normalised as given.
fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.empty() ? p : fs::absolute(p, ec);
  if (ec) abs = p;
  return abs.lexically_normal();
}

// fs::canonical resolves links but fails when the path does not exist; the path then comes back
// unchanged, so a relative one stays relative.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::string_view folder_name(ModelFolderKind k) {
  switch (k) {
    case ModelFolderKind::Gemma:
      return "gemma-3-4b-it";
    case ModelFolderKind::Speech:
      return "speech";
    case ModelFolderKind::Ocr:
      return "ocr";
    case ModelFolderKind::Search:
      return "search";
    case ModelFolderKind::Voice:
      return "voice";
  }
  return "";
}

std::optional<fs::path> shared_search_cache() { return env_path("HF_HOME"); }

std::optional<fs::path> model_folder_override(ModelFolderKind k) {
  switch (k) {
    case ModelFolderKind::Gemma:
      return env_path("ZARNI_GEMMA");
    case ModelFolderKind::Speech:
      return env_path("ZARNI_SPEECH");
    case ModelFolderKind::Ocr:
      return env_path("ZARNI_OCR");
    case ModelFolderKind::Voice:
      return env_path("ZARNI_VOICE");
    case ModelFolderKind::Search:
      // For the search model HF_HOME wins over ZARNI_MODELS when both are set.
      if (auto hf = env_path("HF_HOME")) return hf;
      return env_path("ZARNI_MODELS");
  }
  return std::nullopt;
}

fs::path default_models_base(const AppPlaces& places) { return places.local_data / "models"; }

std::optional<fs::path> chosen_folder(const std::optional<fs::path>& setting) {
  if (!setting || setting->empty()) return std::nullopt;
  return setting;
}

// With "/m" chosen, Speech gives "/m/speech"; with none chosen it gives "models/speech" below the
// local data folder. Search alone drops its own folder name in the default case.
fs::path model_folder_in(const AppPlaces& places, ModelFolderKind k, const std::optional<fs::path>& base) {
  // An empty chosen folder would put the models below the working folder; it means none chosen.
  if (auto b = chosen_folder(base)) return *b / folder_name(k);
  // The search model's default place is the roaming data folder, beside index.db.
  if (k == ModelFolderKind::Search) return places.data / "models";
  return default_models_base(places) / folder_name(k);
}

fs::path model_folder(const AppPlaces& places, ModelFolderKind k, const std::optional<fs::path>& chosen) {
  // The variable names the model's folder itself, so no kind name is appended to it.
  if (auto o = model_folder_override(k)) return *o;
  return model_folder_in(places, k, chosen);
}

AppError folder_move_error(std::string reason) { return err_reason("err.folder.move", std::move(reason)); }

Result<fs::path> resolve_default_models_base(const AppPlaces& places) {
  // Joining "models" to an empty path would give a relative path, which would land in the working
  // folder.
  if (places.local_data.empty()) return std::unexpected(folder_move_error("the local data folder is unknown"));
  return default_models_base(places);
}

Result<fs::path> resolve_model_folder_in(const AppPlaces& places, ModelFolderKind k, const std::optional<fs::path>& base) {
  // A chosen folder makes the default places irrelevant, so they are checked only without one, and
  // only the one this kind uses.
  if (!chosen_folder(base)) {
    if (k == ModelFolderKind::Search && places.data.empty())
      return std::unexpected(folder_move_error("the data folder is unknown"));
    if (k != ModelFolderKind::Search && places.local_data.empty())
      return std::unexpected(folder_move_error("the local data folder is unknown"));
  }
  return model_folder_in(places, k, base);
}

Result<fs::path> resolve_model_folder(const AppPlaces& places, ModelFolderKind k, const std::optional<fs::path>& chosen) {
  // The override comes first, so a set variable succeeds even when the data folders are unknown.
  if (auto o = model_folder_override(k)) return *o;
  return resolve_model_folder_in(places, k, chosen);
}

// Tests both directions, so the argument order does not matter.
bool is_inside(const fs::path& a, const fs::path& b) {
  const fs::path ca = absolute_normal(a), cb = absolute_normal(b);
  return path_within(ca, cb) || path_within(cb, ca);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  auto ca = canonical_or_same(a).lexically_normal(), cb = canonical_or_same(b).lexically_normal();
  // Compare per component so that repeated or trailing separators do not matter.
  std::vector<std::string> pa, pb;
  // A trailing separator yields an empty last component; skipping it makes "/a/b/" equal "/a/b".
  for (const auto& p : ca)
    if (!p.empty()) pa.push_back(p.string());
  for (const auto& p : cb)
    if (!p.empty()) pb.push_back(p.string());
  return pa == pb;
}

}  // namespace zq::models
