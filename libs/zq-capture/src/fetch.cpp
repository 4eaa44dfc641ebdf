// Fetching a page for a clip with libcurl. The request follows the clipper's fixed settings;
// the schemes are limited to http and https for the first request and every redirect, and a
// page asked for over https is never followed to plain http. The character set is taken from
// the response or the page's own declaration, and undecodable bytes are replaced, never fatal.
#include <curl/curl.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>

#include "zq/capture/clip.h"
#include "zq/vault/capture_text.h"

namespace zq::capture {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Transfer {
  std::string content_type_raw;
  bool have_content_type = false;
  bool checked = false;
  std::string content_type;  // lower case, as tested
  std::string refusal;       // why the write callback stopped the transfer
  std::string body;
};

// The content type as the clipper tests it: the header's value, or "text/html" when the header
// is missing or holds a byte that is not printable ASCII (a tab aside).
std::string effective_content_type(const Transfer& t) {
  if (!t.have_content_type) return "text/html";
  for (unsigned char c : t.content_type_raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "text/html";
  return lower(t.content_type_raw);
}

bool accept_type(Transfer& t) {
  if (t.checked) return t.refusal.empty();
  t.checked = true;
  t.content_type = effective_content_type(t);
  if (t.content_type.find("html") != std::string::npos || t.content_type.starts_with("text/")) return true;
  t.refusal = "not a web page (" + t.content_type + ")";
  return false;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each response of a redirect chain starts with its status line; only the last one counts.
  if (line.starts_with("HTTP/")) {
    t->have_content_type = false;
    t->content_type_raw.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-type") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    t->content_type_raw = std::string(v);
    t->have_content_type = true;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!accept_type(*t)) return 0;
  if (t->body.size() + size * n > CLIP_BODY_LIMIT) {
    t->refusal = "the page is larger than " + std::to_string(CLIP_BODY_LIMIT) + " bytes";
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

std::string charset_param(std::string_view content_type) {
  std::string ct = lower(content_type);
  auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string v = ct.substr(at + 8);
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    char q = v.front();
    v.erase(0, 1);
    auto end = v.find(q);
    if (end != std::string::npos) v.resize(end);
  } else {
    auto end = v.find_first_of("; \t");
    if (end != std::string::npos) v.resize(end);
  }
  return v;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == '.';
}

// The first charset named inside a <meta> tag within the page's first 4096 bytes, which covers
// both <meta charset="…"> and <meta http-equiv="Content-Type" content="…; charset=…">.
std::string meta_charset(std::string_view body) {
  std::string head = lower(body.substr(0, 4096));
  size_t at = 0;
  while ((at = head.find("<meta", at)) != std::string::npos) {
    size_t end = head.find('>', at);
    if (end == std::string::npos) end = head.size();
    std::string_view tag = std::string_view(head).substr(at, end - at);
    auto cs = tag.find("charset");
    if (cs != std::string_view::npos) {
      size_t i = cs + 7;
      while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
      if (i < tag.size() && tag[i] == '=') {
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '"' || tag[i] == '\'')) ++i;
        size_t start = i;
        while (i < tag.size() && is_label_char(tag[i])) ++i;
        if (i > start) {
          std::string label(tag.substr(start, i - start));
          // A page cannot declare UTF-16 about itself in an ASCII-compatible tag.
          if (label.starts_with("utf-16")) return "utf-8";
          return label;
        }
      }
    }
    at = end;
  }
  return {};
}

// A plain-text page as HTML: its blank lines separate paragraphs and its line ends stay line
// breaks, so the clip keeps the text's shape instead of running it into one paragraph.
std::string plain_text_as_html(std::string_view text) {
  std::string out = "<html><body><p>";
  size_t newlines = 0;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      ++newlines;
      continue;
    }
    if (newlines == 1) out += "<br>";
    if (newlines >= 2) out += "</p><p>";
    newlines = 0;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out + "</p></body></html>";
}

}  // namespace

std::string declared_charset(std::string_view content_type, std::string_view body) {
  if (auto p = charset_param(content_type); !p.empty()) return p;
  if (body.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (body.starts_with("\xFE\xFF")) return "utf-16be";
  if (body.starts_with("\xFF\xFE")) return "utf-16le";
  return meta_charset(body);
}

std::string decode_to_utf8(std::string_view body, std::string_view charset) {
  std::string label = lower(charset);
  // Web pages labelled Latin-1 or ASCII are in practice windows-1252.
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" ||
      label == "iso8859-1" || label == "l1")
    label = "windows-1252";
  icu::UnicodeString text;
  if (!label.empty() && label != "utf-8" && label != "utf8") {
    text = icu::UnicodeString(body.data(), static_cast<int32_t>(body.size()), label.c_str());
    if (text.isBogus()) text.remove();
    else {
      std::string out;
      text.toUTF8String(out);
      if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
      return out;
    }
  }
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  text = icu::UnicodeString::fromUTF8(icu::StringPiece(body.data(), static_cast<int32_t>(body.size())));
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::expected<std::string, std::string> fetch_page(std::string_view address) {
  auto url = web_address(address);
  if (!url) return std::unexpected("not a web address: " + std::string(address));
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("the HTTP client could not be started"));
  std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, "Accept: text/html,application/xhtml+xml"));
  Transfer t;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  const std::string ua(CLIP_USER_AGENT);
  curl_easy_setopt(c, CURLOPT_URL, url->c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, CLIP_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, CLIP_MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url->starts_with("https://") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(CLIP_BODY_LIMIT));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (!t.refusal.empty()) return std::unexpected(t.refusal);
    if (rc == CURLE_FILESIZE_EXCEEDED)
      return std::unexpected("the page is larger than " + std::to_string(CLIP_BODY_LIMIT) + " bytes");
    return std::unexpected(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  if (!accept_type(t)) return std::unexpected(t.refusal);  // an empty body never reached on_body
  std::string text = decode_to_utf8(t.body, declared_charset(t.content_type_raw, t.body));
  if (t.content_type.starts_with("text/plain")) return plain_text_as_html(text);
  return text;
}

}  // namespace zq::capture
