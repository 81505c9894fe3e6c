// Which parts of the screen show our own windows, and how a picture leaves
// them out.
#include "platform/own_window_areas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace nimbrel {
namespace {

// The product is taken in 64 bits because width times height could overflow a narrower type.
// Overlapping rectangles would be added twice, so matching the expected area also guards against
// results that overlap.
std::uint64_t area_of(const std::vector<Rect>& rects) {
  std::uint64_t sum = 0;
  for (const Rect& r : rects) sum += std::uint64_t{r.width} * r.height;
  return sum;
}

// Right and bottom edges are exclusive: {10, 10, 100, 50} holds (109, 59) but not (110, 59). The
// sums are widened to 64 bits so that a rectangle near the int32 limit cannot overflow.
bool covers(const std::vector<Rect>& rects, std::int32_t x, std::int32_t y) {
  return std::any_of(rects.begin(), rects.end(), [&](const Rect& r) {
    return x >= r.x && y >= r.y && x < std::int64_t{r.x} + r.width && y < std::int64_t{r.y} + r.height;
  });
}

TEST(OwnWindowAreas, OursLessWhatIsInFrontOfThem) {
  struct Case {
    const char* name;
    std::vector<ShownWindow> front_to_back;
    std::uint64_t area;
    std::vector<std::pair<std::int32_t, std::int32_t>> inside, outside;
  };
  // A foreign window takes away its intersection only when it comes earlier in the list. Over the
  // corner it hides 50 x 50, so 10000 - 2500 = 7500 remain; over the middle it hides 20 x 20,
  // leaving 9600.
  const Case cases[] = {
      {"ours alone", {{{10, 10, 100, 50}, true}}, 5000, {{10, 10}, {109, 59}}, {{9, 10}, {110, 59}, {10, 60}}},
      {"a foreign window alone", {{{0, 0, 100, 100}, false}}, 0, {}, {{50, 50}}},
      {"ours in front of a foreign one", {{{0, 0, 100, 100}, true}, {{50, 50, 100, 100}, false}}, 10000,
       {{99, 99}}, {{100, 100}}},
      {"a foreign one in front of ours, over its corner",
       {{{50, 50, 100, 100}, false}, {{0, 0, 100, 100}, true}}, 7500, {{49, 99}, {99, 49}}, {{50, 50}, {99, 99}}},
      {"a foreign one in front of ours, over its middle",
       {{{40, 40, 20, 20}, false}, {{0, 0, 100, 100}, true}}, 9600, {{39, 50}, {60, 50}, {50, 39}, {50, 60}},
       {{40, 40}, {59, 59}}},
      {"ours wholly under a foreign one", {{{0, 0, 200, 200}, false}, {{10, 10, 50, 50}, true}}, 0, {}, {{20, 20}}},
      {"two of ours overlapping: counted once", {{{0, 0, 100, 100}, true}, {{50, 0, 100, 100}, true}}, 15000,
       {{0, 0}, {149, 99}}, {{150, 0}}},
      {"behind ours, a foreign window changes nothing",
       {{{0, 0, 10, 10}, true}, {{0, 0, 500, 500}, false}}, 100, {{9, 9}}, {{10, 10}}},
      {"empty and negative places", {{{0, 0, 0, 40}, true}, {{-30, -20, 40, 30}, true}}, 1200, {{-30, -20}, {9, 9}},
       {{10, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto areas = own_window_areas(c.front_to_back);
    EXPECT_EQ(area_of(areas), c.area);
    for (const auto& [x, y] : c.inside) EXPECT_TRUE(covers(areas, x, y)) << x << "," << y;
    for (const auto& [x, y] : c.outside) EXPECT_FALSE(covers(areas, x, y)) << x << "," << y;
  }
}

TEST(PaintOutAreas, PaintsGreyOverTheAreasInsideTheImageOnly) {
  // A 6 x 4 image whose top-left pixel is the screen point (100, 200).
  for (const PixelLayout layout : {PixelLayout::rgba, PixelLayout::bgrx}) {
    // Every byte starts as 0x11, alpha included, so a stray write shows, and so does an alpha left
    // unset.
    RgbaImage image{6, 4, std::vector<std::uint8_t>(6 * 4 * 4, 0x11), layout};
    // Relative to the image, the first area starts at (-2, -1) and is clipped to two pixels of row
    // 0; the second starts at (5, 3) and keeps one pixel. The third lies outside and the fourth
    // has no width.
    const Rect areas[] = {{98, 199, 4, 2}, {105, 203, 10, 10}, {300, 300, 5, 5}, {104, 200, 0, 4}};
    paint_out_areas(image, 100, 200, areas);
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < 6; ++x) {
        const bool grey = (x < 2 && y < 1) || (x == 5 && y == 3);
        const std::uint8_t* p = &image.pixels[(y * 6 + x) * 4];
        const std::array<std::uint8_t, 4> expected =
            grey ? std::array<std::uint8_t, 4>{0x80, 0x80, 0x80, 0xFF} : std::array<std::uint8_t, 4>{0x11, 0x11, 0x11, 0x11};
        EXPECT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), expected) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
