// The built-in catalogue: the nine kinds, their pinned sources and file lists.
#include "zq/models/catalogue.h"

#include <cstdlib>

namespace zq::models {
namespace fs = std::filesystem;

namespace {

// A row's position in KINDS is its kind: lookups index the table by the enum's number, and
// model_kind_from_id turns a position back into a kind. A row placed out of step with ModelKind
// would give one model the id and folder of another. CATALOGUE_ORDER has its own order and plays
// no part here.
struct KindRow {
  std::string_view id, group, name;
  std::optional<std::string_view> language;
  ModelFolderKind folder;
};

// By kind value.
constexpr KindRow KINDS[MODEL_KIND_COUNT] = {
    {"search", "search", "multilingual-e5-small", std::nullopt, ModelFolderKind::Search},
    {"ai", "ai", "Gemma 3 4B", std::nullopt, ModelFolderKind::Gemma},
    {"dictation-bn", "dictation", "Whisper medium (Bengali)", "bn", ModelFolderKind::Speech},
    {"dictation-en", "dictation", "Whisper small (English)", "en", ModelFolderKind::Speech},
    {"scan-bn", "scan", "Tesseract (Bengali)", "bn", ModelFolderKind::Ocr},
    {"scan-en", "scan", "Tesseract (English)", "en", ModelFolderKind::Ocr},
    {"handwriting", "handwriting", "Gemma 3 4B (vision)", std::nullopt, ModelFolderKind::Gemma},
    {"voice-bn", "voice", "Coqui VITS Bengali", "bn", ModelFolderKind::Voice},
    {"voice-en", "voice", "Piper LibriTTS-R English", "en", ModelFolderKind::Voice},
};

// Hosts and publisher accounts of the sources: settings of this program, kept together here.
constexpr std::string_view HUB = "https://huggingface.co";
constexpr std::string_view RAW_HOST = "https://raw.githubusercontent.com";
constexpr std::string_view CODE_HOST = "https://github.com";

// The result ends in the revision without a trailing slash, like the bases written out below. The
// exact sizes in the file lists hold only for that revision, so the two change together.
std::string hub(std::string_view account, std::string_view repo, std::string_view revision) {
  return std::string(HUB) + "/" + std::string(account) + "/" + std::string(repo) + "/resolve/" +
         std::string(revision);
}

constexpr std::string_view E5_ACCOUNT = "intfloat";
constexpr std::string_view GEMMA_REPO = "gemma-3-4b-it-ONNX";
constexpr std::string_view GEMMA_REVISION = "944e625cdc227b1f1c41db1ae6bba655cda90104";
// Shared by the Ai and Handwriting kinds, whose files come from one repository and land in one
// folder.
const std::string GEMMA_BASE = hub("onnx-community", GEMMA_REPO, GEMMA_REVISION);
// The publisher of the Bengali whisper conversion is still to be confirmed against the hub.
const std::string WHISPER_BN_BASE =
    hub("bangla-speech", "bengali-whisper-medium-ggml", "06e5be79bab49db9ebeff3ce8e8fb9d31fd9f800");
const std::string WHISPER_EN_BASE = hub("ggerganov", "whisper.cpp", "5359861c739e955e79d9a303bcbc70fb988958b1");
const std::string TESSDATA_BASE =
    std::string(RAW_HOST) + "/tesseract-ocr/tessdata_best/e12c65a915945e4c28e237a9b52bc4a8f39a0cec";
const std::string VOICE_BN_BASE =
    hub("csukuangfj", "vits-coqui-bn-custom_female", "67008db0c4edb2c4fb20d57ccba91b7e4df50ae1");
const std::string VOICE_EN_BASE =
    hub("csukuangfj", "vits-piper-en_US-libritts_r-medium", "fe872db7e697e9f2a45d09328953f1fd2a9df630");
// A base of its own, because a Source carries one address and one digest rule for all its files.
const std::string VOICE_EN_LEXICON_BASE = std::string(CODE_HOST) + "/k2-fsa/sherpa-onnx/releases/download/tts-models";

// ---------------------------------------------------------------------------------------------
// SHA-256 DIGESTS TO BE FILLED. The pinned files' digests are not yet recorded here. A file with
// an empty digest from the model hub is checked against the digest the hub names for it at the
// pinned revision (its answer's "X-Linked-Etag" / "ETag"); a file from the code-hosting site
// (the Tesseract data, the English voice's lexicon) is checked by its exact size only. Fill each
// with the 64 lower-case hexadecimal digits of the pinned file; that digest then comes first.
// ---------------------------------------------------------------------------------------------
constexpr std::string_view TO_BE_FILLED = "";

// speech_model and ocr_model take element 0 of these one-file lists, so none of them may become
// empty.
const std::vector<ModelFile> SPEECH_BN_FILES = {{"ggml-model-q4_0.bin", std::string(TO_BE_FILLED), 444'538'567}};
const std::vector<ModelFile> SPEECH_EN_FILES = {{"ggml-small.en.bin", std::string(TO_BE_FILLED), 487'614'201}};
const std::vector<ModelFile> OCR_BN_FILES = {{"ben.traineddata", std::string(TO_BE_FILLED), 11'045'427}};
const std::vector<ModelFile> OCR_EN_FILES = {{"eng.traineddata", std::string(TO_BE_FILLED), 15'400'601}};
const std::vector<ModelFile> VOICE_BN_FILES = {
    {"model.onnx", std::string(TO_BE_FILLED), 114'287'329},
    {"tokens.txt", std::string(TO_BE_FILLED), 585},
};
// Both voices have a "tokens.txt", of 585 and 954 bytes. In one folder they would overwrite each
// other, which is why kind_directory gives each language its own.
const std::vector<ModelFile> VOICE_EN_HUB_FILES = {
    {"en_US-libritts_r-medium.onnx", std::string(TO_BE_FILLED), 78'581'047},
    {"tokens.txt", std::string(TO_BE_FILLED), 954},
};
const std::vector<ModelFile> VOICE_EN_LEXICON_FILES = {{"lexicon-en-us.txt", std::string(TO_BE_FILLED), 6'305'773}};

}  // namespace

const std::vector<ModelFile> SEARCH_MODEL_FILES = {
    {"config.json", std::string(TO_BE_FILLED), 655},
    {"special_tokens_map.json", std::string(TO_BE_FILLED), 167},
    {"tokenizer_config.json", std::string(TO_BE_FILLED), 443},
    {"tokenizer.json", std::string(TO_BE_FILLED), 17'082'730},
    {"onnx/model.onnx", std::string(TO_BE_FILLED), 470'268'510},
};
// The sizes add up to 3,206,278,500 bytes, more than a signed 32-bit number holds, so sums over a
// list need 64 bits.
const std::vector<ModelFile> LOCAL_MODEL_FILES = {
    {"tokenizer.json", std::string(TO_BE_FILLED), 20'323'105},
    {"onnx/embed_tokens_q4.onnx", std::string(TO_BE_FILLED), 858},
    {"onnx/decoder_model_merged_q4.onnx", std::string(TO_BE_FILLED), 467'689},
    {"onnx/embed_tokens_q4.onnx_data", std::string(TO_BE_FILLED), 430'021'120},
    {"onnx/decoder_model_merged_q4.onnx_data_1", std::string(TO_BE_FILLED), 661'772'800},
    {"onnx/decoder_model_merged_q4.onnx_data", std::string(TO_BE_FILLED), 2'093'692'928},
};
// These files share a folder with LOCAL_MODEL_FILES. The names in the two lists must stay
// distinct, since deleting one kind by its list would otherwise take a file from the other.
const std::vector<ModelFile> VISION_MODEL_FILES = {
    {"onnx/vision_encoder_q4f16.onnx", std::string(TO_BE_FILLED), 289'172},
    {"onnx/vision_encoder_q4f16.onnx_data", std::string(TO_BE_FILLED), 441'299'520},
};

std::optional<ModelKind> model_kind_from_id(std::string_view id) {
  for (std::size_t i = 0; i < MODEL_KIND_COUNT; ++i)
    if (KINDS[i].id == id) return ModelKind(i);
  return std::nullopt;
}

// None of these lookups checks its index: a ModelKind made from NO_MODEL_KIND (255) would read far
// past the nine rows, so callers test for that value first.
std::string_view model_id(ModelKind k) { return KINDS[std::size_t(k)].id; }
std::string_view model_group(ModelKind k) { return KINDS[std::size_t(k)].group; }
std::optional<std::string_view> model_language(ModelKind k) { return KINDS[std::size_t(k)].language; }
std::string_view model_display_name(ModelKind k) { return KINDS[std::size_t(k)].name; }
ModelFolderKind model_folder_kind(ModelKind k) { return KINDS[std::size_t(k)].folder; }

// For VoiceEn this gives the two hub files and then the lexicon. The base of each file is lost
// here, so the list suits status and deletion, while downloading needs sources_of.
std::vector<ModelFile> Catalogue::files(ModelKind k) const {
  std::vector<ModelFile> out;
  for (const auto& s : sources_of(k)) out.insert(out.end(), s.files.begin(), s.files.end());
  return out;
}

std::vector<ModelFile> VoiceModel::files() const {
  std::vector<ModelFile> out;
  for (const auto& s : sources) out.insert(out.end(), s.files.begin(), s.files.end());
  return out;
}

// The display names here and in the next two functions repeat those in KINDS, so a rename has to
// be made in both places.
SpeechModel speech_model(std::string_view language) {
  if (language == "en") return {"Whisper small (English)", SPEECH_EN_FILES[0], WHISPER_EN_BASE};
  return {"Whisper medium (Bengali)", SPEECH_BN_FILES[0], WHISPER_BN_BASE};
}

OcrModel ocr_model(std::string_view language) {
  if (language == "en") return {"Tesseract (English)", OCR_EN_FILES[0]};
  return {"Tesseract (Bengali)", OCR_BN_FILES[0]};
}

// The English voice needs two sources: its lexicon comes from another host, which names no hub
// digest, hence the false.
VoiceModel voice_model(std::string_view language) {
  if (language == "en")
    return {"Piper LibriTTS-R English",
            {{VOICE_EN_BASE, VOICE_EN_HUB_FILES, true}, {VOICE_EN_LEXICON_BASE, VOICE_EN_LEXICON_FILES, false}}};
  return {"Coqui VITS Bengali", {{VOICE_BN_BASE, VOICE_BN_FILES, true}}};
}

fs::path whisper_model_path(const SpeechModel& model, const fs::path& speech_folder) {
  return speech_folder / model.file.name;
}

// Built once, on the first call, by copying the lists and bases above. Those are ordinary globals,
// so a global in another source file must not call this from its constructor, where they may still
// be empty.
const Catalogue& builtin_catalogue() {
  static const Catalogue cat = [] {
    Catalogue c;
    c.sources[std::size_t(ModelKind::Search)] = {
        {hub(E5_ACCOUNT, "multilingual-e5-small", SEARCH_MODEL_REVISION), SEARCH_MODEL_FILES, true}};
    c.sources[std::size_t(ModelKind::Ai)] = {{GEMMA_BASE, LOCAL_MODEL_FILES, true}};
    c.sources[std::size_t(ModelKind::Handwriting)] = {{GEMMA_BASE, VISION_MODEL_FILES, true}};
    c.sources[std::size_t(ModelKind::DictationBn)] = {{WHISPER_BN_BASE, SPEECH_BN_FILES, true}};
    c.sources[std::size_t(ModelKind::DictationEn)] = {{WHISPER_EN_BASE, SPEECH_EN_FILES, true}};
    // Leaving out the third value keeps hub_digests false for both scan kinds.
    c.sources[std::size_t(ModelKind::ScanBn)] = {{TESSDATA_BASE, OCR_BN_FILES}};
    c.sources[std::size_t(ModelKind::ScanEn)] = {{TESSDATA_BASE, OCR_EN_FILES}};
    c.sources[std::size_t(ModelKind::VoiceBn)] = voice_model("bn").sources;
    c.sources[std::size_t(ModelKind::VoiceEn)] = voice_model("en").sources;
    c.search_revision = std::string(SEARCH_MODEL_REVISION);
    // The repository name is also spelled out in the search source above; the two must stay equal
    // for the folder to match what was downloaded.
    c.search_cache_folder = "models--" + std::string(E5_ACCOUNT) + "--multilingual-e5-small";
    return c;
  }();
  return cat;
}

// Only joins paths, so the folder need not exist. The search path uses the catalogue's own
// revision and cache folder, which lets a test catalogue have its own snapshot.
fs::path kind_directory(const Catalogue& cat, ModelKind k, const fs::path& kind_folder) {
  switch (k) {
    case ModelKind::Search:
      return kind_folder / cat.search_cache_folder / "snapshots" / cat.search_revision;
    case ModelKind::VoiceBn:
      return kind_folder / "bn";
    case ModelKind::VoiceEn:
      return kind_folder / "en";
    default:
      return kind_folder;
  }
}

std::string effective_base(std::string_view base) {
  const char* hook = std::getenv("ZARNI_TEST_DOWNLOAD_BASE");
  if (!hook || !*hook) return std::string(base);
  std::string_view rest = base;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  // The kept path starts with its own slash, so slashes at the end of the hook are dropped to
  // avoid a double one.
  std::string out = hook;
  while (out.ends_with('/')) out.pop_back();
  return out + std::string(rest);
}

Result<DownloadOutcome> download_sources(const std::vector<Source>& sources, const fs::path& dir,
                                         const std::atomic<bool>& stop, const ProgressFn& progress,
                                         const DownloadOptions& options) {
  std::uint64_t total = 0;
  for (const auto& src : sources) total += total_size(src.files);
  std::uint64_t finished = 0;
  for (const auto& src : sources) {
    ProgressFn report;
    // The inner total covers one source only and is ignored. For the English voice the first
    // source ends at 78,582,001 bytes, so 1,000 bytes of the lexicon report as 78,583,001 of
    // 84,887,774. Without a callback the wrapper stays empty too, since calling an empty function
    // object would throw.
    if (progress) report = [&](std::uint64_t present, std::uint64_t) { progress(finished + present, total); };
    DownloadOptions o = options;
    // The source's flag replaces whatever the caller set, as one list can mix hub and other hosts.
    o.hub_digests = src.hub_digests;
    auto r = download_files(effective_base(src.base), dir, src.files, stop, report, o);
    // A failure or stop leaves the later sources untouched; files already finished stay in the
    // folder.
    if (!r || *r == DownloadOutcome::Stopped) return r;
    finished += total_size(src.files);
  }
  return DownloadOutcome::Completed;
}

// The installed flag is not derived from the byte counts: a partial file of full length counts as
// present, yet the model is not installed until the final file exists.
ModelStatus files_status(std::string_view name, const fs::path& dir, const std::vector<ModelFile>& files) {
  return {std::string(name), bytes_present(dir, files), total_size(files), files_complete(dir, files)};
}

}  // namespace zq::models
