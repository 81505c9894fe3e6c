/*
 * Wraps the libjpeg-turbo C API for encoding in memory and for reading a JPEG's size. Each call
 * makes its own handle and owns it through a unique_ptr, as it does the output buffer, so early
 * error returns release them too. Image sizes are checked before they are narrowed to the int
 * values the library takes.
 */
#include "capture/jpeg.h"

#include <limits>
#include <memory>

#include <turbojpeg.h>

namespace nimbrel {

namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, HandleCloser>;

struct BufferFreer {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, BufferFreer>;

// Copies the message into a string, because the library's text belongs to the handle and the
// handle is destroyed when the caller returns.
std::string error_text(void* handle) { return tjGetErrorStr2(handle); }

}  // namespace

JpegInput jpeg_input(PixelLayout layout, bool packed) {
  if (layout == PixelLayout::bgrx) return packed ? JpegInput::bgr : JpegInput::bgrx;
  return packed ? JpegInput::rgb : JpegInput::rgbx;
}

Result<std::string> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                JpegInput layout, int quality) {
  constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return std::unexpected("Invalid image size.");
  }
  const bool packed = layout == JpegInput::rgb || layout == JpegInput::bgr;
  const std::size_t bpp = packed ? 3 : 4;
  const std::size_t pitch = static_cast<std::size_t>(width) * bpp;
  // Dividing avoids an overflow in pitch * height, and pitch is not zero because width is not. For
  // 10×10 packed pixels the pitch is 30: 300 bytes give 10 rows and pass, 299 give 9 and are
  // refused.
  if (pitch > static_cast<std::size_t>(std::numeric_limits<int>::max()) || pixels.size() / pitch < height) {
    return std::unexpected("The pixel buffer does not match the image size.");
  }
  TjHandle compressor(tjInitCompress());
  if (!compressor) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  // A null pointer with size 0 makes the library allocate the output itself.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int format = layout == JpegInput::rgb    ? TJPF_RGB
                     : layout == JpegInput::bgr  ? TJPF_BGR
                     : layout == JpegInput::rgbx ? TJPF_RGBX
                                                 : TJPF_BGRX;
  const int status = tjCompress2(compressor.get(), pixels.data(), static_cast<int>(width), static_cast<int>(pitch),
                                 static_cast<int>(height), format, &raw, &size, TJSAMP_420, quality, 0);
  // Takes ownership before the status is looked at, so a buffer allocated by a call that then
  // failed is freed as well.
  TjBuffer buffer(raw);
  if (status != 0) return std::unexpected(error_text(compressor.get()));
  return std::string(reinterpret_cast<const char*>(buffer.get()), size);
}

Result<PhysicalSize> jpeg_size(std::string_view jpeg) {
  TjHandle decompressor(tjInitDecompress());
  if (!decompressor) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  const int status = tjDecompressHeader3(decompressor.get(), reinterpret_cast<const unsigned char*>(jpeg.data()),
                                         static_cast<unsigned long>(jpeg.size()), &width, &height, &subsamp,
                                         &colorspace);
  if (status != 0) return std::unexpected(error_text(decompressor.get()));
  if (width <= 0 || height <= 0) return std::unexpected("The image has no pixels.");
  return PhysicalSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace nimbrel
