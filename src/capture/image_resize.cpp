#include "capture/image_resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace nimbrel {

namespace {

constexpr int kWeightBits = 14;  // the weights of one output sum to 1 << 14
constexpr int kMidBits = 7;      // fraction bits kept between the two passes
constexpr std::int32_t kOne = 1 << kWeightBits;

double triangle(double x) {
  const double a = std::fabs(x);
  return a < 1.0 ? 1.0 - a : 0.0;
}

// The source span and fixed-point weights of every output row or column:
// output i reads `count[i]` inputs from `first[i]` with the weights at
// `weights[i * stride]`.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;
  std::size_t stride = 0;
};

// For each of `out_len` outputs over `in_len` inputs: the sample centre maps
// to the source, the kernel is stretched by the reduction ratio (never
// narrowed when enlarging), the weights are normalised to sum to one, and
// inputs whose weight rounds to nothing at either end are left out.
Taps make_taps(std::uint32_t in_len, std::uint32_t out_len) {
  Taps taps;
  const double ratio = static_cast<double>(in_len) / static_cast<double>(out_len);
  const double scale = ratio < 1.0 ? 1.0 : ratio;
  const double support = scale;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_len);
  taps.count.resize(out_len);
  taps.weights.assign(taps.stride * out_len, 0);
  std::vector<double> exact(taps.stride);
  for (std::uint32_t out = 0; out < out_len; ++out) {
    const double centre = (static_cast<double>(out) + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(in_len) - 1);
    right = std::clamp<std::int64_t>(right, left + 1, static_cast<std::int64_t>(in_len));
    right = std::min<std::int64_t>(right, left + static_cast<std::int64_t>(taps.stride));
    const std::size_t n = static_cast<std::size_t>(right - left);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      exact[k] = triangle((static_cast<double>(left) + static_cast<double>(k) - centre + 0.5) / scale);
      sum += exact[k];
    }
    std::int32_t* w = &taps.weights[out * taps.stride];
    if (sum == 0.0) {
      // Only a degenerate span sums to zero: its first pixel stands in.
      w[0] = kOne;
    } else {
      std::int32_t total = 0;
      std::size_t heaviest = 0;
      for (std::size_t k = 0; k < n; ++k) {
        w[k] = static_cast<std::int32_t>(std::lround(exact[k] / sum * kOne));
        total += w[k];
        if (w[k] > w[heaviest]) heaviest = k;
      }
      w[heaviest] += kOne - total;  // the rounding's remainder, so one stays one
    }
    std::size_t begin = 0, end = n;
    while (end - begin > 1 && w[begin] == 0) ++begin;
    while (end - begin > 1 && w[end - 1] == 0) --end;
    if (begin > 0) std::copy(w + begin, w + end, w);
    taps.first[out] = static_cast<std::uint32_t>(left) + static_cast<std::uint32_t>(begin);
    taps.count[out] = static_cast<std::uint32_t>(end - begin);
  }
  return taps;
}

// One source row's colour channels resampled across: 4-byte pixels in,
// 3-channel values with kMidBits fraction bits out.
void resample_row(const std::uint8_t* __restrict src, std::uint16_t* __restrict dst, const Taps& cols,
                  std::uint32_t width) {
  constexpr std::int32_t kHalf = 1 << (kWeightBits - kMidBits - 1);
  for (std::uint32_t ox = 0; ox < width; ++ox) {
    const std::int32_t* w = &cols.weights[ox * cols.stride];
    const std::uint8_t* p = src + std::size_t{cols.first[ox]} * 4;
    std::int32_t c0 = kHalf, c1 = kHalf, c2 = kHalf;
    for (std::uint32_t k = 0, n = cols.count[ox]; k < n; ++k, p += 4) {
      c0 += p[0] * w[k];
      c1 += p[1] * w[k];
      c2 += p[2] * w[k];
    }
    dst[ox * 3] = static_cast<std::uint16_t>(c0 >> (kWeightBits - kMidBits));
    dst[ox * 3 + 1] = static_cast<std::uint16_t>(c1 >> (kWeightBits - kMidBits));
    dst[ox * 3 + 2] = static_cast<std::uint16_t>(c2 >> (kWeightBits - kMidBits));
  }
}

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

std::vector<std::uint8_t> resize_pixels(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 3);
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
  const std::size_t src_row = std::size_t{image.width} * 4;

  if (width == image.width && height == image.height) {
    for (std::size_t i = 0, n = std::size_t{image.width} * image.height; i < n; ++i) {
      out[i * 3] = image.pixels[i * 4];
      out[i * 3 + 1] = image.pixels[i * 4 + 1];
      out[i * 3 + 2] = image.pixels[i * 4 + 2];
    }
    return out;
  }

  // Each output row: the source rows it needs, each resampled across once
  // (a small ring of rows, since neighbouring outputs share sources), then
  // blended down into bytes.
  const Taps cols = make_taps(image.width, width);
  const Taps rows = make_taps(image.height, height);
  const std::size_t mid_len = std::size_t{width} * 3;
  const std::size_t ring = rows.stride;
  std::vector<std::uint16_t> mid(ring * mid_len);
  std::vector<std::int64_t> held(ring, -1);  // which source row each ring slot holds
  std::vector<const std::uint16_t*> lines(rows.stride);
  std::vector<std::int32_t> acc(mid_len);
  constexpr std::int32_t kHalf = 1 << (kWeightBits + kMidBits - 1);
  constexpr int kShift = kWeightBits + kMidBits;

  for (std::uint32_t oy = 0; oy < height; ++oy) {
    const std::uint32_t n = rows.count[oy];
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t sy = rows.first[oy] + k;
      const std::size_t slot = sy % ring;
      if (held[slot] != sy) {
        resample_row(&image.pixels[sy * src_row], &mid[slot * mid_len], cols, width);
        held[slot] = sy;
      }
      lines[k] = &mid[slot * mid_len];
    }
    const std::int32_t* w = &rows.weights[oy * rows.stride];
    std::int32_t* __restrict sum = acc.data();
    std::fill(acc.begin(), acc.end(), kHalf);
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint16_t* __restrict line = lines[k];
      const std::int32_t wk = w[k];
      for (std::size_t i = 0; i < mid_len; ++i) sum[i] += line[i] * wk;
    }
    std::uint8_t* __restrict dst = &out[static_cast<std::size_t>(oy) * mid_len];
    for (std::size_t i = 0; i < mid_len; ++i) {
      const std::int32_t v = sum[i] >> kShift;
      dst[i] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
    }
  }
  return out;
}

}  // namespace nimbrel
