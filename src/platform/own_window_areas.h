#pragma once
// Our own windows never reach a picture of the screen: every capture paints
// over the parts of the screen that show one of them (the parts of our
// windows that no other program's window covers). The backends list what is
// on screen; the rule and the painting live here once.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/types.h"

namespace nimbrel {

// A window shown on screen, with its frame, as the stacking order has it.
struct ShownWindow {
  Rect bounds;
  bool ours = false;
};

// The screen areas where one of our windows shows, from windows listed front
// to back: each of ours less what the windows in front of it cover. The
// areas do not overlap one another.
std::vector<Rect> own_window_areas(std::span<const ShownWindow> front_to_back);

// The colour our windows' areas are painted in (opaque mid grey, the same
// bytes in either pixel layout).
inline constexpr std::uint8_t kLeftOutGrey = 0x80;

// Paints `areas` (screen pixels) over `image`, whose top-left pixel is the
// screen point (`left`, `top`); the parts outside the image are skipped.
void paint_out_areas(RgbaImage& image, std::int32_t left, std::int32_t top, std::span<const Rect> areas);

}  // namespace nimbrel
