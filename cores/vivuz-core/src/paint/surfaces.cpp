/*
 * Paints a rounded rectangle with a vertical colour gradient, and a drop shadow for such shapes.
 * The gradient is a mesh of horizontal rows: row heights are collected, sorted and thinned, then
 * each row gets a left and a right vertex, pulled in where a corner curves, and neighbouring rows
 * are joined by two triangles. The shadow is moved and grown here before it reaches the painter.
 */
#include "paint/surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace corvina::kit {

namespace {

constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0f;

// How far a corner of radius r pushes the edge in at depth d from its side.
float corner_inset(float r, float d) {
  // For r = 8 the inset is 8 at d = 0, about 1.07 at d = 4 and 0 at d = 8.
  const float q = r - d;
  return std::max(0.0f, r - std::sqrt(std::max(r * r - q * q, 0.0f)));
}

std::uint8_t mix_byte(std::uint8_t a, std::uint8_t b, float s) {
  const float v = std::round(float(a) + (float(b) - float(a)) * s);
  return std::uint8_t(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

void paint_gradient_rect(Painter& painter, Rect rect, CornerBytes radius, Color32 top, Color32 bottom) {
  const float w = rect.width(), h = rect.height();
  // Written as a negated test so that NaN sizes are turned away too.
  if (!(w > 0.5f) || !(h > 0.5f)) return;
  if (top == bottom) {
    painter.rect_filled(rect, radius.radius(), top);
    return;
  }
  const float limit = std::max(std::min(w, h) / 2.0f, 0.0f);
  const float nw = std::min(float(radius.nw), limit), ne = std::min(float(radius.ne), limit);
  const float sw = std::min(float(radius.sw), limit), se = std::min(float(radius.se), limit);
  const float r_top = std::max(nw, ne), r_bottom = std::max(sw, se);
  const float y0 = rect.min.y, y1 = rect.max.y;

  std::vector<float> rows;
  rows.reserve(49);
  if (r_top > 0.5f) {
    // Cosine spacing packs the rows close to the edge, where the corner curves in fastest: the
    // first step covers only about 2 percent of the radius.
    for (int k = 0; k <= 8; ++k) rows.push_back(y0 + (1.0f - std::cos(float(k) / 8.0f * kHalfPi)) * r_top);
  } else {
    rows.push_back(y0);
  }
  const float a = std::min(y0 + r_top, rect.center().y);
  const float b = std::max(y1 - r_bottom, a);
  if (b - a > 1.0f)
    for (int j = 1; j <= 31; ++j) rows.push_back(float(j) / 32.0f * b + (1.0f - float(j) / 32.0f) * a);
  if (r_bottom > 0.5f) {
    for (int k = 0; k <= 8; ++k) rows.push_back(y1 - (1.0f - std::sin(float(k) / 8.0f * kHalfPi)) * r_bottom);
  } else {
    rows.push_back(y1);
  }
  std::sort(rows.begin(), rows.end());
  std::vector<float> kept;
  kept.reserve(rows.size());
  // Rows closer than 0.05 pixels to the last kept one are dropped, which removes repeats where the
  // sections meet.
  for (float y : rows)
    if (kept.empty() || y - kept.back() >= 0.05f) kept.push_back(y);
  if (kept.size() < 2) {
    painter.rect_filled(rect, radius.radius(), top);
    return;
  }

  Mesh mesh;
  mesh.vertices.reserve(kept.size() * 2);
  const float cx = rect.center().x;
  for (float y : kept) {
    const float d_top = y - y0, d_bottom = y1 - y;
    auto side_inset = [&](float r_upper, float r_lower) {
      float inset = 0.0f;
      if (r_upper > 0.2f && d_top < r_upper) inset = std::max(inset, corner_inset(r_upper, d_top));
      if (r_lower > 0.2f && d_bottom < r_lower) inset = std::max(inset, corner_inset(r_lower, d_bottom));
      return inset;
    };
    const float x_left = std::min(rect.min.x + side_inset(nw, sw), cx);
    const float x_right = std::max(rect.max.x - side_inset(ne, se), x_left);
    const float t = std::clamp(d_top / std::max(h, 1.0f), 0.0f, 1.0f);
    // Eases the blend at both ends: a quarter of the way down, s is about 0.16.
    const float s = t * t * (3.0f - 2.0f * t);
    const Color32 c{mix_byte(top.r, bottom.r, s), mix_byte(top.g, bottom.g, s), mix_byte(top.b, bottom.b, s),
                    mix_byte(top.a, bottom.a, s)};
    mesh.colored_vertex({x_left, y}, c);
    mesh.colored_vertex({x_right, y}, c);
  }
  for (std::uint32_t i = 0; i + 1 < kept.size(); ++i) {
    // Row i owns vertices 2i (left) and 2i + 1 (right), so the two vertices above have to be added
    // in that order.
    const std::uint32_t l = 2 * i;
    mesh.add_triangle(l, l + 1, l + 3);
    mesh.add_triangle(l, l + 3, l + 2);
  }
  painter.mesh(std::move(mesh));
}

void paint_drop_shadow(Painter& painter, Rect rect, CornerBytes radius, ShadowBytes s) {
  if (!(rect.width() > 1.0f) || !(rect.height() > 1.0f) || s.color.a == 0) return;
  // The sum is taken as int and capped at 255, so a large spread cannot wrap round to a small
  // radius.
  auto grow = [&s](std::uint8_t r) { return float(std::min(255, int(r) + int(s.spread))); };
  const CornerRadius grown{grow(radius.nw), grow(radius.ne), grow(radius.sw), grow(radius.se)};
  const Rect moved = rect.translate({float(s.offset_x), float(s.offset_y)}).expand(float(s.spread));
  // Already placed and grown: the shadow shape itself adds no offset or spread.
  painter.shadow(moved, grown, Shadow{{0, 0}, float(s.blur), 0.0f, s.color});
}

}  // namespace corvina::kit
