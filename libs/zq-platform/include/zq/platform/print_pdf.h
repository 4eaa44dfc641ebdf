// Printing an HTML document to a PDF file: A4 portrait with 20 mm margins on every side, through
// WebKitGTK's print operation in a hidden web view of its own (scripts off), on the main loop.
//
// The caller's thread blocks until the file is written or the print failed; from the main thread
// itself the wait runs a nested loop. The PDF is printed into a temp file beside the destination
// and renamed over it only when the print finished, so a failure leaves an existing file as it
// was and no partial file behind.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace zq::platform {

// `base_uri` is what relative and file addresses in the document resolve against (such as
// "file:///home/u/Zarni/"). Failures: "the file could not be written" when the destination's
// folder is missing or the print gave no file, else WebKit's or GTK's text.
std::expected<void, std::string> print_html_to_pdf(const std::string& html, const std::string& base_uri,
                                                   const std::filesystem::path& out);

}  // namespace zq::platform
