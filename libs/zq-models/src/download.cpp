// The resumable, checked download of a file list over libcurl. One easy handle per call; the body
// streams through a 64 KiB buffer into the partial file and the digest at once, so memory stays
// flat whatever the file's size.
#include "zq/models/download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace zq::models {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t PIECE = 64 * 1024;
constexpr std::uint64_t REPORT_EVERY = 1024 * 1024;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    return hex_string(out, n);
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

// Why a transfer ended early, decided inside the callbacks (libcurl only sees "abort").
enum class Halt { None, Stopped, Status, TooLong, RangeMismatch, HeadTimeout, Stalled, Write, Open };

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
  std::uint64_t last_report = 0;
  bool resuming = false;  // a range request was sent

  FilePtr out;
  bool body_started = false;
  Halt halt = Halt::None;
  long status = 0;
  std::string failure;  // text for Write / Open
  std::optional<std::uint64_t> range_start;

  bool head_seen = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // The content digest headers of the first response of a request: the host's own answer
  // (the model hub's, before it redirects to its storage).
  int responses = 0;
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

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->head_seen = true;
  t->last_activity = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    t->range_start.reset();  // a new response (after a redirect) starts afresh
    ++t->responses;
  } else if (t->responses == 1 && iequals_prefix(line, "x-linked-etag:")) {
    t->linked_etag = std::string(trim(line.substr(14)));
  } else if (t->responses == 1 && iequals_prefix(line, "etag:")) {
    t->etag = std::string(trim(line.substr(5)));
  } else if (iequals_prefix(line, "content-range:")) {
    // "bytes START-END/TOTAL"
    auto v = trim(line.substr(14));
    if (v.starts_with("bytes")) t->range_start = parse_u64(trim(v.substr(5)));
  }
  return size * n;
}

// Called once, when the final response's body begins (or after a response without body).
bool begin_body(Transfer& t, CURL* curl) {
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const bool whole = t.status == 200;
  const bool rest = t.status == 206 && t.resuming;
  if (!whole && !rest) {
    t.halt = Halt::Status;
    return false;
  }
  // A server that answers another range than the one asked for would splice the file wrongly.
  if (rest && (!t.range_start || *t.range_start != t.have)) {
    t.halt = Halt::RangeMismatch;
    return false;
  }
  if (length >= 0 && (whole ? 0 : t.have) + std::uint64_t(length) > t.file->size) {
    // The declared body cannot fit the file: fail before a byte of it reaches the disk.
    t.halt = Halt::TooLong;
    return false;
  }
  if (whole) {
    t.digest->reset();
    t.have = 0;
  }
  t.out.reset(std::fopen(t.part.c_str(), whole ? "wb" : "ab"));
  if (!t.out) {
    t.halt = Halt::Open;
    t.failure = errno_text();
    return false;
  }
  t.last_report = t.have;
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->stop->load()) {
    t->halt = Halt::Stopped;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->have + len > t->file->size) {
    t->halt = Halt::TooLong;
    return CURL_WRITEFUNC_ERROR;
  }
  t->digest->update(data, len);
  if (std::fwrite(data, 1, len, t->out.get()) != len) {
    t->halt = Halt::Write;
    t->failure = errno_text();
    return CURL_WRITEFUNC_ERROR;
  }
  t->have += len;
  if (t->have - t->last_report >= REPORT_EVERY) {
    t->last_report = t->have;
    if (*t->progress) (*t->progress)(t->progress_base + t->have, t->list_total);
  }
  return len;
}

struct BodyHook {
  Transfer* t;
  CURL* curl;
};

size_t on_body_hook(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<BodyHook*>(user);
  if (!h->t->body_started) {
    h->t->body_started = true;
    if (!begin_body(*h->t, h->curl)) return CURL_WRITEFUNC_ERROR;
  }
  return on_body(data, size, n, h->t);
}

int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop->load()) {
    t->halt = Halt::Stopped;
    return 1;
  }
  auto quiet = std::chrono::steady_clock::now() - t->last_activity;
  if (!t->head_seen && quiet > t->options->head_timeout) {
    t->halt = Halt::HeadTimeout;
    return 1;
  }
  if (t->head_seen && quiet > t->options->stall_timeout) {
    t->halt = Halt::Stalled;
    return 1;
  }
  return 0;
}

