#include "capture/image_resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace nimbrel {

namespace {

float triangle(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// The source span and normalised weights of one output row or column.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// For each of `out_len` outputs over `in_len` inputs: the sample centre maps
// to the source, the kernel is stretched by the reduction ratio (never
// narrowed when enlarging), and the weights are normalised to sum to one.
std::vector<Taps> make_taps(std::uint32_t in_len, std::uint32_t out_len) {
  std::vector<Taps> all(out_len);
  const float ratio = static_cast<float>(in_len) / static_cast<float>(out_len);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * sratio;
  for (std::uint32_t out = 0; out < out_len; ++out) {
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0,
                                               static_cast<std::int64_t>(in_len) - 1);
    const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1,
                                                static_cast<std::int64_t>(in_len));
    const float at = centre - 0.5f;
    Taps& taps = all[out];
    taps.first = static_cast<std::uint32_t>(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = triangle((static_cast<float>(i) - at) / sratio);
      taps.weights.push_back(w);
      sum += w;
    }
    // Only a degenerate span can sum to zero; fall back to its first pixel.
    if (sum == 0.0f) {
      std::fill(taps.weights.begin(), taps.weights.end(), 0.0f);
      taps.weights.front() = 1.0f;
      sum = 1.0f;
    }
    for (float& w : taps.weights) w /= sum;
  }
  return all;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f))); }

}  // namespace

PhysicalSize fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                        std::uint32_t box_height) {
  const double wratio = static_cast<double>(box_width) / static_cast<double>(width);
  const double hratio = static_cast<double>(box_height) / static_cast<double>(height);
  const double ratio = std::min(wratio, hratio);
  const auto side = [&](std::uint32_t v) {
    const double scaled = std::round(static_cast<double>(v) * ratio);
    if (!(scaled >= 1.0)) return std::uint32_t{1};
    if (scaled >= 4294967295.0) return std::uint32_t{4294967295u};
    return static_cast<std::uint32_t>(scaled);
  };
  return PhysicalSize{side(width), side(height)};
}

std::vector<std::uint8_t> resize_rgba_to_rgb(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  const std::size_t src_w = image.width;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;

  if (width == image.width && height == image.height) {
    for (std::size_t i = 0, n = src_w * image.height; i < n; ++i) {
      out[i * 3] = image.pixels[i * 4];
      out[i * 3 + 1] = image.pixels[i * 4 + 1];
      out[i * 3 + 2] = image.pixels[i * 4 + 2];
    }
    return out;
  }

  // Each output row: the source rows blended into one float row (all four
  // channels, so the loop runs straight through memory), then that row's
  // columns blended, rounded and clamped to bytes. Same sums, in the same
  // order, as a full vertical pass followed by a horizontal one.
  const auto rows = make_taps(image.height, height);
  const auto cols = make_taps(image.width, width);
  const std::size_t row_len = src_w * 4;
  std::vector<float> mid(row_len);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    const Taps& taps = rows[oy];
    std::fill(mid.begin(), mid.end(), 0.0f);
    float* __restrict acc = mid.data();
    for (std::size_t k = 0; k < taps.weights.size(); ++k) {
      const std::uint8_t* __restrict src = &image.pixels[(taps.first + k) * row_len];
      const float w = taps.weights[k];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += static_cast<float>(src[i]) * w;
    }
    std::uint8_t* dst = &out[static_cast<std::size_t>(oy) * width * 3];
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      const Taps& col = cols[ox];
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (std::size_t k = 0; k < col.weights.size(); ++k) {
        const float* p = &acc[(col.first + k) * 4];
        const float w = col.weights[k];
        r += p[0] * w;
        g += p[1] * w;
        b += p[2] * w;
      }
      dst[ox * 3] = to_byte(r);
      dst[ox * 3 + 1] = to_byte(g);
      dst[ox * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

}  // namespace nimbrel
