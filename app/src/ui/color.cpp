/*
 * Blending, scaling and opacity all work in floats and come back to bytes through one rounding,
 * clamping helper.
 */
#include "ui/color.hpp"

#include <cmath>

namespace corvina::ui {

namespace {

std::uint8_t byte_of(float v) {
  // The negated comparison also catches NaN, which becomes 0 instead of reaching lround.
  if (!(v >= 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v));
}

float clamp01(float t) {
  if (!(t >= 0.0f)) return 0.0f;
  return t > 1.0f ? 1.0f : t;
}

}  // namespace

Rgba premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) return {};
  if (a == 255) return {r, g, b, 255};
  auto mul = [a](std::uint8_t x) {
    return static_cast<std::uint8_t>(std::floor(float(x) * float(a) / 255.0f + 0.5f));
  };
  return {mul(r), mul(g), mul(b), a};
}

Rgba blend_color(Rgba a, Rgba b, float t) {
  t = clamp01(t);
  auto mix = [t](std::uint8_t x, std::uint8_t y) { return byte_of(float(x) + (float(y) - float(x)) * t); };
  return premultiplied(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a));
}

Rgba scaled(Rgba c, float f) {
  return {byte_of(float(c.r) * f), byte_of(float(c.g) * f), byte_of(float(c.b) * f), byte_of(float(c.a) * f)};
}

Rgba with_opacity(Rgba opaque, float opacity) {
  // Opacity 0.5 gives 127.5, which rounds to alpha 128, so white becomes 128 in all four channels.
  return premultiplied(opaque.r, opaque.g, opaque.b, byte_of(clamp01(opacity) * 255.0f));
}

}  // namespace corvina::ui
