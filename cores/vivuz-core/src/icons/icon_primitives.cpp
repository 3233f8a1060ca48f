/*
 * Turns icon shapes given on a 20 by 20 grid into painter calls in screen space. paint_icon fits a
 * square canvas into the target rectangle and offers the kind to the group painters one after
 * another. The path helpers take grid points, round their corners first and map them to the screen
 * after that, so corner radii are in grid units. The arc, curve and ellipse builders return points
 * that are already mapped, and these may go to icon_stroke_path but not to a helper that maps
 * again.
 */
#include <cmath>
#include <numbers>

#include "icons/icon.hpp"

namespace corvina::kit {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kDefaultCornerRadius = 0.38f;

std::vector<Pos2> to_screen(const IconCanvas& c, const std::vector<Pos2>& grid) {
  std::vector<Pos2> out;
  out.reserve(grid.size());
  for (Pos2 p : grid) out.push_back(c.map(p));
  return out;
}

}  // namespace

// With no width or a fully transparent colour this gives an empty stroke.
Stroke IconCanvas::stroke() const {
  if (stroke_width <= 0.0f || stroke_color.a == 0) return {};
  return {stroke_width, stroke_color};
}

// Replaces each corner with six points on an arc that touches both of its sides. Open paths keep
// their end points. For a right angle with long sides and radius 0.38, the arc starts 0.38 along
// each side and its centre lies about 0.54 from the corner. Fewer than three points or a tiny
// radius return the input as it is.
std::vector<Pos2> icon_round_corners(const Pos2* pts, std::size_t n, bool closed, float radius) {
  std::vector<Pos2> out(pts, pts + n);
  if (n < 3 || radius <= 0.02f) return out;
  out.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const Pos2 p = pts[i];
    if (!closed && (i == 0 || i + 1 == n)) {
      out.push_back(p);
      continue;
    }
    const Pos2 a = pts[(i + n - 1) % n];
    const Pos2 b = pts[(i + 1) % n];
    const float la = (a - p).length(), lb = (b - p).length();
    // A neighbour on the same spot gives no direction, and dividing by its length would fail, so
    // the point is kept.
    if (la < 0.0001f || lb < 0.0001f) {
      out.push_back(p);
      continue;
    }
    const Vec2 u = (a - p) * (1.0f / la), v = (b - p) * (1.0f / lb);
    // Float error can push the product slightly past 1, where acos returns NaN.
    const float dot = std::clamp(u.x * v.x + u.y * v.y, -1.0f, 1.0f);
    // Nearly straight or nearly reversed: the point stays sharp.
    if (std::fabs(dot) > 0.996f) {
      out.push_back(p);
      continue;
    }
    const float h = std::acos(dot) / 2.0f;
    const float tan_h = std::tan(h), sin_h = std::sin(h);
    if (std::fabs(tan_h) < 0.0001f || std::fabs(sin_h) < 0.0001f) {
      out.push_back(p);
      continue;
    }
    // Taking at most 45 percent of a side keeps the arcs of two corners that share it from
    // overlapping. With sides of length 1, a right angle and radius 1, d and r both become 0.45.
    const float d = std::min({radius / tan_h, 0.45f * la, 0.45f * lb});
    const float r = d * tan_h;
    const Vec2 bis = u + v;
    const float bl = bis.length();
    if (r < 0.03f || bl < 0.0001f) {
      out.push_back(p);
      continue;
    }
    const Pos2 centre = p + bis * (1.0f / bl * r / sin_h);
    const Pos2 t1 = p + u * d, t2 = p + v * d;
    const float a1 = std::atan2(t1.y - centre.y, t1.x - centre.x);
    const float a2 = std::atan2(t2.y - centre.y, t2.x - centre.x);
    // atan2 jumps at half a turn, so the difference can be a full turn off. From 3.0 to -3.0 it is
    // -6.0, which the loops turn into about 0.28, the short way round.
    float sweep = a2 - a1;
    while (sweep > kPi) sweep -= 2.0f * kPi;
    while (sweep < -kPi) sweep += 2.0f * kPi;
    for (int k = 0; k <= 5; ++k) {
      const float t = a1 + sweep * float(k) / 5.0f;
      out.push_back({centre.x + r * std::cos(t), centre.y + r * std::sin(t)});
    }
  }
  return out;
}

