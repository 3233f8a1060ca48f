/*
 * Builds small triangle meshes whose colours sit on the vertices, so that drawing them blends from
 * one to the next. The mesh functions only compute and return an empty mesh when there is too
 * little to draw; the paint functions pass their result through add(), which drops empty ones.
 * Nothing is kept between calls.
 */
#include "ui/wash.hpp"

#include "components/oled_screen/paint.hpp"

#include <algorithm>
#include <cmath>

namespace corvina::ui::wash {

namespace {

// The negated test also turns NaN into 0, which a plain "less than" would let through to the
// rounding. Halves round up: 0.5 gives 127.5 and so 128.
std::uint8_t alpha_of(float opacity) {
  if (!(opacity >= 0.0f)) opacity = 0.0f;
  if (opacity > 1.0f) opacity = 1.0f;
  return static_cast<std::uint8_t>(std::lround(opacity * 255.0f));
}

// The alpha of c is ignored and its channels are multiplied by a, so c must be opaque; a
// premultiplied colour would be darkened twice.
Rgba with_alpha(Rgba c, std::uint8_t a) { return premultiplied(c.r, c.g, c.b, a); }

// Needs n of at least 2, or it divides by zero; callers return earlier. Five points give 0, 0.25,
// 0.5, 0.75 and 1, whatever their spacing.
float t_of(std::size_t i, std::size_t n) { return float(i) / float(n - 1); }


}  // namespace

Rgba with_opacity(Rgba opaque, float opacity) { return with_alpha(opaque, alpha_of(opacity)); }

Mesh corner_gradient(Point min, Point max, Rgba tl, Rgba tr, Rgba br, Rgba bl) {
  Mesh m;
  // Written as negations so that NaN corners are rejected along with swapped ones.
  if (!(max.x - min.x > 1.0f) || !(max.y - min.y > 1.0f)) return m;
  m.vertices.reserve(4);
  m.colored_vertex({min.x, min.y}, tl);
  m.colored_vertex({max.x, min.y}, tr);
  m.colored_vertex({max.x, max.y}, br);
  m.colored_vertex({min.x, max.y}, bl);
  // Two triangles share the diagonal from top left to bottom right, so the indices depend on the
  // order of the vertices above.
  m.indices = {0, 1, 2, 0, 2, 3};
  return m;
}


Mesh feathered_stroke(std::span<const Point> points, Rgba start, Rgba end, float core, float feather, float opacity) {
  const std::size_t n = points.size();
  // Just above this limit the alpha already rounds to 1, as 0.002 × 255 is 0.51.
  if (n < 2 || !(opacity > 0.002f)) return {};
  const std::uint8_t alpha = alpha_of(std::min(opacity, 1.0f));
  return kit::oled_screen::feathered_rails(std::vector<Point>(points.begin(), points.end()), core, feather,
                                           [&](std::size_t i) { return with_alpha(blend_color(start, end, t_of(i, n)), alpha); });
}

Mesh area_gradient(std::span<const Point> points, Rgba start, Rgba end, float baseline_y, float top_opacity,
                   float bottom_opacity) {
  Mesh m;
  const std::size_t n = points.size();
  if (n < 2) return m;
  const std::uint8_t top = alpha_of(top_opacity), bottom = alpha_of(bottom_opacity);
  m.vertices.reserve(2 * n);
  m.indices.reserve(6 * (n - 1));
  // Each point adds two vertices, its own at 2i and the one on the baseline at 2i + 1.
  for (std::size_t i = 0; i < n; ++i) {
    Rgba c = blend_color(start, end, t_of(i, n));
    m.colored_vertex(points[i], with_alpha(c, top));
    m.colored_vertex({points[i].x, baseline_y}, with_alpha(c, bottom));
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    // Splits the strip between two neighbours: i = 0 gives triangles 0, 1, 2 and 1, 3, 2. Three
    // points make 6 vertices and 12 indices.
    m.indices.insert(m.indices.end(), {2 * i, 2 * i + 1, 2 * i + 2, 2 * i + 1, 2 * i + 3, 2 * i + 2});
  }
  return m;
}

namespace {
void add(kit::Painter& painter, Mesh mesh) {
  if (!mesh.vertices.empty()) painter.mesh(std::move(mesh));
}
}  // namespace

void paint_corner_gradient(kit::Painter& painter, kit::Rect r, Rgba tl, Rgba tr, Rgba br, Rgba bl) {
  add(painter, corner_gradient(r.min, r.max, tl, tr, br, bl));
}

void paint_feathered_stroke(kit::Painter& painter, std::span<const Point> points, Rgba start, Rgba end, float core,
                            float feather, float opacity) {
  add(painter, feathered_stroke(points, start, end, core, feather, opacity));
}

void paint_area_gradient(kit::Painter& painter, std::span<const Point> points, Rgba start, Rgba end, float baseline_y,
                         float top_opacity, float bottom_opacity) {
  add(painter, area_gradient(points, start, end, baseline_y, top_opacity, bottom_opacity));
}

}  // namespace corvina::ui::wash
