// The resumable, checked download of a file list over the program's HTTP client. One request at
// a time; the body streams through a 64 KiB buffer into the partial file and the digest at once,
// so memory stays flat whatever the file's size.
#include "zq/models/download.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "zq/base/text.h"
#include "zq/platform/http_client.h"

namespace zq::models {
namespace fs = std::filesystem;
using platform::HttpFailure;
using platform::HttpHeader;
using platform::HttpOptions;
using platform::HttpReply;
using platform::HttpRequest;

namespace {

constexpr std::size_t PIECE = 64 * 1024;
constexpr std::uint64_t REPORT_EVERY = 1024 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errno_text() { return std::strerror(errno); }

class Digest {
 public:
  explicit Digest(const EVP_MD* md = EVP_sha256()) : md_(md), ctx_(EVP_MD_CTX_new()) { reset(); }
  void reset() { EVP_DigestInit_ex(ctx_.get(), md_, nullptr); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return zq::hex_text(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// The digests of one file as its bytes stream: its SHA-256, and, when the host may name a small
// file by its git blob id, the SHA-1 of "blob <size>\0" followed by the bytes.
class FileDigests {
 public:
  void start(std::uint64_t size, bool with_git) {
    size_ = size;
    with_git_ = with_git;
    reset();
  }
  void reset() {
    sha256_.reset();
    if (with_git_) {
      git_.reset();
      const std::string head = "blob " + std::to_string(size_);
      git_.update(head.data(), head.size() + 1);  // with its terminating zero
    }
  }
  void update(const void* p, std::size_t n) {
    sha256_.update(p, n);
    if (with_git_) git_.update(p, n);
  }
  std::string sha256() { return sha256_.finish(); }
  std::string git_sha1() { return with_git_ ? git_.finish() : std::string(); }

 private:
  Digest sha256_;
  Digest git_{EVP_sha1()};
  std::uint64_t size_ = 0;
  bool with_git_ = false;
};

struct Transfer {
  const ModelFile* file = nullptr;
  fs::path part;
  const std::atomic<bool>* stop = nullptr;
  const ProgressFn* progress = nullptr;
  const DownloadOptions* options = nullptr;
  std::uint64_t progress_base = 0;
  std::uint64_t list_total = 0;

  FileDigests* digest = nullptr;
  std::uint64_t have = 0;  // bytes of this file in the partial file

  // The content digest headers of the first response of a request: the host's own answer
  // (the model hub's, before it redirects to its storage).
  std::string linked_etag, etag;
};

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + std::uint64_t(c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string file_url(std::string_view base, std::string_view name) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(name);
}

std::string seconds_text(std::chrono::milliseconds ms) {
  auto s = ms.count() / 1000.0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

enum class Step { Done, Retry, Stopped };

// The settings every request of a download shares; `why` receives the kind of a failure.
HttpOptions request_options(const Transfer& t, HttpFailure* why) {
  HttpOptions o;
  o.connect_timeout = t.options->connect_timeout;
  o.head_timeout = t.options->head_timeout;
  o.body_timeout = std::chrono::milliseconds(0);  // a large file may take hours; a stall may not
  o.stall_timeout = t.options->stall_timeout;
  o.max_redirects = t.options->max_redirects;
  o.user_agent = t.options->user_agent;
  o.cancel = t.stop;
  o.failure = why;
  return o;
}

// The download's own words for a failure of the HTTP client; none when it was the stop flag.
std::optional<AppError> failure_error(const Transfer& t, HttpFailure why, const std::string& text) {
  switch (why) {
    case HttpFailure::Cancelled:
      return std::nullopt;
    case HttpFailure::HeadTimeout:
      return download_error(platform::told_failure(
          "native.net.timeout", "no answer from the server within " + seconds_text(t.options->head_timeout) + " s"));
    case HttpFailure::Stalled:
      return download_error(platform::told_failure(
          "native.net.timeout", "the server sent nothing for " + seconds_text(t.options->stall_timeout) + " s"));
    default:
      return download_error(text);
  }
}

void keep_digest_headers(Transfer& t, const HttpReply& reply) {
  t.linked_etag.clear();
  t.etag.clear();
  for (const HttpHeader& h : reply.first_headers()) {
    if (iequals(h.name, "x-linked-etag")) t.linked_etag = std::string(trim(h.value));
    else if (iequals(h.name, "etag")) t.etag = std::string(trim(h.value));
  }
}

// Asks for a file's head alone, for the content digest the host names in it (a partial file
// that is already whole needs no body).
Result<Step> fetch_head(Transfer& t, std::string_view base) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = file_url(base, t.file->name);
  HttpFailure why = HttpFailure::None;
  auto reply = platform::http_send(request, request_options(t, &why));
  if (!reply) {
    if (auto e = failure_error(t, why, reply.error())) return std::unexpected(*e);
    return Step::Stopped;
  }
  if (reply->status() != 200)
    return std::unexpected(download_error(t.file->name + " answered " + std::to_string(reply->status())));
  keep_digest_headers(t, *reply);
  return Step::Done;
}

// A strong entity tag as lower-case hexadecimal digits; empty for a weak tag or anything else.
std::string hex_tag(std::string_view tag) {
  if (tag.starts_with("W/")) return {};
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  std::string out;
  for (char c : tag) {
    char l = char(std::tolower(static_cast<unsigned char>(c)));
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return {};
    out.push_back(l);
  }
  return out;
}

// Whether the file's bytes are the ones expected: the catalogue's SHA-256 when it has one, else
// the digest the model hub named for the file (the SHA-256 of a large file in "X-Linked-Etag"
// or "ETag", the git blob SHA-1 of a small one in "ETag"), else none: the size alone.
bool digest_matches(const ModelFile& file, const Transfer& t, bool hub, FileDigests& d) {
  if (!file.sha256.empty()) return d.sha256() == file.sha256;
  if (!hub) return true;
  if (auto linked = hex_tag(t.linked_etag); linked.size() == 64) return d.sha256() == linked;
  auto tag = hex_tag(t.etag);
  if (tag.size() == 64) return d.sha256() == tag;
  if (tag.size() == 40) return d.git_sha1() == tag;
  return true;
}

AppError damaged(const Transfer& t) {
  std::error_code ec;
  fs::remove(t.part, ec);
  return AppError("err.ai.download_damaged");
}

// One request for the rest of a file. Retry asks for a full fetch after a mismatched range.
Result<Step> fetch(Transfer& t, std::string_view base, std::vector<char>& buf) {
  HttpRequest request;
  request.url = file_url(base, t.file->name);
  const bool resuming = t.have > 0;
  if (resuming) request.range_from = t.have;
  HttpFailure why = HttpFailure::None;
  auto reply = platform::http_send(request, request_options(t, &why));
  if (!reply) {
    if (auto e = failure_error(t, why, reply.error())) return std::unexpected(*e);
    return Step::Stopped;
  }
  keep_digest_headers(t, *reply);

  const long status = reply->status();
  const bool whole = status == 200;
  const bool rest = status == 206 && resuming;
  if (!whole && !rest) return std::unexpected(download_error(t.file->name + " answered " + std::to_string(status)));
  if (rest) {
    // A server that answers another range than the one asked for would splice the file wrongly.
    std::optional<std::uint64_t> start;
    if (auto range = reply->header("content-range")) {
      std::string_view v = trim(*range);  // "bytes START-END/TOTAL"
      if (v.starts_with("bytes")) start = parse_u64(trim(v.substr(5)));
    }
    if (!start || *start != t.have) return Step::Retry;
  }
  // The declared body cannot fit the file: fail before a byte of it reaches the disk.
  if (auto length = reply->content_length(); length && (whole ? 0 : t.have) + *length > t.file->size)
    return std::unexpected(damaged(t));
  if (whole) {
    t.digest->reset();
    t.have = 0;
  }
  FilePtr out(std::fopen(t.part.c_str(), whole ? "wb" : "ab"));
  if (!out) return std::unexpected(download_error(errno_text()));

  std::uint64_t last_report = t.have;
  std::optional<AppError> failed;
  bool stopped = false;
  for (;;) {
    auto n = reply->read_some(buf.data(), buf.size());
    if (!n) {
      failed = failure_error(t, why, n.error());
      stopped = !failed;
      break;
    }
    if (*n == 0) break;
    if (t.stop->load()) {
      stopped = true;
      break;
    }
    if (t.have + *n > t.file->size) {
      out.reset();
      return std::unexpected(damaged(t));
    }
    t.digest->update(buf.data(), *n);
    if (std::fwrite(buf.data(), 1, *n, out.get()) != *n) {
      failed = download_error(errno_text());
      break;
    }
    t.have += *n;
    if (t.have - last_report >= REPORT_EVERY) {
      last_report = t.have;
      if (*t.progress) (*t.progress)(t.progress_base + t.have, t.list_total);
    }
  }
  bool flushed = std::fflush(out.get()) == 0;
  std::string flush_why = flushed ? "" : errno_text();
  if (std::fclose(out.release()) != 0 && flushed) {
    flushed = false;
    flush_why = errno_text();
  }
  if (failed) return std::unexpected(*failed);
  if (stopped) return Step::Stopped;
  if (!flushed) return std::unexpected(download_error(flush_why));
  return Step::Done;
}

}  // namespace

AppError download_error(std::string reason) { return err_reason("err.ai.download", std::move(reason)); }

fs::path part_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += ".part";
  return p;
}

std::uint64_t total_size(const std::vector<ModelFile>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) sum += f.size;
  return sum;
}

namespace {
std::optional<std::uint64_t> regular_size(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}
}  // namespace

std::uint64_t bytes_present(const fs::path& folder, const std::vector<ModelFile>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    auto final_path = folder / f.name;
    if (regular_size(final_path) == f.size) {
      sum += f.size;
    } else if (auto part = regular_size(part_path(final_path))) {
      sum += std::min(*part, f.size);
    }
  }
  return sum;
}

bool files_complete(const fs::path& folder, const std::vector<ModelFile>& files) {
  for (const auto& f : files)
    if (regular_size(folder / f.name) != f.size) return false;
  return true;
}

std::expected<void, std::string> delete_model_files(const fs::path& folder, const std::vector<ModelFile>& files) {
  for (const auto& f : files) {
    auto final_path = folder / f.name;
    for (const auto& p : {final_path, part_path(final_path)}) {
      std::error_code ec;
      fs::remove(p, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    }
  }
  return {};
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  FilePtr in(std::fopen(path.c_str(), "rb"));
  if (!in) return std::unexpected(errno_text());
  Digest d;
  std::vector<unsigned char> buf(PIECE);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0) d.update(buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(in.get())) return std::unexpected(errno_text());
      break;
    }
  }
  return d.finish();
}

