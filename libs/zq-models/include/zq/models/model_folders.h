// Where each of the five model folders lies: an environment variable may name a kind's folder;
// otherwise it lies inside the chosen models folder, or in the application's default places.
// Nothing here touches the disk except the canonical forms of `same_folder`; the environment is
// read afresh on every call.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zq/base/error.h"

namespace zq::models {

enum class ModelFolderKind : std::uint8_t { Gemma = 0, Speech = 1, Ocr = 2, Search = 3, Voice = 4 };
inline constexpr ModelFolderKind MODEL_FOLDER_KINDS[] = {ModelFolderKind::Gemma, ModelFolderKind::Speech,
                                                        ModelFolderKind::Ocr, ModelFolderKind::Search,
                                                        ModelFolderKind::Voice};

// "gemma-3-4b-it", "speech", "ocr", "search", "voice".
std::string_view folder_name(ModelFolderKind k);

// ZARNI_GEMMA, ZARNI_SPEECH, ZARNI_OCR, ZARNI_VOICE when set and not empty; for search HF_HOME,
// else ZARNI_MODELS, each only when set and not empty (an empty HF_HOME would otherwise put the
// search model in whatever folder the program was started from).
std::optional<std::filesystem::path> model_folder_override(ModelFolderKind k);
// HF_HOME when set and not empty: the shared hub cache that holds the search model.
std::optional<std::filesystem::path> shared_search_cache();

// The application's data folder (roaming) and local data folder, the identifier already joined.
struct AppPlaces {
  std::filesystem::path data;
  std::filesystem::path local_data;
};

std::filesystem::path default_models_base(const AppPlaces& places);
// The `models_folder` setting as a chosen folder: missing, null and empty all mean none chosen.
// Every reader of the setting goes through this (model_folder_in and model_folder do).
std::optional<std::filesystem::path> chosen_folder(const std::optional<std::filesystem::path>& setting);
// The kind's folder below `base`, or its default place without one (search: data/models); an
// empty `base` counts as none.
std::filesystem::path model_folder_in(const AppPlaces& places, ModelFolderKind k,
                                      const std::optional<std::filesystem::path>& base);
// The folder every user of a model takes: the override as it stands, else below the chosen folder.
std::filesystem::path model_folder(const AppPlaces& places, ModelFolderKind k,
                                   const std::optional<std::filesystem::path>& chosen);

// "err.folder.move" with the failure's text as "reason": the error of this area.
AppError folder_move_error(std::string reason);
// The same places, failing with folder_move_error when the application folder they need is unknown.
Result<std::filesystem::path> resolve_default_models_base(const AppPlaces& places);
Result<std::filesystem::path> resolve_model_folder_in(const AppPlaces& places, ModelFolderKind k,
                                                      const std::optional<std::filesystem::path>& base);
Result<std::filesystem::path> resolve_model_folder(const AppPlaces& places, ModelFolderKind k,
                                                   const std::optional<std::filesystem::path>& chosen);

// Whether one folder lies inside the other or both are the same: absolute, lexically normal,
// compared per component as the file system does (letter case counts), links not followed.
bool is_inside(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether two paths name the same folder: canonical forms where they exist, compared exactly.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zq::models
