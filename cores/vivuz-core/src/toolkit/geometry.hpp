#pragma once
// Points, vectors and rectangles in logical points, and the premultiplied
// 8-bit colour every painter call takes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace corvina::kit {

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
  friend constexpr Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
  friend constexpr bool operator==(Vec2, Vec2) = default;
  float length() const { return std::hypot(x, y); }
};
using Pos2 = Vec2;

struct Rect {
  Pos2 min;
  Pos2 max;
  static constexpr Rect from_min_size(Pos2 p, Vec2 s) { return {p, p + s}; }
  static constexpr Rect from_center_size(Pos2 c, Vec2 s) {
    return {{c.x - s.x * 0.5f, c.y - s.y * 0.5f}, {c.x + s.x * 0.5f, c.y + s.y * 0.5f}};
  }
  static constexpr Rect everything() { return {{-1e30f, -1e30f}, {1e30f, 1e30f}}; }
  static constexpr Rect nothing() { return {{1e30f, 1e30f}, {-1e30f, -1e30f}}; }
  constexpr float width() const { return max.x - min.x; }
  constexpr float height() const { return max.y - min.y; }
  constexpr Vec2 size() const { return {width(), height()}; }
  constexpr Pos2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
  constexpr bool contains(Pos2 p) const {
    return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y;
  }
  constexpr bool is_positive() const { return min.x < max.x && min.y < max.y; }
  constexpr Rect expand(float d) const { return {{min.x - d, min.y - d}, {max.x + d, max.y + d}}; }
  constexpr Rect shrink(float d) const { return expand(-d); }
  constexpr Rect translate(Vec2 d) const { return {min + d, max + d}; }
  constexpr Rect intersect(Rect o) const {
    return {{std::max(min.x, o.min.x), std::max(min.y, o.min.y)},
            {std::min(max.x, o.max.x), std::min(max.y, o.max.y)}};
  }
  constexpr Rect union_with(Rect o) const {
    return {{std::min(min.x, o.min.x), std::min(min.y, o.min.y)},
            {std::max(max.x, o.max.x), std::max(max.y, o.max.y)}};
  }
  friend constexpr bool operator==(Rect, Rect) = default;
};

// Stored bytes are premultiplied by alpha: (r, g, b) <= a always holds for
// colours built through the constructors below.
struct Color32 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;

  static constexpr Color32 transparent() { return {0, 0, 0, 0}; }
  static constexpr Color32 black() { return {0, 0, 0, 255}; }
  static constexpr Color32 white() { return {255, 255, 255, 255}; }
  static constexpr Color32 from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {r, g, b, 255};
  }
  static constexpr Color32 from_rgba_premultiplied(std::uint8_t r, std::uint8_t g,
                                                   std::uint8_t b, std::uint8_t a) {
    return {r, g, b, a};
  }
  // round(x * a / 255) as floor(x * a / 255 + 0.5); alpha 0 clears all bytes.
  static Color32 from_rgba_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                        std::uint8_t a);
  // A hex colour "#RRGGBB" given as 0xRRGGBB, opaque.
  static constexpr Color32 hex(std::uint32_t rgb) {
    return {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb), 255};
  }
  // Inverse of the premultiplication: round(x * 255 / a), clamped.
  std::array<std::uint8_t, 4> to_rgba_unmultiplied() const;
  // Multiplies in linear light: each colour channel is decoded from sRGB,
  // scaled and encoded again; alpha is linear already.
  Color32 linear_multiply(float factor) const;
  // Plain byte multiply of all four channels (a gamma-space fade).
  Color32 gamma_multiply(float factor) const;
  constexpr bool is_opaque() const { return a == 255; }
  friend constexpr bool operator==(Color32, Color32) = default;
};

// sRGB transfer in both directions, on 0..1 floats and 0..255 bytes.
float linear_from_srgb_byte(std::uint8_t byte);
std::uint8_t srgb_byte_from_linear(float linear);

struct Stroke {
  float width = 0.0f;
  Color32 color;
  constexpr bool is_empty() const { return width <= 0.0f || color.a == 0; }
  friend constexpr bool operator==(Stroke, Stroke) = default;
};

// Where a stroke of a closed shape lies relative to its outline.
enum class StrokeKind : std::uint8_t { Inside, Middle, Outside };

struct CornerRadius {
  float nw = 0.0f, ne = 0.0f, sw = 0.0f, se = 0.0f;
  static constexpr CornerRadius same(float r) { return {r, r, r, r}; }
  constexpr bool is_zero() const { return nw <= 0 && ne <= 0 && sw <= 0 && se <= 0; }
  constexpr CornerRadius grow(float d) const {
    return {std::max(0.0f, nw + d), std::max(0.0f, ne + d), std::max(0.0f, sw + d),
            std::max(0.0f, se + d)};
  }
  friend constexpr bool operator==(CornerRadius, CornerRadius) = default;
};

struct Margin {
  float left = 0.0f, right = 0.0f, top = 0.0f, bottom = 0.0f;
  static constexpr Margin same(float m) { return {m, m, m, m}; }
  constexpr Vec2 sum() const { return {left + right, top + bottom}; }
  friend constexpr bool operator==(Margin, Margin) = default;
};

struct Shadow {
  Vec2 offset;
  float blur = 0.0f;
  float spread = 0.0f;
  Color32 color;
  friend constexpr bool operator==(Shadow, Shadow) = default;
};

}  // namespace corvina::kit
