// The responsive layout density and its hysteresis.
#include <gtest/gtest.h>

#include "ui/density.hpp"

using corvina::ui::LayoutDensity;
using corvina::ui::next_density;

// Without a stored value the limits are 760 x 560 for Roomy and 560 x 400 for Medium. A stored
// value shifts them by 24: down to 736 and 536 wide for staying, up to 784 and 584 for climbing.
// Both sides must meet the limit, so 900 x 520 is only Medium.
TEST(LayoutDensity, ThresholdsDependOnTheStoredValue) {
  constexpr auto R = LayoutDensity::Roomy, M = LayoutDensity::Medium, C = LayoutDensity::Compact;
  struct Case {
    std::optional<LayoutDensity> stored;
    float w, h;
    LayoutDensity want;
  } cases[] = {
      {std::nullopt, 1280, 620, R}, {std::nullopt, 760, 560, R}, {std::nullopt, 900, 520, M},
      {std::nullopt, 560, 400, M},  {std::nullopt, 559, 400, C}, {std::nullopt, 560, 399, C},
      // Roomy holds down to 736 x 536.
      {R, 736, 536, R}, {R, 735, 536, M}, {R, 800, 535, M}, {R, 536, 376, M}, {R, 535, 376, C},
      // Medium climbs only at 784 x 584.
      {M, 783, 600, M}, {M, 784, 584, R}, {M, 900, 520, M}, {M, 536, 376, M}, {M, 536, 375, C},
      // Compact needs 584 x 424 for Medium.
      {C, 583, 500, C}, {C, 584, 424, M}, {C, 600, 423, C}, {C, 784, 584, R},
  };
  for (const auto& c : cases) {
    // Prints -1 when nothing was stored.
    EXPECT_EQ(next_density(c.stored, c.w, c.h, false), c.want)
        << (c.stored ? int(*c.stored) : -1) << " " << c.w << "x" << c.h;
  }
}

TEST(LayoutDensity, HeldButtonFreezesAStoredValueOnly) {
  // A held button keeps the stored density whatever the size. With none stored there is nothing to
  // keep, so the size decides.
  EXPECT_EQ(next_density(LayoutDensity::Compact, 1280, 620, true), LayoutDensity::Compact);
  EXPECT_EQ(next_density(LayoutDensity::Roomy, 300, 200, true), LayoutDensity::Roomy);
  EXPECT_EQ(next_density(std::nullopt, 300, 200, true), LayoutDensity::Compact);
  // Growing a 900 x 520 window: Medium, and Roomy only from 784 x 584.
  auto d = next_density(std::nullopt, 900, 520, false);
  EXPECT_EQ(d, LayoutDensity::Medium);
  // Each result is fed back as the stored value, so 583 misses the raised limit of 584 although it
  // exceeds 560.
  d = next_density(d, 900, 583, false);
  EXPECT_EQ(d, LayoutDensity::Medium);
  d = next_density(d, 900, 584, false);
  EXPECT_EQ(d, LayoutDensity::Roomy);
}
