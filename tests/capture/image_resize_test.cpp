/*
 * Checks how an image size is fitted into a box and how pixels are scaled down to it. Exact
 * expectations cover uniform colour and unchanged size, and ImageMagick serves as the reference
 * for random images, with a tolerance of one step per channel. The resizer takes four bytes per
 * pixel and returns three.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "capture/image_resize.h"
#include "required_tool.h"

namespace nimbrel {
namespace {

TEST(FitInside, KeepsAspectRatioRoundingEachSide) {
  struct Case {
    std::uint32_t w, h, bw, bh, ow, oh;
  };
  // The tighter side decides the scale. For 2561×1600 in 2560×1599 that is 1599/1600, so the width
  // becomes 2559.4 and rounds to 2559.
  const Case cases[] = {
      {2561, 1600, 2560, 1599, 2559, 1599},  // the second rounding loses a pixel
      {3440, 1440, 2560, 1071, 2559, 1071},
      {3840, 2160, 2560, 1440, 2560, 1440},
      {10000, 1, 2560, 1, 2560, 1},
      {1, 10000, 1, 2560, 1, 2560},
      {100000, 1, 2, 1, 2, 1},   // a side that would round to 0 stays 1
      {1, 100000, 1, 2, 1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_inside(c.w, c.h, c.bw, c.bh), (PhysicalSize{c.ow, c.oh})) << c.w << "x" << c.h;
  }
}

// The same seed gives the same pixels on every run, so a failure can be repeated. The fourth byte
// is random too.
RgbaImage random_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::mt19937 rng(seed);
  for (auto& b : image.pixels) b = static_cast<std::uint8_t>(rng());
  return image;
}

// The fourth byte runs through all 256 values, so blending it in would change the colour. The
// exact 255 also demands that the filter weights sum to one.
TEST(ResizePixels, UniformColourStaysExactAndAlphaIsDropped) {
  RgbaImage image{97, 61, {}};
  for (std::size_t i = 0; i < 97u * 61u; ++i) {
    image.pixels.insert(image.pixels.end(), {255, 0, 37, static_cast<std::uint8_t>(i % 256)});
  }
  const auto out = resize_pixels(image, 31, 17);
  ASSERT_EQ(out.size(), 31u * 17u * 3u);
  for (std::size_t i = 0; i < out.size(); i += 3) {
    ASSERT_EQ(out[i], 255);
    ASSERT_EQ(out[i + 1], 0);
    ASSERT_EQ(out[i + 2], 37);
  }
}

TEST(ResizePixels, SameSizeCopiesTheColours) {
  const auto image = random_image(5, 3, 7);
  const auto out = resize_pixels(image, 5, 3);
  for (std::size_t p = 0; p < 15; ++p) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[p * 3 + c], image.pixels[p * 4 + c]);
  }
}

// ImageMagick's triangle filter is the same separable tent whose support grows
// with the reduction; its results may differ from ours by rounding only.
TEST(ResizePixels, MatchesImageMagickTriangleFilter) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) NIMBREL_TOOL_MISSING("ImageMagick is not installed");
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("nimbrel-resize-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  for (const auto& c : {Case{64, 40, 24, 15}, Case{301, 7, 100, 7}, Case{50, 50, 49, 49}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto image = random_image(c.w, c.h, c.w);
    const auto in_path = dir / "in.ppm";
    const auto out_path = dir / "out.ppm";
    {
      std::ofstream in(in_path, std::ios::binary);
      in << "P6\n" << c.w << " " << c.h << "\n255\n";
      // PPM has no alpha channel, so only the first three bytes of each pixel are written.
      for (std::size_t i = 0; i < image.pixels.size(); i += 4) in.write(reinterpret_cast<const char*>(&image.pixels[i]), 3);
    }
    // The "!" makes ImageMagick take the size exactly instead of keeping the aspect ratio, and
    // depth 8 gives one byte per sample, as the read below expects.
    const std::string command = "convert '" + in_path.string() + "' -filter Triangle -resize " + std::to_string(c.ow) +
                                "x" + std::to_string(c.oh) + "! -depth 8 '" + out_path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(out_path, std::ios::binary);
    std::string magic;
    std::uint32_t w = 0, h = 0, max = 0;
    out >> magic >> w >> h >> max;
    // One whitespace byte separates the header from the pixels. Reading the number leaves it in
    // the stream, and without this call every sample would be shifted by one byte.
    out.get();
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(w, c.ow);
    ASSERT_EQ(h, c.oh);
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(w) * h * 3);
    out.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(expected.size()));

    const auto ours = resize_pixels(image, c.ow, c.oh);
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(expected[i])));
    EXPECT_LE(worst, 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel
