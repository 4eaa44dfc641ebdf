// The PDF page drawer on Poppler's C++ interface, see pdf_pages.h.
#include "pdf_pages.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <mutex>
#include <utility>

// Draws PDF pages as 8-bit grey rows behind an opaque handle, which pairs the parsed document with
// one renderer set up at opening and shared by its pages. A caller opens the bytes, asks for the
// count, draws pages by zero-based index and closes. While drawing, control goes back to the
// caller twice: first for the resolution, then with the finished rows.
struct ZqPdfDocument {
  std::unique_ptr<poppler::document> doc;
  poppler::page_renderer renderer;
};

ZqPdfDocument* zq_pdf_open(const unsigned char* bytes, int size) {
  // Poppler's own messages would go to standard error; failures are reported as values.
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
  // Poppler reads from the caller's bytes without copying them, so they have to stay in place
  // until the handle is closed.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(bytes), size));
  if (!doc || doc->is_locked()) return nullptr;
  auto* out = new ZqPdfDocument{std::move(doc), {}};
  out->renderer.set_paper_color(0xffffffff);
  out->renderer.set_image_format(poppler::image::format_gray8);
  out->renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  return out;
}

int zq_pdf_page_count(ZqPdfDocument* doc) { return doc->doc->pages(); }

int zq_pdf_draw_page(ZqPdfDocument* doc, int index, double (*dpi)(double, double),
                     void (*store)(void*, unsigned, unsigned, const char*, size_t), void* context) {
  std::unique_ptr<poppler::page> p(doc->doc->create_page(index));
  if (!p) return 1;
  poppler::rectf box = p->page_rect(poppler::crop_box);
  double w = box.width(), h = box.height();
  // The crop box is given as it lies before the page's rotation. A 595 by 842 point page marked
  // landscape is therefore offered to dpi() as 842 by 595.
  auto o = p->orientation();
  if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(w, h);
  const double d = dpi(w, h);
  poppler::image img = doc->renderer.render_page(p.get(), d, d);
  if (!img.is_valid() || img.format() != poppler::image::format_gray8 || img.width() <= 0 || img.height() <= 0)
    return 1;
  store(context, unsigned(img.width()), unsigned(img.height()), img.const_data(), std::size_t(img.bytes_per_row()));
  return 0;
}

void zq_pdf_close(ZqPdfDocument* doc) { delete doc; }
