#pragma once
// Shaded surfaces: a rounded rectangle with a top-to-bottom gradient, and a
// drop shadow under a rounded rectangle.
#include <cstdint>

#include "toolkit/painter.hpp"

namespace corvina::kit {

// Corner radii as bytes, north-west, north-east, south-west, south-east.
struct CornerBytes {
  std::uint8_t nw = 0, ne = 0, sw = 0, se = 0;
  static constexpr CornerBytes same(std::uint8_t r) { return {r, r, r, r}; }
  constexpr CornerRadius radius() const { return {float(nw), float(ne), float(sw), float(se)}; }
};

struct ShadowBytes {
  Color32 color;
  std::int8_t offset_x = 0, offset_y = 0;
  std::uint8_t blur = 0;
  std::uint8_t spread = 0;
};

void paint_gradient_rect(Painter& painter, Rect rect, CornerBytes radius, Color32 top, Color32 bottom);
void paint_drop_shadow(Painter& painter, Rect rect, CornerBytes radius, ShadowBytes shadow);

}  // namespace corvina::kit
