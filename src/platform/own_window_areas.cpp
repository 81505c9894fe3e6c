/*
 * Works out where the program's own windows show on screen and paints those places grey in a
 * picture. own_window_areas walks the windows from front to back and cuts from each of ours the
 * boxes met before it; paint_out_areas takes such screen rectangles and shifts them into the
 * image's own pixels. The two share no state, so the caller carries the areas from one to the
 * other.
 */
#include "platform/own_window_areas.h"

#include <algorithm>

namespace nimbrel {

namespace {

// Edges are half-open: right and bottom lie just outside the box. They are 64-bit because a 32-bit
// x plus a width can pass the 32-bit range.
struct Box {
  std::int64_t left, top, right, bottom;
  bool empty() const { return right <= left || bottom <= top; }
};

Box box_of(const Rect& r) {
  return Box{r.x, r.y, std::int64_t{r.x} + r.width, std::int64_t{r.y} + r.height};
}

Rect rect_of(const Box& b) {
  return Rect{static_cast<std::int32_t>(b.left), static_cast<std::int32_t>(b.top),
              static_cast<std::uint32_t>(b.right - b.left), static_cast<std::uint32_t>(b.bottom - b.top)};
}

// `from` less `cut`: up to four boxes (the bands above and below the cut,
// and the pieces left and right of it between them).
void subtract(const Box& from, const Box& cut, std::vector<Box>& out) {
  const Box overlap{std::max(from.left, cut.left), std::max(from.top, cut.top), std::min(from.right, cut.right),
                    std::min(from.bottom, cut.bottom)};
  if (overlap.empty()) {
    out.push_back(from);
    return;
  }
  // The side pieces span only the overlap's rows, so no two pieces share a pixel. Cutting
  // 20,30,60,50 from 0,0,100,100 gives 0,0,100,30 above, 0,50,100,100 below, 0,30,20,50 left and
  // 60,30,100,50 right.
  const Box pieces[] = {
      {from.left, from.top, from.right, overlap.top},
      {from.left, overlap.bottom, from.right, from.bottom},
      {from.left, overlap.top, overlap.left, overlap.bottom},
      {overlap.right, overlap.top, from.right, overlap.bottom},
  };
  for (const Box& piece : pieces) {
    if (!piece.empty()) out.push_back(piece);
  }
}

}  // namespace

std::vector<Rect> own_window_areas(std::span<const ShownWindow> front_to_back) {
  std::vector<Box> in_front;  // everything met so far, ours included
  std::vector<Rect> out;
  for (const ShownWindow& window : front_to_back) {
    const Box whole = box_of(window.bounds);
    // A window without area neither shows nor covers anything.
    if (whole.empty()) continue;
    if (window.ours) {
      std::vector<Box> visible{whole};
      for (const Box& cut : in_front) {
        std::vector<Box> left;
        for (const Box& piece : visible) subtract(piece, cut, left);
        visible = std::move(left);
        if (visible.empty()) break;
      }
      for (const Box& piece : visible) out.push_back(rect_of(piece));
    }
    // Added only after its own visible part is known, or it would cut itself away. Ours go in too,
    // which keeps the areas of two overlapping windows of ours apart.
    in_front.push_back(whole);
  }
  return out;
}

void paint_out_areas(RgbaImage& image, std::int32_t left, std::int32_t top, std::span<const Rect> areas) {
  const std::int64_t width = image.width;
  const std::int64_t height = image.height;
  if (image.pixels.size() < static_cast<std::size_t>(width * height * 4)) return;
  for (const Rect& area : areas) {
    // Clamping trims an area to the image: with left 100 and width 50, an area at x 90 of width 30
    // becomes columns 0 to 20. One wholly outside collapses to an empty range.
    const std::int64_t x0 = std::clamp<std::int64_t>(std::int64_t{area.x} - left, 0, width);
    const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{area.x} + area.width - left, 0, width);
    const std::int64_t y0 = std::clamp<std::int64_t>(std::int64_t{area.y} - top, 0, height);
    const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{area.y} + area.height - top, 0, height);
    if (x1 <= x0) continue;
    for (std::int64_t y = y0; y < y1; ++y) {
      std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>((y * width + x0) * 4);
      const std::size_t count = static_cast<std::size_t>(x1 - x0);
      for (std::size_t i = 0; i < count; ++i) {
        row[i * 4] = kLeftOutGrey;
        row[i * 4 + 1] = kLeftOutGrey;
        row[i * 4 + 2] = kLeftOutGrey;
        row[i * 4 + 3] = 0xFF;
      }
    }
  }
}

}  // namespace nimbrel
