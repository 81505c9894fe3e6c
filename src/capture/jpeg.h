#pragma once
// JPEG in memory through libjpeg-turbo: encode 8-bit pixels at a given
// quality (standard quantisation scaling, 4:2:0 chroma) and read a JPEG's
// pixel size back.
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/types.h"

namespace nimbrel {

enum class JpegInput { rgb, rgbx };  // 3 bytes a pixel, or 4 with the 4th ignored

Result<std::string> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                JpegInput layout, int quality);

// Reads the JPEG's header for its width and height.
Result<PhysicalSize> jpeg_size(std::string_view jpeg);

}  // namespace nimbrel