void icon_stroke_path(const IconCanvas& c, std::vector<Pos2> pts) {
  if (pts.size() < 2) return;
  // The ends are copied first because the next call moves the points away.
  const Pos2 first = pts.front(), last = pts.back();
  c.painter->line(std::move(pts), c.stroke());
  // Caps on a translucent stroke would show darker where they overlap it.
  if (c.fill_color.a == 255) {
    c.painter->circle_filled(first, c.stroke_width / 2.0f, c.fill_color);
    c.painter->circle_filled(last, c.stroke_width / 2.0f, c.fill_color);
  }
}

void icon_polyline_radius(const IconCanvas& c, const Pos2* pts, std::size_t n, float radius) {
  icon_stroke_path(c, to_screen(c, icon_round_corners(pts, n, false, radius)));
}

void icon_polyline(const IconCanvas& c, const Pos2* pts, std::size_t n) {
  icon_polyline_radius(c, pts, n, kDefaultCornerRadius);
}

void icon_outline(const IconCanvas& c, const Pos2* pts, std::size_t n, float radius) {
  if (n < 3) return;
  // The fill is transparent and only the stroke shows, which is why notched shapes such as a star
  // can go through a call meant for convex polygons.
  c.painter->convex_polygon(to_screen(c, icon_round_corners(pts, n, true, radius)), Color32::transparent(),
                            c.stroke());
}

void icon_fill_triangle(const IconCanvas& c, const Pos2 pts[3], float radius) {
  c.painter->convex_polygon(to_screen(c, icon_round_corners(pts, 3, true, radius)), c.fill_color, {});
}

// Draws the line as one filled capsule, so its round ends never overlap the body and a translucent
// colour stays even. The width is in grid units: 1.42 at a unit of 0.5 gives a half width of
// 0.355, which is raised to 0.45.
void icon_segment(const IconCanvas& c, float x0, float y0, float x1, float y1, float width) {
  const Pos2 s = c.map({x0, y0}), e = c.map({x1, y1});
  // Never thinner than 0.9 px, so hairline icons stay visible.
  const float half = std::max(width * c.unit / 2.0f, 0.45f);
  // Without length there is no direction, so a dot is drawn.
  if ((e - s).length() < 0.001f) {
    c.painter->circle_filled(s, half, c.fill_color);
    return;
  }
  const float theta = std::atan2(e.y - s.y, e.x - s.x);
  std::vector<Pos2> pts;
  pts.reserve(14);
  const float step = kPi / 6.0f;
  // Seven points go round the far end from -90 to +90 degrees off the line's direction. The next
  // loop carries on round the near end, so the outline runs one way without crossing itself.
  for (int k = 0; k <= 6; ++k) {
    const float t = theta - kPi / 2.0f + float(k) * step;
    pts.push_back({e.x + half * std::cos(t), e.y + half * std::sin(t)});
  }
  for (int k = 0; k <= 6; ++k) {
    const float t = theta + kPi / 2.0f + float(k) * step;
    pts.push_back({s.x + half * std::cos(t), s.y + half * std::sin(t)});
  }
  c.painter->convex_polygon(std::move(pts), c.fill_color, {});
}

float icon_corner_pixels(const IconCanvas& c, float r) {
  const float px = std::round(r * c.unit);
  // The finite test comes first because clamp would let NaN through.
  return std::isfinite(px) ? std::clamp(px, 0.0f, 127.0f) : 0.0f;
}

void icon_rect(const IconCanvas& c, float x0, float y0, float x1, float y1, float r, IconStrokePlace place) {
  c.painter->rect(Rect{c.map({x0, y0}), c.map({x1, y1})}, CornerRadius::same(icon_corner_pixels(c, r)),
                  Color32::transparent(), c.stroke(),
                  place == IconStrokePlace::Inside ? StrokeKind::Inside : StrokeKind::Middle);
}

void icon_rounded_rect(const IconCanvas& c, float x0, float y0, float x1, float y1, float r) {
  icon_rect(c, x0, y0, x1, y1, r, IconStrokePlace::Inside);
}

