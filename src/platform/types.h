#pragma once
// Plain facts that both platform seams hand to the core: points, monitors,
// images and window descriptions. No decisions live here.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

// A screen point in physical pixels (pointer positions may be fractional).
struct ScreenPoint {
  double x = 0;
  double y = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// One display as the system reports it: physical bounds, the work area (bounds
// less panels and docks) and the scale factor.
struct Monitor {
  std::string name;
  Rect bounds;
  Rect work_area;
  double scale_factor = 1.0;
  bool primary = false;
};

// The byte order of a 4-byte pixel: red, green, blue, alpha; or blue, green,
// red and an unused byte, as X servers hand out true-colour screens. Screen
// captures keep the server's order so that no pass over the pixels is needed
// before encoding.
enum class PixelLayout { rgba, bgrx };

// Tightly packed 4-byte pixels, row after row (RGBA unless `layout` says
// otherwise).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  PixelLayout layout = PixelLayout::rgba;
};

// A top-level window of the desktop (not one of ours by label).
using WindowId = std::uint64_t;

struct WindowInfo {
  WindowId id = 0;
  std::string title;       // decoded to valid UTF-8 at the boundary
  std::string class_name;
  std::uint32_t pid = 0;   // 0 when unknown
  Rect bounds;
  bool visible = true;
  bool minimized = false;
  bool cloaked = false;      // hidden by the compositor although "visible"
  bool tool_window = false;  // palettes and other windows kept off the task list
  bool has_owner = false;
};

}  // namespace nimbrel
