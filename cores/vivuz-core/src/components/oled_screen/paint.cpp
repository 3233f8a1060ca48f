/*
 * Builds the look of a small glowing display out of plain circles and coloured triangle meshes.
 * Soft edges come from vertices that fade to transparent, so no blur pass is needed. The entry
 * point reserves the space, paints from back to front and then hands the content a canvas clipped
 * to the padded inner rectangle. The trace, area and dot painters work through that canvas, while
 * the glow and sheen painters take a bare painter because they run before the canvas exists. Style
 * setters return changed copies and ignore numbers that are not finite.
 */
#include "components/oled_screen/paint.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "components/common.hpp"
#include "toolkit/ui.hpp"

namespace corvina::kit {

// Keeps the old radius for NaN or infinity: std::clamp would let a NaN through, as its comparisons
// are all false.
OledStyle OledStyle::with_corner_radius(float r) const {
  OledStyle s = *this;
  if (std::isfinite(r)) s.corner_radius = std::clamp(r, 0.0f, 18.0f);
  return s;
}

OledStyle OledStyle::with_intensity(float k) const {
  OledStyle s = *this;
  if (std::isfinite(k)) s.intensity = std::clamp(k, 0.0f, 1.0f);
  return s;
}

// One number that is not finite rejects both, so width and height change together. Afterwards the
// width is set, so show no longer follows the available width.
OledStyle OledStyle::with_size(float w, float h) const {
  OledStyle s = *this;
  if (std::isfinite(w) && std::isfinite(h)) {
    s.width = std::max(w, 48.0f);
    s.height = std::max(h, 24.0f);
  }
  return s;
}

namespace oled_screen {

namespace {

void add(Painter& painter, Mesh mesh) { painter.mesh(std::move(mesh)); }

// Unit vector at right angles to the step from p to q: a step of (10, 0) gives (0, 1). Points that
// nearly coincide have no direction, so a fixed vector stands in for a division by zero.
Pos2 normal(Pos2 p, Pos2 q) {
  const float dx = q.x - p.x, dy = q.y - p.y;
  const float len = std::sqrt(dx * dx + dy * dy);
  if (len > 0.0001f) return {-dy / len, dx / len};
  return {0.0f, -1.0f};
}

}  // namespace

Color32 lerp_color(Color32 a, Color32 b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    // Rounds instead of truncating: from 10 to 20 at t = 0.25 gives 12.5, stored as 13.
    return std::uint8_t(std::clamp(std::round(float(x) + (float(y) - float(x)) * t), 0.0f, 255.0f));
  };
  return Color32::from_rgba_unmultiplied(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a));
}

// Fills the area between the curve and a horizontal baseline. The colour runs by point index, not
// by distance, so unevenly spaced points give an uneven gradient.
void paint_gradient_path(const OledCanvas& canvas, const std::vector<Pos2>& pts, Color32 start, Color32 end,
                         float baseline, float top, float bottom) {
  const std::size_t n = pts.size();
  if (n < 2 || !canvas.painter) return;
  top = std::clamp(top, 0.0f, 1.0f);
  bottom = std::clamp(bottom, 0.0f, 1.0f);
  Mesh m;
  m.vertices.reserve(2 * n);
  m.indices.reserve(6 * (n - 1));
  for (std::size_t i = 0; i < n; ++i) {
    const Color32 c = lerp_color(start, end, float(i) / float(n - 1));
    m.colored_vertex(pts[i], c.linear_multiply(top));
    m.colored_vertex({pts[i].x, baseline}, c.linear_multiply(bottom));
  }
  // Vertices come in pairs, even ones on the curve and odd ones on the baseline. The first step
  // joins 0, 1, 2 and 1, 3, 2 into one quad.
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    m.add_triangle(2 * i, 2 * i + 1, 2 * i + 2);
    m.add_triangle(2 * i + 1, 2 * i + 3, 2 * i + 2);
  }
  add(*canvas.painter, std::move(m));
}

