/*
 * Paints one rotary knob from values the caller passes in, back to front, so the order of the
 * numbered steps matters: later shapes cover parts of earlier ones. Fractions of the scale become
 * angles through scale_angle, and the ticks, track, value arc and pointer all use that mapping,
 * which keeps them aligned. Nothing is remembered between calls.
 */
#include "components/knob/knob.hpp"

#include <cmath>
#include <vector>

#include "paint/surfaces.hpp"
#include "text/text_fitting.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit::knob {

namespace {

// Screen y grows downward, so increasing angles turn clockwise and the 90° gap between the two
// ends lies at the bottom.
constexpr float kStart = -3.926991f;
constexpr float kEnd = 0.7853981f;

// The point count never drops below 7, so n is at least 6 and the division is sound. The blend
// gives exactly a0 at the first point and a1 at the last.
std::vector<Pos2> arc(Pos2 c, float radius, float a0, float a1) {
  const int n = arc_point_count(a0, a1, radius) - 1;
  std::vector<Pos2> pts;
  pts.reserve(std::size_t(n) + 1);
  for (int i = 0; i <= n; ++i) {
    const float f = float(i) / float(n);
    const float a = (1.0f - f) * a0 + f * a1;
    pts.push_back({c.x + radius * std::cos(a), c.y + radius * std::sin(a)});
  }
  return pts;
}

// The painter's opacity is multiplied into the colour here, before the finished shape is added; a
// fully transparent colour becomes an empty stroke.
void stroke_arc(Painter& p, std::vector<Pos2> pts, float width, Color32 color) {
  p.add(PathShape{std::move(pts), false, Color32::transparent(),
                  color.a == 0 ? Stroke{} : Stroke{width, p.opacity() >= 1.0f ? color : color.gamma_multiply(p.opacity())}});
}

}  // namespace

float scale_angle(float f) { return (1.0f - f) * kStart + f * kEnd; }

// A full sweep of 4.712 radians at radius 18 gives 46.7, rounded up to 47 and capped at 42, hence
// 43 points. A short sweep gets 7 points, and so does a length that is not finite, which must be
// caught before the conversion to int.
int arc_point_count(float a0, float a1, float radius) {
  const float n = std::ceil(std::fabs(a1 - a0) * radius * 0.55f);
  return int(std::isfinite(n) ? std::clamp(n, 6.0f, 42.0f) : 6.0f) + 1;
}

