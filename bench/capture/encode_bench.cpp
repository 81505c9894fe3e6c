// Screenshot encoding time against the on-shake budget of 1 s: a screen-like
// picture (flat areas, text-like stripes, some noise) at common display sizes,
// resized when needed, encoded as JPEG and base64. Prints milliseconds per
// size (best of three) and the resize share.
#include <chrono>
#include <cstdio>
#include <random>

#include "capture/image_resize.h"
#include "capture/screen_capture.h"

namespace {

nimbrel::RgbaImage screen_like(std::uint32_t w, std::uint32_t h) {
  nimbrel::RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::mt19937 rng(42);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &image.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool text = (y / 18) % 3 == 1 && (x / 7) % 5 != 0 && ((x ^ y) & 3) == 0;
      const std::uint8_t base = x < w / 4 ? 40 : 235;
      const std::uint8_t v = text ? static_cast<std::uint8_t>(rng() % 64) : base;
      p[0] = v;
      p[1] = static_cast<std::uint8_t>(v + (y % 256) / 16);
      p[2] = static_cast<std::uint8_t>(v + (x % 256) / 16);
      p[3] = 255;
    }
  }
  return image;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  struct Size {
    std::uint32_t w, h;
  };
  std::freopen("/dev/null", "w", stderr);  // the encoder's progress lines
  for (const auto& s : {Size{1920, 1080}, Size{2560, 1600}, Size{3440, 1440}, Size{3840, 2160}, Size{5120, 2880}}) {
    const auto image = screen_like(s.w, s.h);
    double best = 1e9, best_resize = 0;
    std::size_t length = 0;
    for (int round = 0; round < 3; ++round) {
      double resize_ms = 0;
      if (auto target = nimbrel::screenshot_target_size(s.w, s.h)) {
        const auto fit = nimbrel::fit_inside(s.w, s.h, target->width, target->height);
        const auto start = std::chrono::steady_clock::now();
        (void)nimbrel::resize_rgba_to_rgb(image, fit.width, fit.height);
        resize_ms = ms_since(start);
      }
      const auto start = std::chrono::steady_clock::now();
      const auto b64 = nimbrel::encode_jpeg_base64(image);
      const double total = ms_since(start);
      if (!b64) return 1;
      length = b64->size();
      if (total < best) {
        best = total;
        best_resize = resize_ms;
      }
    }
    std::printf("%ux%u: %.1f ms (resize %.1f ms), %zu B base64\n", s.w, s.h, best, best_resize, length);
  }
  return 0;
}