int on_connected(void* user, char*, char*, int, int) {
  // The head's time-out runs from the moment the request can be sent, not from the lookup.
  static_cast<Transfer*>(user)->last_activity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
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

// What every request of a transfer sets: the address, the callbacks that watch the head, the
// time-outs and the stop flag, and a fresh state for the answer's head.
void prepare(CURL* curl, Transfer& t, const std::string& url, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
  t.halt = Halt::None;
  t.head_seen = false;
  t.responses = 0;
  t.linked_etag.clear();
  t.etag.clear();
  t.range_start.reset();
  t.last_activity = std::chrono::steady_clock::now();
}

AppError halt_error(const Transfer& t) {
  if (t.halt == Halt::HeadTimeout)
    return download_error("no answer from the server within " + seconds_text(t.options->head_timeout) + " s");
  return download_error("the server sent nothing for " + seconds_text(t.options->stall_timeout) + " s");
}

// Asks for a file's head alone, for the content digest the host names in it (a partial file
// that is already whole needs no body).
Result<Step> fetch_head(CURL* curl, Transfer& t, std::string_view base) {
  std::string url = file_url(base, t.file->name);
  char errbuf[CURL_ERROR_SIZE] = {0};
  prepare(curl, t, url, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (t.halt == Halt::Stopped) return Step::Stopped;
  if (t.halt == Halt::HeadTimeout || t.halt == Halt::Stalled) return std::unexpected(halt_error(t));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(download_error(why));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::unexpected(download_error(t.file->name + " answered " + std::to_string(status)));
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

// One request for the rest of a file. Retry asks for a full fetch after a mismatched range.
Result<Step> fetch(CURL* curl, Transfer& t, std::string_view base) {
  std::string url = file_url(base, t.file->name);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (t.have > 0) {
    headers.reset(curl_slist_append(nullptr, ("range: bytes=" + std::to_string(t.have) + "-").c_str()));
    t.resuming = true;
  } else {
    t.resuming = false;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodyHook hook{&t, curl};
  prepare(curl, t, url, errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_hook);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hook);
  t.body_started = false;
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_OK && !t.body_started) {
    // A response without a body still decides what happens to the partial file.
    t.body_started = true;
    if (!begin_body(t, curl)) rc = CURLE_WRITE_ERROR;
  }
  if (t.out) {
    bool flushed = std::fflush(t.out.get()) == 0;
    std::string why = flushed ? "" : errno_text();
    if (std::fclose(t.out.release()) != 0 && flushed) {
      flushed = false;
      why = errno_text();
    }
    if (!flushed && t.halt == Halt::None) return std::unexpected(download_error(why));
  }
  switch (t.halt) {
    case Halt::None:
      break;
    case Halt::Stopped:
      return Step::Stopped;
    case Halt::RangeMismatch:
      return Step::Retry;
    case Halt::Status:
      return std::unexpected(download_error(t.file->name + " answered " + std::to_string(t.status)));
    case Halt::TooLong: {
      std::error_code ec;
      fs::remove(t.part, ec);
      return std::unexpected(AppError("err.ai.download_damaged"));
    }
    case Halt::HeadTimeout:
    case Halt::Stalled:
      return std::unexpected(halt_error(t));
    case Halt::Write:
    case Halt::Open:
      return std::unexpected(download_error(t.failure));
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(download_error(why));
  }
  return Step::Done;
}

}  // namespace

AppError download_error(std::string reason) { return err_reason("err.ai.download", std::move(reason)); }

std::string hex_string(const unsigned char* bytes, std::size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(DIGITS[bytes[i] >> 4]);
    out.push_back(DIGITS[bytes[i] & 15]);
  }
  return out;
}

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
  init_curl_once();
  const std::uint64_t list_total = total_size(files);
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(download_error("the HTTP client could not be made"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  // A redirect may not lead the download to a local file or another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 0L);

  FileDigests digest;
  std::vector<unsigned char> buf(PIECE);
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
      auto step = fetch(c, t, base);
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
      auto step = fetch_head(c, t, base);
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
