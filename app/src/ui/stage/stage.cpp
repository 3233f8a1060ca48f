/*
 * Draws the monitor that shows the sounding keys, in one of two looks. show_monitor() animates
 * energy and sustain, takes one snapshot of the keys and hands both to the OLED painter for a dark
 * palette or the panel painter for a light one. The two painters share the labels, the trace and
 * the dot positions and differ in colours and effects. patch_morph() supplies the blended weights
 * for the idle trace, and energy_target() the brightness the monitor moves towards.
 */
#include "ui/stage/stage.hpp"

#include <algorithm>
#include <cmath>

#include "animation/transition.hpp"
#include "components/oled_screen/paint.hpp"
#include "fonts/kit_fonts.hpp"
#include "ui/color.hpp"
#include "ui/wash.hpp"

namespace corvina::ui::stage {

namespace {

using kit::Color32;

constexpr float kAnim = 0.16f;

// Premultiplied channels times f, halves up, clamped.
Color32 times(Color32 c, float f) {
  auto ch = [f](std::uint8_t x) { return std::uint8_t(std::clamp(std::floor(float(x) * f + 0.5f), 0.0f, 255.0f)); };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

kit::FontId prop(const kit::Ui& ui, float size) { return kit::text_style::font_id(ui, size); }
kit::FontId mono(float size) { return kit::FontId{size, kit::FontFamily::monospace()}; }

// What one frame draws from. The keys are copied once so that count, trace and dots agree; `in` is
// a reference, so this must not outlive the caller's input.
struct Contents {
  const MonitorInput& in;
  std::vector<performance::SoundingKey> keys;
  float sustain;
  bool light;
};

// Returns the count, such as "3n", and writes the chord or the patch's fallback text through
// `label`, which must not be null.
std::string count_or_label(const Contents& c, std::string* label) {
  const std::string fallback = std::string(c.in.patch->category) + " · " + std::string(c.in.patch->character);
  *label = scope::chord_label(*c.in.keybed, fallback);
  return std::to_string(c.keys.size()) + "n";
}

float dot_y(const scope::HarmonicTrace& t, float level) {
  return t.baseline - (0.24f + 0.68f * std::clamp(level, 0.1f, 1.0f)) * t.amplitude;
}

void paint_labels(kit::Ui& ui, kit::Painter& p, kit::Rect r, const Contents& c, Color32 big, Color32 small,
                  Color32 badge_fill, Color32 badge_stroke, Color32 badge_text, Color32 count, Color32 notes) {
  std::string label;
  const std::string n = count_or_label(c, &label);
  const bool any = !c.keys.empty();
  p.text({r.min.x + 1, r.min.y + 1}, kit::Align2::left_top(), label, any ? prop(ui, 14.0f) : prop(ui, 10.5f),
         any ? big : small);
  // Badge and count share the top right corner, so only one is drawn. The badge colours arrive
  // already faded by sustain, and the count returns once the fade drops to 0.04.
  if (c.sustain > 0.04f) {
    const kit::Rect badge{{r.max.x - 52, r.min.y}, {r.max.x, r.min.y + 14}};
    p.rect(badge, kit::CornerRadius::same(4), badge_fill, {0.8f, badge_stroke}, kit::StrokeKind::Inside);
    p.text(badge.center(), kit::Align2::center_center(), "SUSTAIN", mono(8.0f), badge_text);
  } else if (any) {
    p.text({r.max.x - 1, r.min.y + 2}, {kit::Align::Max, kit::Align::Min}, n, mono(9.5f), count);
  }
  p.text({r.min.x + 1, r.max.y}, {kit::Align::Min, kit::Align::Max}, note_list_label(c.in.base_octave, c.keys),
         mono(9.0f), notes);
}

// Two horizontal and five vertical lines make 3 by 6 cells, the same grid that show_monitor() asks
// of the OLED style.
void paint_grid(kit::Painter& p, kit::Rect inner, Color32 colour) {
  const kit::Stroke line{0.75f, colour};
  for (int i = 1; i < 3; ++i) {
    const float y = inner.min.y + inner.height() * float(i) / 3.0f;
    p.line_segment({inner.min.x, y}, {inner.max.x, y}, line);
  }
  for (int i = 1; i < 6; ++i) {
    const float x = inner.min.x + inner.width() * float(i) / 6.0f;
    p.line_segment({x, inner.min.y}, {x, inner.max.y}, line);
  }
}

// Fill, then glowing line, then dots, so the dots stay on top. Only the first 12 keys get one,
// while the trace and the count use them all.
void paint_oled_contents(kit::Ui& ui, const kit::OledCanvas& canvas, const Contents& c) {
  kit::Painter& p = *canvas.painter;
  const kit::Rect r = canvas.content;
  const Color32 primary = c.in.primary, secondary = c.in.secondary;
  const float s = c.sustain;
  paint_labels(ui, p, r, c, Color32::hex(0xF8FAFF), blend_color(Color32::hex(0xDAE0F0), primary, 0.28f),
               times(primary, 0.32f * s), times(primary, s), times(Color32{236, 232, 255, 255}, s), secondary,
               Color32::hex(0x9AA3BA));
  const auto trace = scope::harmonic_trace(r, c.keys, c.in.weights);
  kit::oled_screen::paint_gradient_path(canvas, trace.points, primary, secondary, trace.baseline, 0.28f, 0.02f);
  kit::oled_screen::paint_glow_trace(canvas, trace.points, primary, secondary, 1.7f, 0.92f);
  for (std::size_t i = 0; i < c.keys.size() && i < 12; ++i) {
    const auto& k = c.keys[i];
    // The same mapping as in harmonic_trace(), which keeps each dot above its own bump; change
    // both together.
    const float x = r.min.x + float(k.note - 21) / 87.0f * r.width();
    kit::oled_screen::paint_led_dot(canvas, k.held ? primary : secondary, x, dot_y(trace, k.level),
                                    k.held ? 2.5f : 1.8f);
  }
}

void paint_panel(kit::Ui& ui, kit::Rect R, const Contents& c, float energy) {
  const Palette& pal = *c.in.palette;
  const Color32 primary = c.in.primary, secondary = c.in.secondary;
  kit::Painter p = ui.painter().with_clip_rect(ui.clip_rect().intersect(R));
  p.rect_filled(R, kit::CornerRadius::same(9), blend_color(pal.raised, pal.surface, 0.34f));
  if (!c.in.reduce_motion) {
    // Energy 1 gives 0.045 + 0.045 = 0.09, the upper limit, so the wash stays faint however much
    // is played.
    const float e = std::clamp(0.045f + 0.045f * energy, 0.03f, 0.09f);
    wash::paint_corner_gradient(p, R.shrink(1.0f), wash::with_opacity(primary, 0.85f * e),
                                wash::with_opacity(secondary, 0.55f * e), Color32{},
                                wash::with_opacity(primary, 0.25f * e));
  }
  p.rect_stroke(R, kit::CornerRadius::same(9), {1.0f, blend_color(pal.border, primary, 0.28f)});
  const kit::Rect inner{{R.min.x + 9, R.min.y + 6}, {R.max.x - 9, R.max.y - 6}};
  paint_grid(p, inner, Color32::from_rgba_unmultiplied(0x15, 0x17, 0x21, 14));
  // Labels, trace and dots are clipped to the inset, on top of the panel's own clip; the
  // background and border above use the wider one.
  kit::Painter q = p.with_clip_rect(p.clip_rect().intersect(inner));
  const float s = c.sustain;
  const Color32 fill = Color32::from_rgba_unmultiplied(primary.r, primary.g, primary.b, std::uint8_t(34.0f * s));
  paint_labels(ui, q, inner, c, pal.text, blend_color(pal.text_2, primary, 0.35f), fill, times(primary, s),
               times(blend_color(pal.text, primary, 0.65f), s), blend_color(pal.text, primary, 0.6f), pal.text_3);
  const auto trace = scope::harmonic_trace(inner, c.keys, c.in.weights);
  const Color32 L = blend_color(primary, pal.text, 0.14f), G = blend_color(secondary, pal.text, 0.16f);
  if (trace.points.size() >= 2) {
    wash::paint_area_gradient(q, trace.points, L, G, trace.baseline, 0.2f, 0.0f);
    // A wide, weak stroke goes under a thin, nearly opaque one, which gives the line a soft edge.
    wash::paint_feathered_stroke(q, trace.points, L, G, 0.85f, 2.2f, 0.24f);
    wash::paint_feathered_stroke(q, trace.points, L, G, 0.75f, 0.65f, 0.96f);
  }
  for (std::size_t i = 0; i < c.keys.size() && i < 12; ++i) {
    const auto& k = c.keys[i];
    const float x = inner.min.x + float(k.note - 21) / 87.0f * inner.width();
    const kit::Pos2 at{x, dot_y(trace, k.level)};
    const Color32 col = k.held ? L : G;
    const float rr = k.held ? 3.0f : 2.2f;
    // The halo needs straight channels, since from_rgba_unmultiplied applies the alpha of 52
    // itself; premultiplied ones would be darkened twice.
    const auto u = col.to_rgba_unmultiplied();
    q.circle_filled(at, 2.1f * rr, Color32::from_rgba_unmultiplied(u[0], u[1], u[2], 52));
    q.circle_filled(at, rr, col);
    q.circle_filled(at, 0.45f * rr, Color32::white());
  }
}

}  // namespace

// Each patch has its own fade towards 1 or 0, and a change of patch runs two of them at once.
// Dividing by the sum keeps the total at 1: 0.5 and 0.25 become 0.67 and 0.33.
PatchWeights patch_morph(kit::Context& ctx, startup::PatchId selected, bool reduce_motion) {
  PatchWeights out;
  float sum = 0.0f;
  for (int k = 0; k < 4; ++k) {
    out.w[k] = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx,
                                             kit::Id::make("corvina-patch-morph").with(std::uint64_t(k)),
                                             int(selected) == k, reduce_motion, 0.28f);
    sum += out.w[k];
  }
  if (sum > 0.0001f) {
    for (float& w : out.w) w /= sum;
  } else {
    // With every weight near zero, as when `selected` matches none of the four, division would be
    // meaningless, so the first patch takes all.
    out.w[0] = 1.0f;
  }
  return out;
}

float energy_target(const performance::KeybedView& keybed) {
  const auto keys = keybed.sounding_entries();
  if (keys.empty()) return keybed.any_sustain ? 0.26f : 0.16f;
  float mean = 0.0f;
  for (const auto& k : keys) mean += k.level;
  mean /= float(keys.size());
  return std::clamp(0.22f * mean + std::min(0.125f * float(keys.size()), 0.42f) + 0.36f, 0.22f, 1.0f);
}

kit::Response show_monitor(kit::Ui& ui, const MonitorInput& in) {
  kit::Context& ctx = ui.ctx();
  // Both animations run before the look is chosen and under fixed ids, so switching between dark
  // and light carries on from the current values.
  const float energy = kit::transition::animate_value(kit::TransitionEasing::Smoothstep, ctx,
                                                      kit::Id::make("corvina-oled-energy"), in.reduce_motion, kAnim,
                                                      energy_target(*in.keybed));
  const float sustain = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx,
                                                      kit::Id::make("corvina-oled-sustain"), in.keybed->any_sustain,
                                                      in.reduce_motion, kAnim);
  const bool light = !in.palette->is_dark();
  const Contents contents{in, in.keybed->sounding_entries(), sustain, light};
  kit::Response resp;
  if (!light) {
    kit::OledStyle style = kit::OledStyle(in.primary).with_corner_radius(9).with_intensity(energy);
    // The size is passed on only when both sides are finite; otherwise the style keeps its own.
    if (std::isfinite(in.width) && std::isfinite(in.height)) style = style.with_size(in.width, in.height);
    style.secondary = in.secondary;
    style.padding_x = 9;
    style.padding_y = 6;
    style.grid_rows = 3;
    style.grid_columns = 6;
    style.ambient_glow = style.sheen = !in.reduce_motion;
    resp = kit::oled_screen::show(style, ui, true,
                                  [&](const kit::OledCanvas& canvas) { paint_oled_contents(ui, canvas, contents); });
  } else {
    auto [R, r] = ui.allocate_exact_size({in.width, in.height}, kit::Sense::hover());
    resp = r;
    // The space is allocated either way, so the layout holds still; painting is skipped when the
    // panel is scrolled out of view.
    if (ui.clip_rect().intersect(R).is_positive()) paint_panel(ui, R, contents, energy);
  }
  resp.on_hover_text(std::string(in.summary) + "\n" + std::string(in.patch->description));
  return resp;
}

}  // namespace corvina::ui::stage
