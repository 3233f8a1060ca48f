// The window's own resize zones and the pointer shape each one shows.
#include <gtest/gtest.h>

#include "ui/resize_zones.hpp"

using corvina::kit::CursorIcon;
using corvina::ui::resize_zone;
using Z = corvina::kit::HitZone;

// Probes resize_zone with points on and just beside the limits of a 1280 x 620 window, then passes
// each zone to resize_cursor. Both limits are inclusive, and a corner takes precedence over the
// edges that meet in it. A point past both bands is Normal with the default cursor.
TEST(ResizeZones, CornersAreTwelvePixelsAndEdgesSevenEachWithItsCursor) {
  const corvina::kit::Rect w{{0, 0}, {1280, 620}};
  // The far sides mirror the near ones: x 1268 is 12 px from the right and still a corner, while
  // 1267 is 13 px away, so at y 614 only the bottom edge applies.
  struct Case {
    float x, y;
    Z want;
    CursorIcon cursor;
  } cases[] = {
      {12, 12, Z::ResizeTopLeft, CursorIcon::ResizeNwSe},
      {10, 3, Z::ResizeTopLeft, CursorIcon::ResizeNwSe},  // beyond the 7-px edge band
      {13, 5, Z::ResizeTop, CursorIcon::ResizeVertical},
      {12, 608, Z::ResizeBottomLeft, CursorIcon::ResizeNeSw},
      {1268, 12, Z::ResizeTopRight, CursorIcon::ResizeNeSw},
      {1268, 608, Z::ResizeBottomRight, CursorIcon::ResizeNwSe},
      {1270, 611, Z::ResizeBottomRight, CursorIcon::ResizeNwSe},
      {3, 300, Z::ResizeLeft, CursorIcon::ResizeHorizontal},
      {7, 300, Z::ResizeLeft, CursorIcon::ResizeHorizontal},
      {8, 300, Z::Normal, CursorIcon::Default},
      {1273, 300, Z::ResizeRight, CursorIcon::ResizeHorizontal},
      {640, 7, Z::ResizeTop, CursorIcon::ResizeVertical},
      {640, 613, Z::ResizeBottom, CursorIcon::ResizeVertical},
      {640, 300, Z::Normal, CursorIcon::Default},
      {13, 13, Z::Normal, CursorIcon::Default},
      {1267, 614, Z::ResizeBottom, CursorIcon::ResizeVertical},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resize_zone({c.x, c.y}, w), c.want) << c.x << "," << c.y;
    EXPECT_EQ(corvina::kit::resize_cursor(resize_zone({c.x, c.y}, w)), c.cursor) << c.x << "," << c.y;
  }
}
