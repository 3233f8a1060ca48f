// The window's own resize zones.
#include <gtest/gtest.h>

#include "ui/resize_zones.hpp"

using corvina::ui::resize_zone;
using Z = corvina::ui::ResizeZone;

TEST(ResizeZones, CornersAreTwelvePixelsAndEdgesSeven) {
  const corvina::kit::Rect w{{0, 0}, {1280, 620}};
  struct Case {
    float x, y;
    Z want;
  } cases[] = {
      {12, 12, Z::NorthWest}, {13, 5, Z::North},    {12, 608, Z::SouthWest}, {1268, 12, Z::NorthEast},
      {1268, 608, Z::SouthEast}, {3, 300, Z::West}, {7, 300, Z::West},       {8, 300, Z::None},
      {1273, 300, Z::East},   {640, 7, Z::North},   {640, 613, Z::South},    {640, 300, Z::None},
      {13, 13, Z::None},      {1267, 614, Z::South},
  };
  for (const auto& c : cases) EXPECT_EQ(resize_zone({c.x, c.y}, w), c.want) << c.x << "," << c.y;
}
