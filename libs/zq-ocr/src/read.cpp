// Pictures through Leptonica (header first, so a huge declared size is refused unread) and PDF
// pages through Poppler, drawn straight into 8-bit grey on white.
#include "zq/ocr/read.h"

#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

#include "zq/base/json.h"

namespace zq::ocr {
namespace fs = std::filesystem;

namespace {

struct PixDeleter {
  void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// The libraries' own messages would go to standard error; failures are reported as values.
void quiet_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  });
}

std::string file_name_of(const fs::path& path) {
  if (!path.has_filename()) return {};
  return path_text(path.filename());
}

AppError unreadable(const fs::path& path) { return AppError("err.scan.unreadable").set_param("name", file_name_of(path)); }

// The 8-bit grey rows of a Pix of depth 8 (Leptonica keeps bytes big-endian inside 32-bit words).
std::vector<std::uint8_t> grey_rows(PIX* pix, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t(w) * h);
  const l_uint32* data = pixGetData(pix);
  const l_int32 wpl = pixGetWpl(pix);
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
  PixPtr pix(pixCreate(l_int32(w), l_int32(h), 8));
  if (!pix) return std::nullopt;
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  for (std::uint32_t y = 0; y < h; ++y) {
    l_uint32* line = data + std::size_t(y) * wpl;
    const std::uint8_t* row = grey.data() + std::size_t(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) SET_DATA_BYTE(line, x, row[x]);
  }
  l_uint8* bytes = nullptr;
  size_t size = 0;
  if (pixWriteMem(&bytes, &size, pix.get(), IFF_PNG) != 0 || !bytes) return std::nullopt;
  std::vector<std::uint8_t> out(bytes, bytes + size);
  lept_free(bytes);
  return out;
}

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

Status read_pdf(const fs::path& path, const std::vector<std::uint8_t>& bytes, const PageCallback& on_page) {
  if (bytes.size() > std::size_t(INT_MAX)) return std::unexpected(unreadable(path));
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())));
  if (!doc || doc->is_locked()) return std::unexpected(unreadable(path));
  const int count = doc->pages();
  if (count < 0) return std::unexpected(unreadable(path));
  poppler::page_renderer renderer;
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  for (int i = 0; i < count; ++i) {
    ScanPage page;
    {
      std::unique_ptr<poppler::page> p(doc->create_page(i));
      if (!p) return std::unexpected(unreadable(path));
      poppler::rectf box = p->page_rect(poppler::crop_box);
      double w = box.width(), h = box.height();
      auto o = p->orientation();
      if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(w, h);
      const double dpi = double(pdf_page_scale(w, h)) * 72.0;
      poppler::image img = renderer.render_page(p.get(), dpi, dpi);
      if (!img.is_valid() || img.format() != poppler::image::format_gray8 || img.width() <= 0 || img.height() <= 0)
        return std::unexpected(unreadable(path));
      page.width = std::uint32_t(img.width());
      page.height = std::uint32_t(img.height());
      page.grey.resize(std::size_t(page.width) * page.height);
      const char* src = img.const_data();
      const std::size_t stride = std::size_t(img.bytes_per_row());
      for (std::uint32_t y = 0; y < page.height; ++y)
        std::copy_n(src + y * stride, page.width, page.grey.data() + std::size_t(y) * page.width);
    }
    auto png = grey_png(page.grey, page.width, page.height);
    if (!png) return std::unexpected(unreadable(path));
    page.picture = std::move(*png);
    page.extension = "png";
    auto go_on = on_page(std::uint32_t(i), std::uint32_t(count), std::move(page));
    if (!go_on) return std::unexpected(go_on.error());
    if (!*go_on) break;
  }
  return {};
}

}  // namespace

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

float pdf_page_scale(double width_points, double height_points) {
  const double largest = std::max({width_points, height_points, 1.0});
  return std::min(float(double(PDF_MAX_SIDE) / largest), PDF_MAX_SCALE);
}

std::expected<ScanPage, std::string> decode_picture(const std::vector<std::uint8_t>& bytes) {
  quiet_libraries();
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (bytes.empty() || pixReadHeaderMem(bytes.data(), bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0)
    return std::unexpected("the picture's header cannot be read");
  if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > MAX_PICTURE_PIXELS)
    return std::unexpected("the picture is too large");
  PixPtr pix(pixReadMem(bytes.data(), bytes.size()));
  if (!pix) return std::unexpected("the picture cannot be decoded");
  if (pixGetSpp(pix.get()) == 4) {
    // Transparent parts stand on white paper, not on black.
    PixPtr flat(pixAlphaBlendUniform(pix.get(), 0xffffff00));
    if (!flat) return std::unexpected("the picture cannot be decoded");
    pix = std::move(flat);
  }
  PixPtr grey(pixConvertTo8(pix.get(), 0));
  if (!grey || pixGetDepth(grey.get()) != 8) return std::unexpected("the picture cannot be made grey");
  if (pixGetColormap(grey.get())) {
    PixPtr plain(pixRemoveColormap(grey.get(), REMOVE_CMAP_TO_GRAYSCALE));
    if (!plain) return std::unexpected("the picture cannot be made grey");
    grey = std::move(plain);
  }
  ScanPage page;
  page.width = std::uint32_t(pixGetWidth(grey.get()));
  page.height = std::uint32_t(pixGetHeight(grey.get()));
  page.grey = grey_rows(grey.get(), page.width, page.height);
  return page;
}

Status read_scan_file(const fs::path& path, const PageCallback& on_page) {
  auto kind = scan_file_kind(path);
  if (!kind) return std::unexpected(AppError("err.scan.unsupported").set_param("name", file_name_of(path)));
  quiet_libraries();
  auto text = read_file(path);
  if (!text) return std::unexpected(unreadable(path));
  std::vector<std::uint8_t> bytes(text->begin(), text->end());
  text->clear();
  text->shrink_to_fit();
  if (*kind == "pdf") return read_pdf(path, bytes, on_page);
  return read_picture(path, std::move(bytes), *kind, on_page);
}

}  // namespace zq::ocr
