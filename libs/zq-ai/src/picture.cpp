// Pictures for the online services: a three-lobed Lanczos reduction of our own (separable, each
// output pixel a normalised weighted sum over the source pixels its widened kernel covers), then
// JPEG at quality 88 through Leptonica, then base64.
#include <cmath>
#include <memory>

#include "zq/ai/helpers.h"
#include "zq/base/text.h"
#include "zq/platform/media_engines.h"

namespace zq::ai {

namespace {

// Leptonica's table; open_picture and picture_for_service make sure it is loaded.
const platform::LeptonicaTable& lp() { return platform::leptonica_table(); }

// The three-lobed kernel sinc(x) times sinc(x/3). Zero gets its limit value 1 directly, since the
// quotient would be 0/0 there, and from 3 outwards the weight is 0. At x = 0.5 it gives 3 * 1 *
// 0.5 / 2.467, about 0.61; between 1 and 2 it is negative.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Resamples `count` lines of `in_len` samples (stride between samples `step`, between lines
// `line`) to `out_len` samples each.
std::vector<float> resample(const std::vector<float>& in, std::size_t in_w, std::size_t in_h, std::size_t out_w,
                            bool horizontal) {
  std::size_t in_len = horizontal ? in_w : in_h;
  std::size_t lines = horizontal ? in_h : in_w;
  std::size_t out_len = out_w;
  double scale = double(out_len) / double(in_len);
  // When reducing, the kernel is stretched by 1/scale so that each source pixel contributes;
  // without it a strong reduction would skip pixels and show false patterns. At scale 0.25 the
  // support is 12 source pixels on each side.
  double widen = scale < 1.0 ? 1.0 / scale : 1.0;
  double support = 3.0 * widen;
  std::size_t ow = horizontal ? out_len : in_w;
  std::vector<float> out(ow * (horizontal ? in_h : out_len) * 3);
  for (std::size_t o = 0; o < out_len; ++o) {
    // Pixel centres lie at half positions, hence the two 0.5 terms. Reducing 4 samples to 2,
    // output 0 is centred at source 0.5 and output 1 at 2.5.
    double center = (double(o) + 0.5) / scale - 0.5;
    long lo = long(std::floor(center - support)) + 1, hi = long(std::floor(center + support));
    std::vector<std::pair<std::size_t, double>> taps;
    double sum = 0;
    for (long i = lo; i <= hi; ++i) {
      double w = lanczos3((double(i) - center) / widen);
      if (w == 0) continue;
      // Taps beyond the border read the edge sample, so one index can occur several times in the
      // list, each time with its own weight.
      long c = std::clamp<long>(i, 0, long(in_len) - 1);
      taps.emplace_back(std::size_t(c), w);
      sum += w;
    }
    if (sum == 0) sum = 1;
    for (std::size_t l = 0; l < lines; ++l) {
      double acc[3] = {0, 0, 0};
      for (auto [i, w] : taps) {
        std::size_t idx = horizontal ? (l * in_w + i) : (i * in_w + l);
        for (int k = 0; k < 3; ++k) acc[k] += in[idx * 3 + k] * w;
      }
      std::size_t oidx = horizontal ? (l * ow + o) : (o * ow + l);
      // Dividing by the sum keeps a flat area at its own value. The negative lobes can push
      // results below 0 or above 255; they stay unclamped floats so that the second pass works on
      // the full values.
      for (int k = 0; k < 3; ++k) out[oidx * 3 + k] = float(acc[k] / sum);
    }
  }
  return out;
}

struct PixFree {
  // pixDestroy wants the pointer's address and nulls it; here that is only the deleter's own copy.
  void operator()(PIX* p) const { lp().pixDestroy(&p); }
};

}  // namespace

Result<Picture> open_picture(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(err_reason("err.ai.request", "the picture file is empty"));
  // The engine must be loaded before the first use of lp(), including the one in the deleter.
  if (auto engine = platform::leptonica(); !engine)
    return std::unexpected(err_reason("err.ai.request", engine.error()));
  std::unique_ptr<PIX, PixFree> raw(lp().pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
  if (!raw) return std::unexpected(err_reason("err.ai.request", "the picture could not be decoded"));
  // pixGetRGBPixel reads 32-bit pictures only, so grey, palette and black-and-white sources are
  // converted first.
  std::unique_ptr<PIX, PixFree> rgb(lp().pixConvertTo32(raw.get()));
  if (!rgb) return std::unexpected(err_reason("err.ai.request", "the picture could not be converted to colour"));
  Picture out;
  out.width = std::uint32_t(lp().pixGetWidth(rgb.get()));
  out.height = std::uint32_t(lp().pixGetHeight(rgb.get()));
  // Widening before the multiplication keeps the product out of 32-bit arithmetic.
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      lp().pixGetRGBPixel(rgb.get(), l_int32(x), l_int32(y), &r, &g, &b);
      std::uint8_t* p = &out.rgb[(std::size_t(y) * out.width + x) * 3];
      p[0] = std::uint8_t(r);
      p[1] = std::uint8_t(g);
      p[2] = std::uint8_t(b);
    }
  return out;
}

Result<std::string> picture_for_service(const Picture& picture, std::uint32_t largest_side) {
  std::size_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0 || picture.rgb.size() != w * h * 3)
    return std::unexpected(err_reason("err.ai.request", "the picture has no pixels"));
  if (auto engine = platform::leptonica(); !engine)
    return std::unexpected(err_reason("err.ai.request", engine.error()));
  double scale = double(largest_side) / double(std::max<std::size_t>({w, h, 1}));
  std::vector<float> px(picture.rgb.begin(), picture.rgb.end());
  std::size_t nw = w, nh = h;
  // Pictures are only ever reduced. With a largest side of 1000, 4000 x 3000 has scale 0.25 and
  // becomes 1000 x 750; 800 x 600 keeps its size.
  if (scale < 1.0) {
    // The sizes are cut down to whole pixels, so a very thin picture could reach 0 without the
    // minimum of 1.
    nw = std::max<std::size_t>(1, std::size_t(double(w) * scale));
    nh = std::max<std::size_t>(1, std::size_t(double(h) * scale));
    px = resample(px, w, h, nw, true);
    // The rows already have the new width here, so nw and not w is the row length.
    px = resample(px, nw, h, nh, false);
  }
  std::unique_ptr<PIX, PixFree> pix(lp().pixCreate(l_int32(nw), l_int32(nh), 32));
  if (!pix) return std::unexpected(err_reason("err.ai.request", "the picture could not be made"));
  for (std::size_t y = 0; y < nh; ++y)
    for (std::size_t x = 0; x < nw; ++x) {
      const float* p = &px[(y * nw + x) * 3];
      // Clamping comes before the narrowing to a colour value because the resampling can overshoot
      // 0 to 255.
      auto c = [](float v) { return l_int32(std::lround(std::clamp(v, 0.0f, 255.0f))); };
      lp().pixSetRGBPixel(pix.get(), l_int32(x), l_int32(y), c(p[0]), c(p[1]), c(p[2]));
    }
  l_uint8* data = nullptr;
  size_t size = 0;
  if (lp().pixWriteMemJpeg(&data, &size, pix.get(), 88, 0) != 0 || !data)
    return std::unexpected(err_reason("err.ai.request", "the picture could not be encoded as JPEG"));
  // Leptonica allocated the buffer, so it is copied out and then released with Leptonica's own
  // free.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lp().lept_free(data);
  return base64_encode(bytes);
}

}  // namespace zq::ai
