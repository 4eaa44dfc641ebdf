// The scan record's writer and strict reader, and the scan folder's paths.
#include "zq/ocr/record.h"

#include <charconv>
#include <cmath>
#include <span>
#include <system_error>

#include "zq/base/files.h"
#include "zq/base/json.h"

namespace zq::ocr {
namespace fs = std::filesystem;

namespace {

// ---- writing ---------------------------------------------------------------------------------

class Writer {
 public:
  // Callers append their values here directly; the class itself adds brackets, commas, keys and
  // indentation.
  std::string out;

  // Starts a new level with no entries yet, so the first one gets no comma before it.
  void open(char bracket) {
    out += bracket;
    ++depth_;
    first_ = true;
  }
  // An empty container closes on the same line, as "{}"; otherwise the bracket goes on its own
  // line at the outer level. Afterwards first_ is false, because the container now continued holds
  // at least the one just closed.
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out += '\n';
      indent();
    }
    out += bracket;
    first_ = false;
  }
  // Starts a member ("key": ) or an array element on its own line.
  void member(std::string_view key) {
    element();
    out += quote(key);
    out += ": ";
  }
  // The comma is written in front of the next entry rather than behind the last, so none is left
  // hanging before a closing bracket. With first_ true, only the line break and indentation are
  // written.
  void element() {
    if (!first_) out += ',';
    out += '\n';
    indent();
    first_ = false;
  }
  // After a value that was itself an object or array, the next member follows with a comma.
  void value_done() { first_ = false; }

 private:
  void indent() { out.append(std::size_t(depth_) * 2, ' '); }
  int depth_ = 0;
  // True until the innermost open container gets an entry. One flag serves all levels because
  // close() leaves it false for the level it returns to.
  bool first_ = true;
};

// The names must match DOUBT_FIELDS, by which doubt_from looks them up; the order written does not
// matter to the reader.
void write_doubt(Writer& w, const Doubt& d) {
  w.open('{');
  w.member("word");
  w.out += quote(d.word);
  w.member("certainty");
  w.out += std::to_string(unsigned(d.certainty));
  w.member("left");
  w.out += record_float(d.left);
  w.member("top");
  w.out += record_float(d.top);
  w.member("width");
  w.out += record_float(d.width);
  w.member("height");
  w.out += record_float(d.height);
  w.close('}');
}

// The names written here must match PAGE_FIELDS in the same way.
void write_page(Writer& w, const PageRecord& p) {
  w.open('{');
  w.member("image");
  w.out += quote(p.image);
  w.member("text");
  w.out += quote(p.text);
  w.member("approved");
  w.out += p.approved ? "true" : "false";
  w.member("doubts");
  if (p.doubts.empty()) {
    w.out += "[]";
  } else {
    w.open('[');
    for (const auto& d : p.doubts) {
      w.element();
      write_doubt(w, d);
    }
    w.close(']');
  }
  w.close('}');
}

// ---- reading ---------------------------------------------------------------------------------

using Fail = std::unexpected<std::string>;

// Takes no other type in place of a string: a number or null is an error that names the field.
std::expected<std::string, std::string> read_text(const Json& v, std::string_view field) {
  if (!v.is_string()) return Fail("\"" + std::string(field) + "\" must be a string");
  return v.get<std::string>();
}
std::expected<bool, std::string> read_bool(const Json& v, std::string_view field) {
  if (!v.is_boolean()) return Fail("\"" + std::string(field) + "\" must be true or false");
  return v.get<bool>();
}
// Accepts whole numbers from 0 to max. A negative number or one with a fraction part, even 3.0, is
// refused as not whole; with max 255, 255 passes and 256 is too large.
std::expected<std::uint64_t, std::string> read_u64(const Json& v, std::string_view field, std::uint64_t max) {
  std::uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = std::uint64_t(v.get<std::int64_t>());
  } else {
    return Fail("\"" + std::string(field) + "\" must be a whole number");
  }
  if (n > max) return Fail("\"" + std::string(field) + "\" is too large");
  return n;
}
std::expected<float, std::string> read_f32(const Json& v, std::string_view field) {
  if (!v.is_number()) return Fail("\"" + std::string(field) + "\" must be a number");
  // The nearest float: a number beyond the float's range holds its largest value, so that the
  // record is written back in a form this reader takes again.
  return f32_within(v.get<double>());
}

// The values of a record's fields by position, from an object by name (unknown keys skipped).
// Any other JSON value in a record's place is of the wrong type.
std::expected<std::vector<const Json*>, std::string> fields(const Json& v, std::span<const std::string_view> names,
                                                           std::string_view what) {
  if (!v.is_object()) return Fail(std::string(what) + " must be an object");
  std::vector<const Json*> out(names.size(), nullptr);
  for (auto it = v.begin(); it != v.end(); ++it)
    for (std::size_t i = 0; i < names.size(); ++i)
      if (it.key() == names[i]) out[i] = &it.value();
  return out;
}