void icon_filled_rect(const IconCanvas& c, float x0, float y0, float x1, float y1, float r) {
  c.painter->rect_filled(Rect{c.map({x0, y0}), c.map({x1, y1})}, CornerRadius::same(icon_corner_pixels(c, r)),
                         c.fill_color);
}

void icon_circle(const IconCanvas& c, float x, float y, float r) {
  c.painter->circle_stroke(c.map({x, y}), r * c.unit, c.stroke());
}

void icon_dot(const IconCanvas& c, float x, float y, float r) {
  c.painter->circle_filled(c.map({x, y}), std::max(r * c.unit, 0.75f), c.fill_color);
}

// Splits the arc from a to b into n steps and returns steps first to last, both included, so a
// caller can leave out a joint it already has. Zero or fewer steps give an empty list instead of a
// division by zero.
std::vector<Pos2> icon_ellipse_arc_points(const IconCanvas& c, Pos2 centre, float rx, float ry, float a, float b,
                                          int n, int first, int last) {
  std::vector<Pos2> out;
  if (n <= 0) return out;
  for (int k = first; k <= last; ++k) {
    const float f = float(k) / float(n);
    const float t = f * b + (1.0f - f) * a;
    out.push_back(c.map({centre.x + rx * std::cos(t), centre.y + ry * std::sin(t)}));
  }
  return out;
}

std::vector<Pos2> icon_arc_points(const IconCanvas& c, Pos2 centre, float radius, float a, float b, int n, int first,
                                  int last) {
  return icon_ellipse_arc_points(c, centre, radius, radius, a, b, n, first, last);
}

std::vector<Pos2> icon_bezier_points(const IconCanvas& c, Pos2 p0, Pos2 p1, Pos2 p2, Pos2 p3, int n, int first,
                                     int last) {
  std::vector<Pos2> out;
  if (n <= 0) return out;
  for (int k = first; k <= last; ++k) {
    const float f = float(k) / float(n), g = 1.0f - f;
    const float w0 = g * g * g, w1 = 3.0f * g * g * f, w2 = 3.0f * g * f * f, w3 = f * f * f;
    out.push_back(c.map({w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y}));
  }
  return out;
}

// Here end is not included: on a full loop, step n would be step 0 again.
std::vector<Pos2> icon_ellipse_points(const IconCanvas& c, float cx, float cy, float rx, float ry, int n, int first,
                                      int end) {
  std::vector<Pos2> out;
  if (n <= 0) return out;
  for (int k = first; k < end; ++k) {
    const float t = 6.2831855f * float(k) / float(n);
    out.push_back(c.map({cx + rx * std::cos(t), cy + ry * std::sin(t)}));
  }
  return out;
}

void paint_icon(IconKind kind, Painter& painter, Rect rect, Color32 color) {
  const float w = rect.width(), h = rect.height();
  // std::min returns its first argument when a comparison with NaN fails. A NaN height therefore
  // already yields the width, and only a NaN width needs its own check.
  const float side = std::isnan(w) ? h : std::min(w, h);
  if (!std::isfinite(side) || side <= 0.0f) return;
  IconCanvas c;
  c.painter = &painter;
  c.unit = side / 20.0f;
  const Pos2 centre = rect.center();
  // Centres the square. A 40 by 24 rectangle gives side 24 and unit 1.2, with the origin 8 pixels
  // in from the left.
  c.origin = {centre.x - side / 2.0f, centre.y - side / 2.0f};
  c.stroke_width = 1.42f * c.unit;
  c.stroke_color = color;
  c.fill_color = color;
  if (std::uint8_t(kind) >= kIconKindCount) return;
  // The chain stops at the first painter that returns true, so at most one group draws the icon.
  if (paint_navigation_icons(kind, c) || paint_layout_icons(kind, c) || paint_file_icons(kind, c) ||
      paint_edit_icons(kind, c) || paint_media_icons(kind, c) || paint_status_icons(kind, c) ||
      paint_tech_icons(kind, c) || paint_business_icons(kind, c) || paint_device_icons(kind, c))
    return;
  paint_social_icons(kind, c);
}

}  // namespace corvina::kit