Result<DownloadOutcome> download_files(std::string_view base, const fs::path& folder,
                                       const std::vector<ModelFile>& files, const std::atomic<bool>& stop,
                                       const ProgressFn& progress, const DownloadOptions& options) {
  const std::uint64_t list_total = total_size(files);

  FileDigests digest;
  std::vector<char> buf(PIECE);
  for (const auto& file : files) {
    const fs::path final_path = folder / file.name;
    if (regular_size(final_path) == file.size) continue;

    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) return std::unexpected(download_error(ec.message()));

    const std::uint64_t present_before = bytes_present(folder, files);

    Transfer t;
    t.file = &file;
    t.part = part_path(final_path);
    t.stop = &stop;
    t.progress = &progress;
    t.options = &options;
    t.list_total = list_total;
    t.digest = &digest;
    const bool hub = options.hub_digests && file.sha256.empty();
    digest.start(file.size, hub);

    if (FilePtr in{std::fopen(t.part.c_str(), "rb")}) {
      for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
        if (n > 0) {
          digest.update(buf.data(), n);
          t.have += n;
        }
        if (n < buf.size()) {
          if (std::ferror(in.get())) return std::unexpected(download_error(errno_text()));
          break;
        }
        if (stop.load()) return DownloadOutcome::Stopped;
      }
    }
    if (t.have > file.size) {
      t.have = 0;
      digest.reset();
    }
    t.progress_base = present_before > t.have ? present_before - t.have : 0;

    bool asked = false;
    while (t.have < file.size) {
      asked = true;
      auto step = fetch(t, base, buf);
      if (!step) return std::unexpected(step.error());
      if (*step == Step::Stopped) return DownloadOutcome::Stopped;
      if (*step == Step::Retry) {
        t.have = 0;
        digest.reset();
        continue;
      }
      break;
    }

    if (hub && !asked && t.have == file.size) {
      auto step = fetch_head(t, base);
      if (!step) return std::unexpected(step.error());
      if (*step == Step::Stopped) return DownloadOutcome::Stopped;
    }
    if (t.have == file.size && digest_matches(file, t, hub, digest)) {
      fs::rename(t.part, final_path, ec);
      if (ec) return std::unexpected(download_error(ec.message()));
      if (progress) progress(t.progress_base + t.have, list_total);
      continue;
    }
    fs::remove(t.part, ec);
    return std::unexpected(AppError("err.ai.download_damaged"));
  }
  return DownloadOutcome::Completed;
}

}  // namespace zq::models
