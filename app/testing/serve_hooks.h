// Test hooks of `zarni-host serve` that adjust what the served program takes for installed, so that
// the end-to-end tests can use the root's own engine data in place of the pinned downloads. Read
// once at start; nothing here is reached by the windowed program.
#pragma once
#include "app.h"
#include "zq/models/catalogue.h"

namespace zarni {

// ZARNI_TEST_OCR_SIZES, when set and not empty: the Tesseract language files present in the OCR
// models folder (ZARNI_OCR) count as installed at the sizes they have on disk (the root's data are
// other builds than the pinned ones); their download address becomes a closed loopback port, so a
// download never leaves the machine. `storage` holds the adjusted catalogue for as long as `app`
// lives. Without the variable nothing changes.
void apply_serve_hooks(App& app, zq::models::Catalogue& storage);

}  // namespace zarni
