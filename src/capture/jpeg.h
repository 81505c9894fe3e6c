#pragma once
// JPEG in memory through libjpeg-turbo: encode 8-bit pixels at a given
// quality (standard quantisation scaling, 4:2:0 chroma), RGB or BGR, and read a JPEG's
// pixel size back.
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/types.h"

namespace nimbrel {

// 3 bytes a pixel, or 4 with the 4th ignored, in either channel order.
enum class JpegInput { rgb, bgr, rgbx, bgrx };

// The input format of pixels in `layout`: 4 bytes a pixel as captured, or
// packed to 3 bytes in the same order (what the resampler gives).
JpegInput jpeg_input(PixelLayout layout, bool packed);

Result<std::string> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                JpegInput layout, int quality);

// Reads the JPEG's header for its width and height.
Result<PhysicalSize> jpeg_size(std::string_view jpeg);

}  // namespace nimbrel