// The readers below pick values by their position in these three lists, so moving or inserting a
// name means changing the indexes there as well.
constexpr std::string_view DOUBT_FIELDS[] = {"word", "certainty", "left", "top", "width", "height"};
constexpr std::string_view PAGE_FIELDS[] = {"image", "text", "approved", "doubts"};
constexpr std::string_view RECORD_FIELDS[] = {"title", "language", "handwriting", "with_print",
                                              "total", "pages", "note"};

std::string missing(std::string_view field) { return "missing field \"" + std::string(field) + "\""; }

// All six fields are required, and the first missing one in list order is named.
std::expected<Doubt, std::string> doubt_from(const Json& v) {
  auto f = fields(v, DOUBT_FIELDS, "a doubt");
  if (!f) return Fail(f.error());
  for (std::size_t i = 0; i < 6; ++i)
    if (!(*f)[i]) return Fail(missing(DOUBT_FIELDS[i]));
  Doubt d;
  auto word = read_text(*(*f)[0], "word");
  auto certainty = read_u64(*(*f)[1], "certainty", 255);
  if (!word) return Fail(word.error());
  if (!certainty) return Fail(certainty.error());
  d.word = std::move(*word);
  d.certainty = std::uint8_t(*certainty);
  // In the order of DOUBT_FIELDS from position 2 on: for i = 3 the value at position 5, "height",
  // goes into d.height.
  float* boxes[] = {&d.left, &d.top, &d.width, &d.height};
  for (std::size_t i = 0; i < 4; ++i) {
    auto x = read_f32(*(*f)[2 + i], DOUBT_FIELDS[2 + i]);
    if (!x) return Fail(x.error());
    *boxes[i] = *x;
  }
  return d;
}

std::expected<PageRecord, std::string> page_from(const Json& v) {
  auto f = fields(v, PAGE_FIELDS, "a page");
  if (!f) return Fail(f.error());
  // Only the first three fields are required. A page without "doubts" has an empty list, but a
  // null in its place is refused below.
  for (std::size_t i = 0; i < 3; ++i)
    if (!(*f)[i]) return Fail(missing(PAGE_FIELDS[i]));
  PageRecord p;
  auto image = read_text(*(*f)[0], "image");
  auto text = read_text(*(*f)[1], "text");
  auto approved = read_bool(*(*f)[2], "approved");
  if (!image) return Fail(image.error());
  // The picture is read, sent to the AI and shown: only a name in the scan folder itself.
  if (!is_plain_name(*image)) return Fail("\"image\" is not a file name of the scan folder");
  if (!text) return Fail(text.error());
  if (!approved) return Fail(approved.error());
  p.image = std::move(*image);
  p.text = std::move(*text);
  p.approved = *approved;
  if (const Json* d = (*f)[3]) {
    if (!d->is_array()) return Fail("\"doubts\" must be a list");
    for (const auto& e : *d) {
      auto one = doubt_from(e);
      if (!one) return Fail(one.error());
      p.doubts.push_back(std::move(*one));
    }
  }
  return p;
}

// One bad page or doubt fails the whole record; no partly filled record is returned.
std::expected<Record, std::string> record_from(const Json& v) {
  auto f = fields(v, RECORD_FIELDS, "the scan record");
  if (!f) return Fail(f.error());
  // Title, language, total and pages are required. If "handwriting" or "with_print" is absent, the
  // value the Record starts with stays.
  for (std::size_t i : {0u, 1u, 4u, 5u})
    if (!(*f)[i]) return Fail(missing(RECORD_FIELDS[i]));
  Record r;
  auto title = read_text(*(*f)[0], "title");
  auto language = read_text(*(*f)[1], "language");
  // UINT64_MAX sets no limit beyond the type's own, and the total is not compared with the number
  // of pages.
  auto total = read_u64(*(*f)[4], "total", UINT64_MAX);
  if (!title) return Fail(title.error());
  if (!language) return Fail(language.error());
  if (!total) return Fail(total.error());
  r.title = std::move(*title);
  r.language = std::move(*language);
  r.total = *total;
  if (const Json* h = (*f)[2]) {
    auto b = read_bool(*h, "handwriting");
    if (!b) return Fail(b.error());
    r.handwriting = *b;
  }
  if (const Json* w = (*f)[3]) {
    auto b = read_bool(*w, "with_print");
    if (!b) return Fail(b.error());
    r.with_print = *b;
  }
  const Json& pages = *(*f)[5];
  if (!pages.is_array()) return Fail("\"pages\" must be a list");
  for (const auto& e : pages) {
    auto p = page_from(e);
    if (!p) return Fail(p.error());
    r.pages.push_back(std::move(*p));
  }
  // A null note reads the same as an absent one, which matches the writer: it puts null when there
  // is none.
  if (const Json* n = (*f)[6]; n && !n->is_null()) {
    auto t = read_text(*n, "note");
    if (!t) return Fail(t.error());
    r.note = std::move(*t);
  }
  return r;
}

