// Fetching a page for a clip over the program's HTTP client. The request follows the clipper's
// fixed settings; the schemes are limited to http and https for the first request and every
// redirect, a page asked for over https is never followed to plain http, and a page on an outside
// address cannot redirect the clipper into the user's own machine or network. The character set
// is taken from the response or the page's own declaration, and undecodable bytes are replaced,
// never fatal.
#include <unicode/unistr.h>

#include <cstdlib>

#include "zq/capture/clip.h"
#include "zq/platform/http_client.h"
#include "zq/vault/capture_text.h"

namespace zq::capture {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The content type as the clipper tests it: the header's value, or "text/html" when the header
// is missing or holds a byte that is not printable ASCII (a tab aside).
std::string effective_content_type(const std::optional<std::string>& raw) {
  if (!raw) return "text/html";
  for (unsigned char c : *raw)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "text/html";
  return lower(*raw);
}

std::string too_large() { return "the page is larger than " + std::to_string(CLIP_BODY_LIMIT) + " bytes"; }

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
  platform::HttpRequest request;
  request.url = *url;
  request.headers = {{"Accept", "text/html,application/xhtml+xml"}};
  platform::HttpFailure why = platform::HttpFailure::None;
  platform::HttpOptions options;
  options.user_agent = std::string(CLIP_USER_AGENT);
  options.total_timeout = std::chrono::seconds(CLIP_TIMEOUT_SECONDS);
  options.max_redirects = CLIP_MAX_REDIRECTS;
  options.https_only_redirects = url->starts_with("https://");
  options.max_body_bytes = CLIP_BODY_LIMIT;
  options.decompress = true;
  options.refuse_local_after_outside = true;
  if (const char* peer = std::getenv(CLIP_TEST_OUTSIDE_VARIABLE); peer && *peer) options.outside_peers = {peer};
  options.failure = &why;

  auto reply = platform::http_send(request, options);
  if (!reply) return std::unexpected(why == platform::HttpFailure::BodyCap ? too_large() : reply.error());
  if (reply->status() >= 400) return std::unexpected("the server answered " + std::to_string(reply->status()));
  // The content type is tested before any of the body is read.
  std::optional<std::string> raw_type = reply->header("content-type");
  std::string content_type = effective_content_type(raw_type);
  if (content_type.find("html") == std::string::npos && !content_type.starts_with("text/"))
    return std::unexpected("not a web page (" + content_type + ")");
  if (auto length = reply->content_length(); length && *length > CLIP_BODY_LIMIT) return std::unexpected(too_large());

  std::string body;
  char piece[65536];
  for (;;) {
    auto n = reply->read_some(piece, sizeof piece);
    if (!n) return std::unexpected(why == platform::HttpFailure::BodyCap ? too_large() : n.error());
    if (*n == 0) break;
    body.append(piece, *n);
  }
  std::string text = decode_to_utf8(body, declared_charset(raw_type.value_or(""), body));
  if (content_type.starts_with("text/plain")) return plain_text_as_html(text);
  return text;
}

}  // namespace zq::capture
