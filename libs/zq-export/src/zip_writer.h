// A ZIP package built in memory with libzip: entries in the order they are added, every entry
// dated 1980-01-01 00:00:00 (the format's earliest time) with no permissions recorded, each
// stored or deflated at level 6 as asked. `finish` gives the bytes; nothing touches the disk.
#pragma once
#include <zip.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace zq::book {

class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // The writer's failure text, or nothing.
  std::expected<void, std::string> add(std::string_view name, std::string_view bytes, bool stored);
  std::expected<std::string, std::string> finish();

 private:
  zip_source_t* source_ = nullptr;  // kept alive past zip_close to read the bytes back
  zip_t* archive_ = nullptr;
  std::string failure_;
};

}  // namespace zq::book
