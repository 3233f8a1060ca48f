#pragma once
// The application's colour arithmetic on 8-bit premultiplied RGBA, the form
// the toolkit stores and paints.
#include <cstdint>

#include "toolkit/geometry.hpp"

namespace corvina::ui {

using Rgba = kit::Color32;  // premultiplied

// Unmultiplied bytes to premultiplied: round(x * a / 255); alpha 0 clears all.
Rgba premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// round(a + (b - a) * t) on each stored channel, t clamped to 0..1, the
// result read as an unmultiplied colour.
Rgba blend_color(Rgba a, Rgba b, float t);

// All four premultiplied channels times f, rounded and clamped.
Rgba scaled(Rgba c, float f);

// The opaque colour's RGB with alpha round(clamp(opacity, 0, 1) * 255).
Rgba with_opacity(Rgba opaque, float opacity);

}  // namespace corvina::ui
