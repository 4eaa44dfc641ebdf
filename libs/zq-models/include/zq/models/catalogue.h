// The catalogue of the nine downloadable models: their ids, groups, display names, the folder
// kind each lives in, and where their files come from. The built-in catalogue pins every source
// to one revision, so a file's bytes never change; tests hand in a catalogue of small files.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/models/download.h"
#include "zq/models/model_folders.h"

namespace zq::models {

enum class ModelKind : std::uint8_t {
  Search = 0,
  Ai = 1,
  DictationBn = 2,
  DictationEn = 3,
  ScanBn = 4,
  ScanEn = 5,
  Handwriting = 6,
  VoiceBn = 7,
  VoiceEn = 8,
};
// The stored value that stands for "no kind" (no running download).
inline constexpr std::uint8_t NO_MODEL_KIND = 255;
inline constexpr std::size_t MODEL_KIND_COUNT = 9;

// The page's list and the download queue follow this order.
inline constexpr std::array<ModelKind, MODEL_KIND_COUNT> CATALOGUE_ORDER = {
    ModelKind::Search,  ModelKind::ScanBn,      ModelKind::ScanEn,      ModelKind::VoiceEn,     ModelKind::VoiceBn,
    ModelKind::Handwriting, ModelKind::DictationBn, ModelKind::DictationEn, ModelKind::Ai};

// The kind whose id equals the text exactly (case-sensitive).
std::optional<ModelKind> model_kind_from_id(std::string_view id);
std::string_view model_id(ModelKind k);
std::string_view model_group(ModelKind k);                  // "search", "ai", "dictation", "scan", ...
std::optional<std::string_view> model_language(ModelKind k);  // "bn" / "en" for per-language models
std::string_view model_display_name(ModelKind k);
ModelFolderKind model_folder_kind(ModelKind k);

// One base address with the files fetched from it, in download order.
struct Source {
  std::string base;
  std::vector<ModelFile> files;
  // The source is on the model hub, which names each file's content digest in its answers; a
  // file without a pinned digest is checked against that one (DownloadOptions::hub_digests).
  bool hub_digests = false;
};

// What the download job, the status and the deletion read about each kind.
struct Catalogue {
  std::array<std::vector<Source>, MODEL_KIND_COUNT> sources;  // by kind value
  std::string search_revision;                                // the pinned revision of the search model
  std::string search_cache_folder;                            // "models--" account "--" repository

  // All files of all sources of a kind, in source order.
  std::vector<ModelFile> files(ModelKind k) const;
  const std::vector<Source>& sources_of(ModelKind k) const { return sources[std::size_t(k)]; }
};

const Catalogue& builtin_catalogue();

// The pinned file lists of the first three kinds.
extern const std::vector<ModelFile> SEARCH_MODEL_FILES;
extern const std::vector<ModelFile> LOCAL_MODEL_FILES;
extern const std::vector<ModelFile> VISION_MODEL_FILES;
inline constexpr std::string_view SEARCH_MODEL_REVISION = "614241f622f53c4eeff9890bdc4f31cfecc418b3";

// One-file descriptors, for the engines of speech and page reading.
struct SpeechModel {
  std::string_view name;
  ModelFile file;
  std::string base;
};
struct OcrModel {
  std::string_view name;
  ModelFile file;
};
struct VoiceModel {
  std::string_view name;
  std::vector<Source> sources;
  std::vector<ModelFile> files() const;
};
// "en" picks the English model; any other text the Bengali one.
SpeechModel speech_model(std::string_view language);
OcrModel ocr_model(std::string_view language);
VoiceModel voice_model(std::string_view language);
std::filesystem::path whisper_model_path(const SpeechModel& model, const std::filesystem::path& speech_folder);

// The folder that holds a kind's files, given the folder of its folder kind: the voice's language
// sub-folder, the search model's pinned snapshot, or the folder itself.
std::filesystem::path kind_directory(const Catalogue& cat, ModelKind k, const std::filesystem::path& kind_folder);

// A base address as the download uses it: unchanged, unless the test hook ZARNI_TEST_DOWNLOAD_BASE
// is set, which replaces the scheme and host ("https://host") and keeps the path.
std::string effective_base(std::string_view base);

// Downloads each source in order into one folder (the base addresses through effective_base);
// progress counts the bytes of all the sources against their whole total.
Result<DownloadOutcome> download_sources(const std::vector<Source>& sources, const std::filesystem::path& dir,
                                         const std::atomic<bool>& stop, const ProgressFn& progress,
                                         const DownloadOptions& options = {});

struct ModelStatus {
  std::string name;
  std::uint64_t present = 0;
  std::uint64_t total = 0;
  bool installed = false;
};

// Status over a kind's files in its directory (kinds other than search).
ModelStatus files_status(std::string_view name, const std::filesystem::path& dir, const std::vector<ModelFile>& files);

}  // namespace zq::models