// value and origin are fractions of the scale from 0 to 1 and are not clamped here; a value
// outside that range would turn the pointer past the ends of the track.
void show(Painter& painter, Rect rect, const Theme& t, std::string_view label, Color32 label_color, float label_band,
          float diameter, float value, float origin, float label_width, bool bipolar, bool hovered, bool dragged,
          bool focused, std::string_view value_text, std::string* full_label_out) {
  const bool dark = t.dark != 0;
  const Pos2 c{rect.center().x, rect.min.y + label_band + diameter / 2.0f + 2.0f};
  const float R = diameter / 2.0f - 2.0f;
  // The body lies 5.4 points inside the track but keeps a radius of at least 9. A diameter of 40
  // gives R = 18 and B = 12.6; small knobs reach the floor once R is below 14.4, and the gap then
  // shrinks.
  const float B = std::max(R - 5.4f, 9.0f);
  const float value_angle = scale_angle(value);

  float start, end;
  bool arc_present;
  // A bipolar arc runs between origin and value in whichever direction: origin 0.5 and value 0.25
  // give −2.749 to −1.571 radians. Spans of 0.02 radians or less are left out.
  if (bipolar) {
    const float oa = scale_angle(origin);
    start = std::min(oa, value_angle);
    end = std::max(oa, value_angle);
    arc_present = end - start > 0.02f;
  } else {
    start = kStart;
    end = value_angle;
    arc_present = value > 0.003f;
  }

  // 1. Caption.
  if (!label.empty()) {
    const float lw = std::max(label_width, 0.0f);
    const ElidedText fitted = elide_text(painter, label, FontId{11, FontFamily::proportional()}, lw);
    Painter cp = painter.with_clip_rect(Rect::from_min_size({rect.center().x - lw / 2.0f, rect.min.y}, {lw, rect.height()}));
    const Vec2 s = fitted.galley->size;
    paint_text_at(cp, fitted.galley, label_color, c.x - s.x / 2.0f, rect.min.y + 6.5f - s.y / 2.0f);
    // Written only when the caption was cut; otherwise the caller's string is left as it was.
    if (fitted.shortened && full_label_out) *full_label_out = std::string(label);
  }
  // 2. Ticks.
  const Color32 lit = mix_color(t.accent_strong, t.accent, 0.35f);
  for (int i = 0; i <= 10; ++i) {
    const float a = scale_angle(float(i) / 10.0f);
    const bool major = i == 0 || i == 5 || i == 10;
    const float r0 = R + (major ? 2.2f : 2.6f), r1 = R + (major ? 5.0f : 4.1f);
    // The slack of 0.02 radians lights a tick lying right at the end of the arc despite rounding,
    // such as the middle one at value 0.5.
    const bool on = arc_present && start - 0.02f <= a && a <= end + 0.02f;
    const Color32 col = on ? lit : t.muted_text.linear_multiply(major ? 0.65f : 0.38f);
    painter.line_segment({c.x + r0 * std::cos(a), c.y + r0 * std::sin(a)}, {c.x + r1 * std::cos(a), c.y + r1 * std::sin(a)},
                         {major ? 1.3f : 1.0f, col});
  }
  // 3. Track.
  stroke_arc(painter, arc(c, R, kStart, kEnd), 2.2f, mix_color(t.background, t.border, dark ? 0.58f : 0.72f));
  // 4. Value arc with its glow.
  if (arc_present) {
    const Color32 ac = hovered || dragged ? mix_color(t.accent, Color32::white(), dark ? 0.16f : 0.08f) : t.accent;
    // The wide, faint stroke goes first so the narrow one on top leaves only its edges visible as
    // a glow.
    stroke_arc(painter, arc(c, R, start, end), 4.8f,
               Color32::from_rgba_unmultiplied(ac.r, ac.g, ac.b, std::uint8_t(dark ? 44 : 24)));
    stroke_arc(painter, arc(c, R, start, end), 2.6f, ac);
  }
  // 5. Halo, 6. drop shadow.
  painter.circle_filled(c, B + 1.4f, dark ? Color32{0, 0, 0, 95} : mix_color(t.surface, t.border, 0.5f));
  // It has the body's radius but sits 1.5 points lower, so the body painted next hides all but a
  // crescent at the bottom.
  painter.circle_filled({c.x, c.y + 1.5f}, B, Color32{0, 0, 0, std::uint8_t(dark ? 85 : 24)});
  // 7. Body.
  Color32 body = dark ? mix_color(t.raised_surface, t.hover_fill, 0.45f) : t.raised_surface;
  if (hovered || dragged) body = mix_color(body, t.selection_fill, 0.35f);
  // A corner radius of about half the side turns the square into a disc; the clamp keeps it within
  // a byte.
  const auto corner = std::uint8_t(std::clamp(std::round(B), 0.0f, 255.0f));
  paint_gradient_rect(painter, Rect::from_min_size({c.x - B, c.y - B}, {2 * B, 2 * B}), CornerBytes::same(corner), body,
                      body);
  // 8. Rim, 9. inner ring.
  painter.circle_stroke(c, B, {1.0f, dragged ? t.accent : mix_color(body, t.border, dark ? 0.65f : 0.55f)});
  // The inner ring needs a body radius of at least 13, so a 40-point knob (B = 12.6) has none and
  // a 44-point one (B = 14.6) does.
  if (B >= 13.0f) painter.circle_stroke(c, 0.66f * B, {0.85f, mix_color(body, t.background, dark ? 0.35f : 0.1f)});
  // 10. Pointer.
  const Pos2 dir{std::cos(value_angle), std::sin(value_angle)};
  const Pos2 tip = c + dir * (B - 2.0f);
  painter.line_segment(c + dir * (0.3f * B), tip, {2.0f, hovered || dragged ? t.accent_strong : t.text});
  painter.circle_filled(tip, 1.35f, dragged ? t.accent : hovered ? t.accent_strong : t.text);
  // 11. Readout.
  Painter rp = painter.with_clip_rect(rect);
  auto g = painter.ctx().layout(std::string(value_text), FontId{10.5f, FontFamily::monospace()}, Color32::white());
  paint_text_at(rp, g, dragged ? t.accent_strong : t.text, c.x - g->size.x / 2.0f, rect.max.y - 7.0f - g->size.y / 2.0f);
  // 12. Focus outline.
  if (focused) painter.rect_stroke(rect.shrink(1.0f), CornerRadius::same(6.0f), {1.5f, t.accent}, StrokeKind::Inside);
}

}  // namespace corvina::kit::knob
