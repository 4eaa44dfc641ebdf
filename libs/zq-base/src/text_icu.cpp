// NFC and lower case through ICU (see zq/base/text.h).
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "zq/base/text.h"

namespace zq {
namespace {

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// The result views either text or store, so both must outlive it. Store is written only when the
// text really changes.
std::string_view nfc(std::string_view text, std::string& store) {
  // ASCII is always NFC, which skips ICU for most English text; ill-formed text is left as it is.
  if (all_ascii(text) || !valid_utf8(text)) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  const icu::StringPiece piece(text.data(), int32_t(text.size()));
  if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return text;
  // The check may have left an error code, and ICU calls do nothing when handed a failed status.
  status = U_ZERO_ERROR;
  store.clear();
  store.reserve(text.size());
  icu::StringByteSink<std::string> sink(&store);
  n->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return text;
  return store;
}

std::string nfc(std::string_view text) {
  std::string store;
  const std::string_view out = nfc(text, store);
  // Equal pointers mean the result was built in store, which can be returned without another copy.
  if (out.data() == store.data()) return store;
  return std::string(out);
}

std::string lower_case(std::string_view text) {
  if (all_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  // The root locale keeps the result independent of the user's language: under Turkish rules "I"
  // would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace zq
