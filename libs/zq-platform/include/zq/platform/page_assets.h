// The page's built files, embedded in the program at build time as a GResource. When the page
// has not been built, a small page of our own stands in and says so.
#pragma once
#include <glib.h>

#include <string_view>

namespace zq::platform {

// The bytes of a page file by its path ("/index.html", "/assets/app.js"), or nullptr.
// The caller owns the reference (g_bytes_unref).
GBytes* page_asset(std::string_view path);

// True when the embedded files are the stand-in page (the real page was not built).
bool page_is_stand_in();

}  // namespace zq::platform
