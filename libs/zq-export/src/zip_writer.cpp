// libzip over an in-memory source. Each entry's bytes are copied into libzip (freed by it), so the
// caller's buffers may go at once.
#include "zip_writer.h"

#include <cstdlib>
#include <cstring>

namespace zq::book {

namespace {

// Builds the archive in a libzip buffer source: the constructor opens an archive over it, add
// queues entries, and finish closes the archive, which writes it into the source, then reads the
// source back into a string. A failed open is kept in failure_ and returned by later calls. After
// a successful close, both add and finish report a closed archive.
std::string zip_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

// DOS dates pack years since 1980 from bit 9, the month from bit 5 and the day below: 0 + 32 + 1 =
// 33.
constexpr zip_uint16_t DOS_DATE_1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01

}  // namespace

ZipWriter::ZipWriter() {
  zip_error_t e;
  zip_error_init(&e);
  source_ = zip_source_buffer_create(nullptr, 0, 0, &e);
  if (source_) {
    // The archive takes over one reference and drops it on close or discard; this second one,
    // released in the destructor, keeps the bytes readable.
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &e);
  }
  if (!archive_) failure_ = zip_error_strerror(&e);
  zip_error_fini(&e);
}

ZipWriter::~ZipWriter() {
  if (archive_) zip_discard(archive_);
  if (source_) zip_source_free(source_);
}

std::expected<void, std::string> ZipWriter::add(std::string_view name, std::string_view bytes, bool stored) {
  if (!archive_) return std::unexpected(failure_.empty() ? std::string("the archive is closed") : failure_);
  // malloc(0) may return null, which would look like exhausted memory, so an empty entry asks for
  // one byte.
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (!copy) return std::unexpected(std::string("out of memory"));
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  zip_source_t* s = zip_source_buffer(archive_, copy, bytes.size(), 1);
  if (!s) {
    std::free(copy);
    return std::unexpected(zip_text(archive_));
  }
  // Adding a name again replaces the earlier entry. On success the archive owns s; on failure it
  // is still ours to free.
  zip_int64_t index = zip_file_add(archive_, std::string(name).c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(s);
    return std::unexpected(zip_text(archive_));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, stored ? 0 : 6) < 0 ||
      zip_file_set_dostime(archive_, i, 0, DOS_DATE_1980, 0) < 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_DOS, 0) < 0)
    return std::unexpected(zip_text(archive_));
  return {};
}

std::expected<std::string, std::string> ZipWriter::finish() {
  if (!archive_) return std::unexpected(failure_.empty() ? std::string("the archive is closed") : failure_);
  if (zip_close(archive_) < 0) return std::unexpected(zip_text(archive_));
  // zip_close frees the archive only when it succeeds, so after a failure the pointer stays for
  // the destructor to discard.
  archive_ = nullptr;
  std::string out;
  if (zip_source_open(source_) < 0) return std::unexpected(std::string(zip_error_strerror(zip_source_error(source_))));
  char buf[65536];
  for (zip_int64_t n; (n = zip_source_read(source_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(source_);
  return out;
}

}  // namespace zq::book