bool is_ascii_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// Gives the shortest decimal text that reads back as the same float, independent of the locale:
// 0.25 gives "0.25", 1 gives "1.0" and 0.0000005 gives "5e-7".
std::string record_float(float v) {
  if (!std::isfinite(v)) return "null";  // never produced: the reader and the OCR give finite boxes
  char buf[64];
  // Values below a millionth take the exponent form, which avoids long runs of zeros. Zero is
  // excluded so that it comes out as "0.0".
  if (v != 0 && std::fabs(v) < 0.000001f) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "5e-07" -> "5e-7": the exponent without leading zeros.
    auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool negative = !exp.empty() && exp[0] == '-';
    // The sign is set aside first so that the zeros stand in front: "-07" becomes "07", then "7",
    // and the minus returns below. The loop leaves at least one digit.
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // A whole number gets ".0", so it stays recognisable as a fraction type in the JSON.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Writes every member, even those record_from treats as optional, with null for a missing note.
// The text ends at the closing brace, without a newline.
std::string scan_record_text(const Record& r) {
  Writer w;
  w.open('{');
  w.member("title");
  w.out += quote(r.title);
  w.member("language");
  w.out += quote(r.language);
  w.member("handwriting");
  w.out += r.handwriting ? "true" : "false";
  w.member("with_print");
  w.out += r.with_print ? "true" : "false";
  w.member("total");
  w.out += std::to_string(r.total);
  w.member("pages");
  if (r.pages.empty()) {
    w.out += "[]";
  } else {
    w.open('[');
    for (const auto& p : r.pages) {
      w.element();
      write_page(w, p);
    }
    w.close(']');
  }
  w.member("note");
  w.out += r.note ? quote(*r.note) : "null";
  w.close('}');
  return std::move(w.out);
}

// Checks the encoding before parsing, so other bytes get a reason of their own instead of a parser
// message.
std::expected<Record, std::string> record_from_json(std::string_view text) {
  if (!valid_utf8(text)) return Fail("the file is not UTF-8 text");
  auto parsed = parse_strict(text);
  if (!parsed) return Fail(parsed.error());
  return record_from(*parsed);
}

// The id becomes a folder name in scan_folder. Dots and slashes are not among the allowed
// characters, so "..", "a/b" and the empty id are refused.
bool valid_scan_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_ascii_id_char(c)) return false;
  return true;
}

// Pads to at least three digits: 7 with "png" gives "page-007.png", while 1234 stays
// "page-1234.png".
std::string page_image_name(std::uint64_t number, std::string_view extension) {
  std::string n = std::to_string(number);
  if (n.size() < 3) n.insert(0, 3 - n.size(), '0');
  return "page-" + n + "." + std::string(extension);
}

AppError scan_io_error(std::string reason) { return err_reason("err.scan.read", std::move(reason)); }

// The id is checked before it becomes part of a path. An invalid id, an absent folder and one
// outside the vault all give the same error.
Result<fs::path> scan_folder(const fs::path& vault_root, std::string_view id) {
  if (!valid_scan_id(id)) return std::unexpected(AppError("err.scan.missing"));
  fs::path folder = vault_root / fs::path(std::string(SCANS_FOLDER)) / std::string(id);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(AppError("err.scan.missing"));
  // A scan folder that is a link leading out of the vault is no scan of it.
  fs::path croot = fs::canonical(vault_root, ec);
  // Both sides have to be resolved for the comparison, but the folder is returned as it was built,
  // not in its resolved form.
  if (ec || !canonical_within(croot, folder)) return std::unexpected(AppError("err.scan.missing"));
  return folder;
}

// Whatever goes wrong, the caller gets the one error "err.scan.missing"; the reader's detailed
// reason is dropped here.
Result<Record> read_scan_record(const fs::path& folder) {
  // The record file passes the check its page names pass: a link leading out of the folder, or
  // a pipe or folder under its name, is no record.
  auto file = entry_within(folder, SCAN_RECORD_FILE);
  if (!file) return std::unexpected(AppError("err.scan.missing"));
  auto text = read_file(*file);
  if (!text) return std::unexpected(AppError("err.scan.missing"));
  auto r = record_from_json(*text);
  if (!r) return std::unexpected(AppError("err.scan.missing"));
  // One page whose picture does not pass the check makes the whole record count as missing.
  for (const auto& p : r->pages)
    if (!entry_within(folder, p.image)) return std::unexpected(AppError("err.scan.missing"));
  return std::move(*r);
}

// The full text is composed before the file is touched. It replaces the record as a whole and
// merges nothing from disk, so `r` must carry all pages.
Status write_scan_record(const fs::path& folder, const Record& r) {
  auto w = write_file_atomic(folder / std::string(SCAN_RECORD_FILE), scan_record_text(r));
  if (!w) return std::unexpected(scan_io_error(w.error()));
  return {};
}

}  // namespace zq::ocr
