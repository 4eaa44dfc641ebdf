// The OCR sizes hook of `zarni-host serve` (see serve_hooks.h).
#include "serve_hooks.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "commands/folders.h"
#include "commands/models.h"

namespace zarni {

namespace fs = std::filesystem;
using zq::models::ModelKind;

void apply_serve_hooks(App& app, zq::models::Catalogue& storage) {
  const char* ocr = std::getenv("ZARNI_TEST_OCR_SIZES");
  if (!ocr || !*ocr) return;
  auto folder = model_folder(app, zq::models::ModelFolderKind::Ocr);
  if (!folder) return;
  // Both early returns come before this copy, so without the variable or an OCR folder the app
  // keeps the catalogue it had.
  storage = zq::models::builtin_catalogue();
  for (ModelKind k : {ModelKind::ScanBn, ModelKind::ScanEn}) {
    for (auto& source : storage.sources[std::size_t(k)]) {
      source.base = "http://127.0.0.1:9";
      source.hub_digests = false;
      for (auto& file : source.files) {
        std::error_code ec;
        auto size = fs::file_size(*folder / file.name, ec);
        // A file that is not on disk keeps its catalogue size and digest; only files found here
        // are adjusted.
        if (ec) continue;
        file.size = size;
        // The pinned digest belongs to another build, so it goes when the size is replaced.
        file.sha256.clear();
      }
    }
  }
  app.models().catalogue = &storage;
}

}  // namespace zarni
