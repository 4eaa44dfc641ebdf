// The PDF page drawer on Poppler, built as a module of its own (libzq-pdf-pages.so beside the
// programs) and opened with dlopen on the first PDF: Poppler's C++ interface cannot be resolved
// function by function, and linking it would load its libraries at every start. The interface is
// plain C so the two sides share nothing but this header.
#pragma once
#include <stddef.h>

extern "C" {

struct ZqPdfDocument;

// The document from its bytes; none when it cannot be read or is locked.
ZqPdfDocument* zq_pdf_open(const unsigned char* bytes, int size);
// Its page count; negative when it has none to tell.
int zq_pdf_page_count(ZqPdfDocument* doc);
// Draws one page on white as 8-bit grey at the dots per inch that dpi() gives for its shown size
// in points (already turned), and hands the rows, `stride` bytes apart, to store() before they
// are freed. 0 when drawn; 1 when the page cannot be drawn.
int zq_pdf_draw_page(ZqPdfDocument* doc, int index, double (*dpi)(double width_points, double height_points),
                     void (*store)(void* context, unsigned width, unsigned height, const char* rows, size_t stride),
                     void* context);
void zq_pdf_close(ZqPdfDocument* doc);

}  // extern "C"

#define ZQ_PDF_MODULE "libzq-pdf-pages.so"
