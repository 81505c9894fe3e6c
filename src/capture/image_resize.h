#pragma once
// Downscaling of screenshots: the size that fits a box keeping the aspect
// ratio, and a separable triangle (bilinear) resampler whose support widens
// with the reduction, so every source pixel contributes.
#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace nimbrel {

// The largest size with the aspect ratio of `width` x `height` that fits in
// `box_width` x `box_height`: each side scaled by the smaller ratio and
// rounded half away from zero, at least 1.
PhysicalSize fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                        std::uint32_t box_height);

// Resamples the three colour channels of `image` to `width` x `height` with a
// triangle filter and returns tightly packed 3-byte pixels in the image's own
// channel order (RGB for RGBA, BGR for BGRX); the fourth byte is never read.
// Columns first, then rows, in fixed point: 14-bit weights and 7 fraction
// bits kept between the two passes.
std::vector<std::uint8_t> resize_pixels(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace nimbrel
