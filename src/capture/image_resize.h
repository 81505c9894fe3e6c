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

// Resamples `image` (RGBA) to `width` x `height` with a triangle filter and
// returns tightly packed 8-bit RGB; alpha is dropped. Rows first, then
// columns, with a floating-point intermediate.
std::vector<std::uint8_t> resize_rgba_to_rgb(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace nimbrel
