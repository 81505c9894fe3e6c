// Screenshot encoding as a shake does it: a screen-like picture in the byte
// order the X server hands out (BGRX), resized when a side passes 2560
// pixels, encoded as a quality-75 JPEG and as base64. Prints, per size, the
// best of seven runs and the resize share, and writes each picture and its
// figures into the folder given, for the reference encoder that run.sh runs
// on the same pixels.
//
// Usage: capture_encode_bench <folder>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "capture/image_resize.h"
#include "capture/screen_capture.h"

namespace {

nimbrel::RgbaImage screen_like(std::uint32_t w, std::uint32_t h) {
  nimbrel::RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4),
                           nimbrel::PixelLayout::bgrx};
  std::mt19937 rng(42);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &image.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool text = (y / 18) % 3 == 1 && (x / 7) % 5 != 0 && ((x ^ y) & 3) == 0;
      const std::uint8_t base = x < w / 4 ? 40 : 235;
      const std::uint8_t v = text ? static_cast<std::uint8_t>(rng() % 64) : base;
      p[0] = static_cast<std::uint8_t>(v + (x % 256) / 16);
      p[1] = static_cast<std::uint8_t>(v + (y % 256) / 16);
      p[2] = v;
      p[3] = 0;
    }
  }
  return image;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  struct Size {
    std::uint32_t w, h;
  };
  std::freopen("/dev/null", "w", stderr);  // the encoder's progress lines
  std::ofstream figures(folder + "/program.tsv");
  for (const auto& s : {Size{1920, 1080}, Size{2560, 1600}, Size{3440, 1440}, Size{3840, 2160}, Size{5120, 2880}}) {
    const auto image = screen_like(s.w, s.h);
    {
      std::ofstream raw(folder + "/" + std::to_string(s.w) + "x" + std::to_string(s.h) + ".bgrx", std::ios::binary);
      raw.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
    }
    auto out = nimbrel::PhysicalSize{s.w, s.h};
    if (auto target = nimbrel::screenshot_target_size(s.w, s.h)) {
      out = nimbrel::fit_inside(s.w, s.h, target->width, target->height);
    }
    double best = 1e9, best_resize = 0;
    std::size_t length = 0;
    for (int round = 0; round < 7; ++round) {
      double resize_ms = 0;
      if (out.width != s.w) {
        const auto start = std::chrono::steady_clock::now();
        (void)nimbrel::resize_pixels(image, out.width, out.height);
        resize_ms = ms_since(start);
      }
      // The program hands its capture over (moved); the copy for this round
      // is made before the clock starts, so only the encode is timed.
      auto capture = image;
      const auto start = std::chrono::steady_clock::now();
      const auto b64 = nimbrel::encode_jpeg_base64(std::move(capture));
      const double total = ms_since(start);
      if (!b64) return 1;
      length = b64->size();
      if (total < best) {
        best = total;
        best_resize = resize_ms;
      }
    }
    figures << s.w << '\t' << s.h << '\t' << out.width << '\t' << out.height << '\t' << best << '\t' << best_resize
            << '\t' << length << '\n';
  }
  return 0;
}