// The offsets are w + f, w, -w and -(w + f) along the point's normal. The colour function runs
// once per point, in order, and is not kept after the return.
Mesh feathered_rails(const std::vector<Pos2>& pts, float w, float f, const std::function<Color32(std::size_t)>& colour) {
  Mesh m;
  const std::size_t n = pts.size();
  if (n < 2) return m;
  m.vertices.reserve(4 * n);
  m.indices.reserve(18 * (n - 1));
  for (std::size_t i = 0; i < n; ++i) {
    Pos2 nrm;
    if (i == 0) {
      nrm = normal(pts[0], pts[1]);
    } else if (i + 1 == n) {
      nrm = normal(pts[n - 2], pts[n - 1]);
    } else {
      // An inner joint uses the mean direction of its two neighbouring normals, so both segments
      // share the same four vertices and leave no gap.
      const Pos2 in = normal(pts[i - 1], pts[i]), out = normal(pts[i], pts[i + 1]);
      const Pos2 sum{in.x + out.x, in.y + out.y};
      const float len = std::sqrt(sum.x * sum.x + sum.y * sum.y);
      if (len > 0.0001f) {
        const Pos2 u{sum.x / len, sum.y / len};
        // A miter, limited so that sharp turns do not spike.
        const float s = std::min(1.0f / std::max(std::fabs(u.x * in.x + u.y * in.y), 0.45f), 1.65f);
        nrm = {u.x * s, u.y * s};
      } else {
        // The path doubles back on itself here and the two normals cancel out, so there is no mean
        // to normalise.
        nrm = in;
      }
    }
    const Color32 c = colour(i);
    const Pos2 p = pts[i];
    auto at = [&](float d) { return Pos2{p.x + nrm.x * d, p.y + nrm.y * d}; };
    m.colored_vertex(at(w + f), Color32::transparent());
    m.colored_vertex(at(w), c);
    m.colored_vertex(at(-w), c);
    m.colored_vertex(at(-(w + f)), Color32::transparent());
  }
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    // Four vertices per point, so point i starts at 4 * i. The six triangles form three strips:
    // feather, core, feather.
    const std::uint32_t b = 4 * i;
    m.indices.insert(m.indices.end(), {b, b + 1, b + 4, b + 1, b + 5, b + 4, b + 1, b + 2, b + 5,
                                       b + 2, b + 6, b + 5, b + 2, b + 3, b + 6, b + 3, b + 7, b + 6});
  }
  return m;
}

// Intensity above 1 counts as 1, and a barely visible stroke is skipped before a mesh is built.
// The length check also keeps n - 1 from being zero in the colour function.
void stroke_polyline(Painter& painter, const std::vector<Pos2>& pts, Color32 start, Color32 end, float w, float f,
                     float k) {
  const std::size_t n = pts.size();
  if (k <= 0.002f || n < 2) return;
  const float g = std::min(k, 1.0f);
  add(painter, feathered_rails(pts, w, f, [&](std::size_t i) {
        return lerp_color(start, end, float(i) / float(n - 1)).linear_multiply(g);
      }));
}

// Two passes, with the wide faint halo first so that the sharp core lies on top. A width of 2
// gives a core half-width of 0.84 and a halo feather of 4.4. Intensity above 1 no longer brightens
// the core but still strengthens the halo, whose share is 0.24 of it.
void paint_glow_trace(const OledCanvas& canvas, const std::vector<Pos2>& pts, Color32 start, Color32 end, float width,
                      float k) {
  if (pts.size() < 2 || !canvas.painter) return;
  const float core = std::max(0.42f * width, 0.45f);
  stroke_polyline(*canvas.painter, pts, start, end, 0.7f * core, 2.2f * width, 0.24f * k);
  stroke_polyline(*canvas.painter, pts, start, end, core, 0.9f, k);
}

void paint_led_dot(const OledCanvas& canvas, Color32 colour, float x, float y, float r) {
  if (!canvas.painter) return;
  Painter& p = *canvas.painter;
  if (canvas.lit) {
    p.circle_filled({x, y}, 2.4f * r, colour.linear_multiply(0.16f));
    p.circle_filled({x, y}, 1.4f * r, colour.linear_multiply(0.42f));
    p.circle_filled({x, y}, r, Color32::white());
  } else {
    p.circle_filled({x, y}, 0.8f * r, colour.linear_multiply(0.5f));
  }
}

// A fan with two rings: full strength at the centre, a weaker ring at 52 % of the radius and a
// transparent rim. The middle ring makes the light fall off faster near the centre than a single
// fan would.
void paint_radial_glow(Painter& painter, Color32 colour, float x, float y, float radius, float k) {
  if (radius <= 1.0f || k <= 0.002f) return;
  const float g = std::min(k, 1.0f);
  constexpr int kSpokes = 28;
  Mesh m;
  m.vertices.reserve(1 + 2 * kSpokes);
  m.indices.reserve(9 * kSpokes);
  m.colored_vertex({x, y}, colour.linear_multiply(0.44f * g));
  const Color32 mid = colour.linear_multiply(0.16f * g);
  for (int i = 0; i < kSpokes; ++i) {
    const float a = float(i) / float(kSpokes) * 6.2831855f;
    const float c = std::cos(a), s = std::sin(a);
    m.colored_vertex({x + 0.52f * radius * c, y + 0.52f * radius * s}, mid);
    m.colored_vertex({x + radius * c, y + radius * s}, Color32::transparent());
  }
  for (std::uint32_t i = 0; i < kSpokes; ++i) {
    // The last spoke joins back to spoke 0, which closes the circle without duplicate vertices.
    // Vertex 0 is the centre, 1 + 2 * i the middle ring and 2 + 2 * i the rim.
    const std::uint32_t j = (i + 1) % kSpokes;
    m.add_triangle(0, 1 + 2 * i, 1 + 2 * j);
    m.add_triangle(1 + 2 * i, 2 + 2 * i, 1 + 2 * j);
    m.add_triangle(1 + 2 * j, 2 + 2 * i, 2 + 2 * j);
  }
  add(painter, std::move(m));
}

