#pragma once
// Shorthands the drawing routines are written in: grid units throughout,
// one call per shape of a drawing's table.
#include <cmath>
#include <numbers>
#include <vector>

#include "icons/icon.hpp"

namespace corvina::kit::icon_draw {

inline constexpr float kPi = std::numbers::pi_v<float>;
inline constexpr float kDeg = kPi / 180.0f;

using I = IconKind;

// The routine's own range check: the kind minus the first, read unsigned.
inline bool in_range(IconKind kind, unsigned first, unsigned last) {
  return unsigned(kind) - first <= last - first;
}

template <std::size_t N>
void polyline(const IconCanvas& c, const Pos2 (&pts)[N]) {
  icon_polyline(c, pts, N);
}
template <std::size_t N>
void polyline_r(const IconCanvas& c, float r, const Pos2 (&pts)[N]) {
  icon_polyline_radius(c, pts, N, r);
}
template <std::size_t N>
void outline(const IconCanvas& c, float r, const Pos2 (&pts)[N]) {
  icon_outline(c, pts, N, r);
}
inline void polyline_r(const IconCanvas& c, float r, const std::vector<Pos2>& pts) {
  icon_polyline_radius(c, pts.data(), pts.size(), r);
}
inline void outline(const IconCanvas& c, float r, const std::vector<Pos2>& pts) {
  icon_outline(c, pts.data(), pts.size(), r);
}
inline void triangle(const IconCanvas& c, float r, Pos2 a, Pos2 b, Pos2 d) {
  const Pos2 pts[3] = {a, b, d};
  icon_fill_triangle(c, pts, r);
}
inline void seg(const IconCanvas& c, float x0, float y0, float x1, float y1, float w = 1.42f) {
  icon_segment(c, x0, y0, x1, y1, w);
}
inline void circle(const IconCanvas& c, float x, float y, float r) { icon_circle(c, x, y, r); }
inline void dot(const IconCanvas& c, float x, float y, float r) { icon_dot(c, x, y, r); }
inline void rect(const IconCanvas& c, float x0, float y0, float x1, float y1, float r) {
  icon_rect(c, x0, y0, x1, y1, r, IconStrokePlace::Inside);
}
inline void rect_centred(const IconCanvas& c, float x0, float y0, float x1, float y1, float r) {
  icon_rect(c, x0, y0, x1, y1, r, IconStrokePlace::Centred);
}
inline void filled_rect(const IconCanvas& c, float x0, float y0, float x1, float y1, float r) {
  icon_filled_rect(c, x0, y0, x1, y1, r);
}

// Open strokes with caps: arcs, elliptic arcs and cubics of n steps.
inline void arc(const IconCanvas& c, float cx, float cy, float r, float a, float b, int n) {
  icon_stroke_path(c, icon_arc_points(c, {cx, cy}, r, a, b, n, 0, n));
}
inline void earc(const IconCanvas& c, float cx, float cy, float rx, float ry, float a, float b, int n) {
  icon_stroke_path(c, icon_ellipse_arc_points(c, {cx, cy}, rx, ry, a, b, n, 0, n));
}
inline void cubic(const IconCanvas& c, Pos2 p0, Pos2 p1, Pos2 p2, Pos2 p3, int n) {
  icon_stroke_path(c, icon_bezier_points(c, p0, p1, p2, p3, n, 0, n));
}
// A whole ellipse as one closed path: no fill, no rounding, no caps.
inline void ellipse(const IconCanvas& c, float cx, float cy, float rx, float ry, int n) {
  std::vector<Pos2> pts = icon_ellipse_points(c, cx, cy, rx, ry, n, 0, n);
  if (pts.size() >= 3) c.painter->add(PathShape{std::move(pts), true, Color32::transparent(), c.stroke()});
}

// Grid-point runs appended to a longer list that is rounded and stroked whole.
inline void add_arc(std::vector<Pos2>& g, Pos2 ctr, float r, float a, float b, int n, int k0, int k1) {
  for (int k = k0; k <= k1; ++k) {
    const float f = float(k) / float(n);
    const float t = f * b + (1.0f - f) * a;
    g.push_back({ctr.x + r * std::cos(t), ctr.y + r * std::sin(t)});
  }
}
inline void add_cubic(std::vector<Pos2>& g, Pos2 p0, Pos2 p1, Pos2 p2, Pos2 p3, int n, int k0, int k1) {
  for (int k = k0; k <= k1; ++k) {
    const float f = float(k) / float(n), u = 1.0f - f;
    const float b0 = u * u * u, b1 = 3 * u * u * f, b2 = 3 * u * f * f, b3 = f * f * f;
    g.push_back({b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x, b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y});
  }
}
// Segments radiating about (10, 10) at k × 45°, inner end first.
inline void spokes(const IconCanvas& c, float inner, float outer) {
  for (int k = 0; k < 8; ++k) {
    const float a = float(k) * 45.0f * kDeg;
    seg(c, 10 + inner * std::cos(a), 10 + inner * std::sin(a), 10 + outer * std::cos(a), 10 + outer * std::sin(a));
  }
}

}  // namespace corvina::kit::icon_draw
