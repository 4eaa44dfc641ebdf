// Pictures through Leptonica (header first, so a huge declared size is refused unread) and PDF
// pages through Poppler, drawn straight into 8-bit grey on white. Both engines are opened on the
// first scan: Leptonica's functions through a table, Poppler through the page drawer module
// (pdf/pdf_pages.h).
#include "zq/ocr/read.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

#include "pdf_pages.h"
#include "zq/base/json.h"
#include "zq/base/shared_library.h"
#include "zq/ocr/engine.h"
#include "zq/platform/media_engines.h"

namespace zq::ocr {
namespace fs = std::filesystem;

namespace {

// Leptonica's table; decode_picture and read_scan_file make sure it is loaded.
const platform::LeptonicaTable& lp() { return platform::leptonica_table(); }

// pixDestroy takes the address of a pointer and sets it to null; here that is the local copy,
// which the unique_ptr no longer needs.
struct PixDeleter {
  void operator()(PIX* p) const { lp().pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// Leptonica's own messages would go to standard error; failures are reported as values.
void quiet_libraries() {
  // The table must be loaded before this runs, so both callers check platform::leptonica() first.
  static std::once_flag once;
  std::call_once(once, [] { lp().setMsgSeverity(L_SEVERITY_NONE); });
}

// The pointer types come from the declarations in pdf_pages.h, so a changed signature there
// changes the table along with it.
struct PdfModule {
  decltype(&zq_pdf_open) open;
  decltype(&zq_pdf_page_count) page_count;
  decltype(&zq_pdf_draw_page) draw_page;
  decltype(&zq_pdf_close) close;
};

// The page drawer module beside the running program, else the one the build made.
std::string pdf_module_path() {
  // If the link cannot be read, ec is set and `beside` is just the bare module name, so ec is
  // tested before the file is looked for.
  std::error_code ec;
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / ZQ_PDF_MODULE;
  if (!ec && fs::exists(beside, ec)) return beside.string();
  return ZARNI_PDF_MODULE_PATH;
}

// The names bound here are looked up as plain text, which works because pdf_pages.h declares the
// functions extern "C" and their names are not mangled. Renaming one there means renaming its
// string here.
const EngineTable<PdfModule>& pdf_module() {
  return engine_table<PdfModule>(std::array<std::string, 1>{pdf_module_path()},
                                 [](const std::vector<SharedLibrary>& libs, PdfModule& m, std::string& error) {
                                   libs[0].bind(m.open, "zq_pdf_open", error);
                                   libs[0].bind(m.page_count, "zq_pdf_page_count", error);
                                   libs[0].bind(m.draw_page, "zq_pdf_draw_page", error);
                                   libs[0].bind(m.close, "zq_pdf_close", error);
                                 });
}

// A path that ends in a slash has no file name and gives empty text.
std::string file_name_of(const fs::path& path) {
  if (!path.has_filename()) return {};
  return path_text(path.filename());
}

AppError unreadable(const fs::path& path) { return AppError("err.scan.unreadable").set_param("name", file_name_of(path)); }

// The 8-bit grey rows of a Pix of depth 8 (Leptonica keeps bytes big-endian inside 32-bit words).
std::vector<std::uint8_t> grey_rows(PIX* pix, std::uint32_t w, std::uint32_t h) {
  // Copies the pixels into rows without padding. Leptonica fills each row up to whole 32-bit
  // words, so a row of 5 pixels takes 2 words, 8 bytes, of which 5 are copied. On a little-endian
  // machine pixel 0 lies in the word's last byte, so GET_DATA_BYTE is needed where a plain copy of
  // the row would mix up the pixels.
  std::vector<std::uint8_t> out(std::size_t(w) * h);
  const l_uint32* data = lp().pixGetData(pix);
  const l_int32 wpl = lp().pixGetWpl(pix);
  for (std::uint32_t y = 0; y < h; ++y) {
    const l_uint32* line = data + std::size_t(y) * wpl;
    std::uint8_t* row = out.data() + std::size_t(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) row[x] = std::uint8_t(GET_DATA_BYTE(line, x));
  }
  return out;
}

// A grey PNG of the rows, default compression; none when encoding fails.
std::optional<std::vector<std::uint8_t>> grey_png(const std::vector<std::uint8_t>& grey, std::uint32_t w,
                                                  std::uint32_t h) {
  // The reverse of grey_rows: packed rows go into a padded Pix, again through the byte macro.
  // `grey` must hold at least w times h bytes.
  PixPtr pix(lp().pixCreate(l_int32(w), l_int32(h), 8));
  if (!pix) return std::nullopt;
  l_uint32* data = lp().pixGetData(pix.get());
  const l_int32 wpl = lp().pixGetWpl(pix.get());
  for (std::uint32_t y = 0; y < h; ++y) {
    l_uint32* line = data + std::size_t(y) * wpl;
    const std::uint8_t* row = grey.data() + std::size_t(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) SET_DATA_BYTE(line, x, row[x]);
  }
  l_uint8* bytes = nullptr;
  size_t size = 0;
  if (lp().pixWriteMem(&bytes, &size, pix.get(), IFF_PNG) != 0 || !bytes) return std::nullopt;
  std::vector<std::uint8_t> out(bytes, bytes + size);
  // The encoder's buffer belongs to Leptonica's allocator, so it is copied out and then returned
  // through lept_free.
  lp().lept_free(bytes);
  return out;
}

// A picture file is a scan of one page, number 0 of 1. Its bytes become the page's picture as they
// are, without encoding again, and are moved only after decode_picture has read them. The
// callback's wish to go on or stop is not looked at, since no page follows.
Status read_picture(const fs::path& path, std::vector<std::uint8_t> bytes, std::string_view kind,
                    const PageCallback& on_page) {
  auto page = decode_picture(bytes);
  if (!page) return std::unexpected(unreadable(path));
  page->picture = std::move(bytes);
  page->extension = kind == "png" ? "png" : "jpg";
  auto r = on_page(0, 1, std::move(*page));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Draws, encodes and hands over one page at a time, so the pixels of a long document are never all
// held together. If a later page fails, the callback has already received the earlier ones.
// `bytes` must stay unchanged until `doc` is closed, as the open document reads from it.
Status read_pdf(const fs::path& path, const std::vector<std::uint8_t>& bytes, const PageCallback& on_page) {
  const auto& engine = pdf_module();
  if (!engine.state) return std::unexpected(scan_read_error(engine.state.error()));
  const PdfModule* module = &engine.fns;
  // The module takes the size as an int.
  if (bytes.size() > std::size_t(INT_MAX)) return std::unexpected(unreadable(path));
  struct DocClose {
    decltype(&zq_pdf_close) close;
    void operator()(ZqPdfDocument* d) const { close(d); }
  };
  std::unique_ptr<ZqPdfDocument, DocClose> doc(module->open(bytes.data(), int(bytes.size())), DocClose{module->close});
  if (!doc) return std::unexpected(unreadable(path));
  const int count = module->page_count(doc.get());
  if (count < 0) return std::unexpected(unreadable(path));
  // A PDF point is 1/72 inch, so a scale of 2 means 144 dots per inch. Neither this lambda nor
  // `store` captures anything, which lets them pass as plain C function pointers; the page travels
  // through `context` instead.
  const auto dpi = [](double w, double h) { return double(pdf_page_scale(w, h)) * 72.0; };
  const auto store = [](void* context, unsigned width, unsigned height, const char* rows, std::size_t stride) {
    auto& page = *static_cast<ScanPage*>(context);
    page.width = width;
    page.height = height;
    // The drawn rows may be padded: with a width of 3 and a stride of 4, three bytes are taken and
    // the fourth is skipped.
    page.grey.resize(std::size_t(width) * height);
    for (std::uint32_t y = 0; y < height; ++y)
      std::copy_n(rows + y * stride, width, page.grey.data() + std::size_t(y) * width);
  };
  for (int i = 0; i < count; ++i) {
    ScanPage page;
    if (module->draw_page(doc.get(), i, dpi, store, &page) != 0) return std::unexpected(unreadable(path));
    auto png = grey_png(page.grey, page.width, page.height);
    if (!png) return std::unexpected(unreadable(path));
    page.picture = std::move(*png);
    page.extension = "png";
    auto go_on = on_page(std::uint32_t(i), std::uint32_t(count), std::move(page));
    if (!go_on) return std::unexpected(go_on.error());
    // A callback that answers false ends the reading early, and that still counts as success.
    if (!*go_on) break;
  }
  return {};
}

}  // namespace

// Goes by the name alone: "Scan.JPG" gives "jpg", while "scan." and a file called just ".pdf" give
// none, the latter because a leading dot starts a name and not an extension.
std::optional<std::string> scan_file_kind(const fs::path& path) {
  if (!path.has_extension()) return std::nullopt;
  std::string ext = path.extension().string();
  if (!valid_utf8(ext) || ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (ext == "pdf" || ext == "png" || ext == "jpg" || ext == "jpeg") return ext;
  return std::nullopt;
}

// The longer side decides: a page 800 points long gets PDF_MAX_SIDE / 800, and PDF_MAX_SCALE caps
// what a small page can get. The 1.0 in the list keeps a page without size from dividing by zero.
float pdf_page_scale(double width_points, double height_points) {
  const double largest = std::max({width_points, height_points, 1.0});
  return std::min(float(double(PDF_MAX_SIDE) / largest), PDF_MAX_SCALE);
}

// Loads the engine itself, so it can be called without read_scan_file.
std::expected<ScanPage, std::string> decode_picture(const std::vector<std::uint8_t>& bytes) {
  if (auto engine = platform::leptonica(); !engine) return std::unexpected(engine.error());
  quiet_libraries();
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (bytes.empty() || lp().pixReadHeaderMem(bytes.data(), bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0)
    return std::unexpected("the picture's header cannot be read");
  // The product is taken in 64 bits; in 32 bits 65536 by 65536 would wrap to 0 and pass the limit.
  if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > MAX_PICTURE_PIXELS)
    return std::unexpected("the picture is too large");
  PixPtr pix(lp().pixReadMem(bytes.data(), bytes.size()));
  if (!pix) return std::unexpected("the picture cannot be decoded");
  // Four samples per pixel means colour with an alpha channel.
  if (lp().pixGetSpp(pix.get()) == 4) {
    // Transparent parts stand on white paper, not on black.
    PixPtr flat(lp().pixAlphaBlendUniform(pix.get(), 0xffffff00));
    if (!flat) return std::unexpected("the picture cannot be decoded");
    pix = std::move(flat);
  }
  PixPtr grey(lp().pixConvertTo8(pix.get(), 0));
  if (!grey || lp().pixGetDepth(grey.get()) != 8) return std::unexpected("the picture cannot be made grey");
  // With a colour map the bytes are indexes into the map and not grey values, so the map has to be
  // resolved before the rows are copied.
  if (lp().pixGetColormap(grey.get())) {
    PixPtr plain(lp().pixRemoveColormap(grey.get(), REMOVE_CMAP_TO_GRAYSCALE));
    if (!plain) return std::unexpected("the picture cannot be made grey");
    grey = std::move(plain);
  }
  ScanPage page;
  // The size comes from the converted picture and not from the header, so grey_rows stays within
  // the Pix it is given.
  page.width = std::uint32_t(lp().pixGetWidth(grey.get()));
  page.height = std::uint32_t(lp().pixGetHeight(grey.get()));
  page.grey = grey_rows(grey.get(), page.width, page.height);
  return page;
}

// Checks the name's kind before opening an engine or the file, so an unsupported file costs no
// loading.
Status read_scan_file(const fs::path& path, const PageCallback& on_page) {
  auto kind = scan_file_kind(path);
  if (!kind) return std::unexpected(AppError("err.scan.unsupported").set_param("name", file_name_of(path)));
  // PDFs need Leptonica too, because grey_png encodes their drawn pages with it.
  if (auto engine = platform::leptonica(); !engine) return std::unexpected(scan_read_error(engine.error()));
  quiet_libraries();
  auto text = read_file(path);
  if (!text) return std::unexpected(unreadable(path));
  std::vector<std::uint8_t> bytes(text->begin(), text->end());
  // The text is released at once so that the file is not held twice while its pages are decoded.
  text->clear();
  text->shrink_to_fit();
  if (*kind == "pdf") return read_pdf(path, bytes, on_page);
  return read_picture(path, std::move(bytes), *kind, on_page);
}

}  // namespace zq::ocr