// A highlight 1.1 points high just below the top edge, brightest in the middle and fading to both
// ends. The inset is 8 at a width of 100 and 18 at 300; widths up to 20 leave no room and draw
// nothing.
void paint_glass_sheen(Painter& painter, Rect r, Color32 colour, float k) {
  if (k <= 0.002f) return;
  const float width = r.max.x - r.min.x;
  const float inset = std::clamp(0.08f * width, 8.0f, 18.0f);
  if (width <= 2.0f * inset + 4.0f) return;
  const Color32 c = colour.linear_multiply(std::min(k, 1.0f));
  const float y0 = r.min.y + 1.0f - 0.55f, y1 = r.min.y + 1.0f + 0.55f;
  const float mid = (r.min.x + r.max.x) / 2.0f;
  Mesh m;
  m.vertices.reserve(6);
  m.indices.reserve(12);
  m.colored_vertex({r.min.x + inset, y0}, Color32::transparent());
  m.colored_vertex({r.min.x + inset, y1}, Color32::transparent());
  m.colored_vertex({mid, y0}, c);
  m.colored_vertex({mid, y1}, c);
  m.colored_vertex({r.max.x - inset, y0}, Color32::transparent());
  m.colored_vertex({r.max.x - inset, y1}, Color32::transparent());
  m.add_triangle(0, 1, 2);
  m.add_triangle(1, 3, 2);
  m.add_triangle(2, 3, 4);
  m.add_triangle(3, 5, 4);
  add(painter, std::move(m));
}

// The content does not run when the screen is out of view or its inner area is 2 points or less in
// either direction, so it must not do work that has to happen in each frame.
Response show(const OledStyle& st, Ui& ui, bool dark, const std::function<void(const OledCanvas&)>& content) {
  const float w = st.width ? *st.width : std::max(ui.available_size().x, 120.0f);
  auto [R, resp] = ui.allocate_exact_size({w, st.height}, Sense::hover());
  if (!rect_visible(ui, R)) return resp;
  Painter p = ui.painter().with_clip_rect(ui.clip_rect().intersect(R));
  const CornerRadius radius = CornerRadius::same(std::clamp(std::round(st.corner_radius), 0.0f, 255.0f));
  p.rect_filled(R, radius, dark ? Color32::hex(0x090A0E) : Color32::hex(0x101219));
  if (st.lit && st.ambient_glow) {
    // Both glow centres sit on the screen's edges, so this clip cuts their outer halves off and
    // keeps them inside the border.
    Painter inner = p.with_clip_rect(p.clip_rect().intersect(R.shrink(1.0f)));
    // The glow keeps a base strength: intensity 0 gives 0.24, the default 0.25 gives 0.31 and 1
    // gives 0.52.
    const float b = 0.24f + 0.28f * st.intensity;
    paint_radial_glow(inner, st.main, R.min.x + 0.24f * R.width(), R.max.y, 0.95f * R.height(), b);
    paint_radial_glow(inner, st.secondary.value_or(st.main), R.max.x - 0.22f * R.width(), R.min.y,
                      0.78f * R.height(), 0.65f * b);
  }
  const Color32 border = st.lit ? st.main.linear_multiply(dark ? 0.44f : 0.5f)
                                : (dark ? Color32::hex(0x262934) : Color32::hex(0x383C48));
  p.rect_stroke(R, radius, {1.0f, border}, StrokeKind::Inside);
  if (st.sheen) {
    if (st.lit) paint_glass_sheen(p, R, st.main, 0.45f);
    else paint_glass_sheen(p, R, Color32::white(), 0.08f);
  }
  const Rect inner{{R.min.x + st.padding_x, R.min.y + st.padding_y}, {R.max.x - st.padding_x, R.max.y - st.padding_y}};
  if (inner.width() <= 2.0f || inner.height() <= 2.0f) return resp;
  if (st.grid) {
    const std::uint8_t a = st.lit ? 9 : 5;
    const Stroke line{0.75f, Color32::from_rgba_premultiplied(a, a, a, a)};
    // Draws the inner divisions without the outer edges: 4 rows give 3 lines, and fewer than 2
    // give none.
    for (int i = 1; st.grid_rows >= 2 && i < st.grid_rows; ++i) {
      const float y = inner.min.y + inner.height() * float(i) / float(st.grid_rows);
      p.line_segment({inner.min.x, y}, {inner.max.x, y}, line);
    }
    for (int i = 1; st.grid_columns >= 2 && i < st.grid_columns; ++i) {
      const float x = inner.min.x + inner.width() * float(i) / float(st.grid_columns);
      p.line_segment({x, inner.min.y}, {x, inner.max.y}, line);
    }
  }
  Painter clipped = p.with_clip_rect(p.clip_rect().intersect(inner));
  // The canvas points at a painter on this stack frame, so the content must not keep it after
  // returning. An unlit screen passes greys, so content that uses the canvas colours dims by
  // itself.
  OledCanvas canvas{&clipped, inner, st.lit ? st.main : Color32::hex(0x6C7280),
                    st.lit ? st.secondary.value_or(st.main) : Color32::hex(0x5A606E), st.lit};
  content(canvas);
  return resp;
}

}  // namespace oled_screen
}  // namespace corvina::kit
