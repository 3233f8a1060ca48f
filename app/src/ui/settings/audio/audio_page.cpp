/*
 * Draws the audio settings: the slider row, the performance card, the signal path chips, the
 * output device block and the buffer presets. Each call redraws from the state it is given. The
 * settings are read-only here, so a change leaves as an action pushed onto the caller's vector and
 * shows once the settings or status passed in reflect it. On the page, the failure callout comes
 * first, then the signal path, the device block and the preset grid. ValueRange and
 * slider_key_step hold the slider arithmetic apart from the drawing, and the latency helpers turn
 * frame counts and sample rates into the texts on the chips and cards.
 */
#include "ui/settings/audio/audio_page.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "components/button/button.hpp"
#include "components/combo/combo.hpp"
#include "components/icon_button/icon_button.hpp"
#include "components/settings_row/widget.hpp"
#include "fonts/kit_fonts.hpp"
#include "paint/surfaces.hpp"
#include "text/text_fitting.hpp"
#include "theme/theme.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"
#include "ui/device_labels.hpp"
#include "ui/device_menu.hpp"
#include "ui/settings/latency.hpp"
#include "ui/settings/settings_card.hpp"

namespace corvina::ui {

namespace {

kit::FontId mono(float size) { return {size, kit::FontFamily::monospace()}; }
kit::FontId prop(float size) { return {size, kit::FontFamily::proportional()}; }

// Keeps one decimal, so 5.333 becomes "5.3". The size passed to snprintf cuts off output that
// would overrun the buffer.
std::string fixed1(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

}  // namespace

// --- Value range and keyboard steps

ValueRange ValueRange::of(float min, float max) {
  // The span is taken in double, so two finite floats of opposite sign cannot overflow it. The
  // float ends are kept as well, so that reaching an end returns exactly the caller's value.
  return {double(min), double(max), double(max) - double(min), min, max};
}

// A NaN end fails the comparison. Equal ends are valid and give a span of 0, which code dividing
// by the span has to handle.
bool ValueRange::valid() const { return max >= min && std::isfinite(min) && std::isfinite(max) && std::isfinite(span); }

// NaN becomes 0 before clamping, because it would pass through std::clamp unchanged. The upper
// bound is never below min_f, since std::clamp requires ordered bounds: with ends 5 and 2, the
// result is 5.
float ValueRange::clamp(float v) const {
  if (std::isnan(v)) v = 0.0f;
  return std::clamp(v, min_f, std::max(min_f, max_f));
}

// The delta is a fraction of the span, not an amount: on 0 to 1.25, a delta of 0.01 takes 0.72 to
// 0.7325. The flag says that a step was applied, and is true even when the value already sat at
// the end. A zero or non-finite delta, or an empty span, hands the value back untouched and
// unclamped.
ValueRange::Step ValueRange::step(float value, double delta) const {
  if (delta == 0.0 || !std::isfinite(delta) || span == 0.0) return {false, value};
  const double r = double(clamp(value)) + delta * span;
  if (r <= min) return {true, min_f};
  if (r >= max) return {true, max_f};
  return {true, clamp(float(r))};
}

// Returns the first matching key press as a fraction of the span; later presses in the same batch
// are ignored. Shift refines the arrows only, from 0.01 to 0.002. Home and End return ±10, far
// outside any real step, and settings_slider::show reads anything at or beyond ±5 as a jump to an
// end.
std::optional<double> slider_key_step(std::span<const kit::Event> events) {
  for (const auto& e : events) {
    if (e.kind != kit::Event::Kind::Key || !e.pressed) continue;
    if (e.modifiers.alt || e.modifiers.ctrl) continue;
    const bool fine = e.modifiers.shift;
    switch (e.key) {
      case kit::Key::ArrowRight:
      case kit::Key::ArrowUp: return fine ? 0.002 : 0.01;
      case kit::Key::ArrowLeft:
      case kit::Key::ArrowDown: return fine ? -0.002 : -0.01;
      case kit::Key::PageUp: return 0.05;
      case kit::Key::PageDown: return -0.05;
      case kit::Key::Home: return -10.0;
      case kit::Key::End: return 10.0;
      default: break;
    }
  }
  return std::nullopt;
}

std::string master_gain_text(float v) { return std::to_string(long(std::lround(double(v) * 100.0))) + "%"; }
// The 0 to 1 value is shown on a scale of 127: 0.78 gives 99.06, so "99 / 127".
std::string velocity_text(float v) { return std::to_string(long(std::lround(double(v) * 127.0))) + " / 127"; }

// --- The slider row

namespace settings_slider {

// Handles input first, writes the result through sp.value, then describes and paints the new
// value, so the text and thumb never lag a frame behind. Callers test changed() on the returned
// response. A stored value outside the range is painted clamped but not rewritten until some input
// arrives.
kit::Response show(kit::Ui& ui, const SliderParams& sp) {
  const ValueRange range = ValueRange::of(sp.min, sp.max);
  const float avail = ui.available_size().x;
  // The requested width is capped by the room available, but the floor of 96 wins over both.
  const float w = std::max(std::min(sp.width.value_or(avail), avail), 96.0f);
  const kit::Id id = ui.id().with(sp.id_salt);
  const kit::Rect r = ui.allocate_space({w, 38});
  // A disabled slider or one with an invalid range is still painted and reported, but senses hover
  // only and skips the whole input block.
  const bool live = range.valid() && ui.is_enabled();
  kit::Response resp = ui.interact(r, id, live ? kit::Sense::click_and_drag() : kit::Sense::hover());
  kit::Context& ctx = ui.ctx();
  // The track is inset by 6 at each side, half the thumb's width, so the thumb stays inside the
  // row at both ends. The minimum length of 20 keeps the divisions by tw away from zero.
  const float tx0 = r.min.x + 6, tx1 = std::max(r.max.x - 6, tx0 + 20), tw = tx1 - tx0, cy = r.max.y - 10;
  float v = *sp.value;
  const auto& in = ctx.input();
  const bool dragging = live && resp.dragged() && in.primary_down();
  // Maps a pointer x to a value, holding positions beyond the track at its ends. With tx0 = 6 and
  // tw = 188, x = 100 is halfway, which is 0.625 on a range of 0 to 1.25.
  auto absolute = [&](float px) {
    const double f = std::clamp(double(px - tx0) / double(tw), 0.0, 1.0);
    return range.clamp(float(range.min + f * range.span));
  };
  if (live) {
    if (resp.clicked() || resp.drag_started()) resp.request_focus();
    const auto pointer = in.pointer_pos();
    // Tested before the plain click, so the reset to the default wins if both are reported for the
    // same press.
    if (resp.double_clicked() && sp.default_value && std::isfinite(*sp.default_value)) {
      v = range.clamp(*sp.default_value);
    } else if (dragging && pointer) {
      // With Shift the drag is relative and runs at 15% speed: 20 px on a 200 px track moves 0.1 *
      // 0.15 = 0.015 of the span. Without Shift the value jumps to the pointer.
      if (in.modifiers().shift) v = range.step(v, double(in.pointer_delta().x) / double(tw) * 0.15).value;
      else v = absolute(pointer->x);
    } else if (resp.clicked() && pointer && !resp.keyboard_activated) {
      // A click made from the keyboard is excluded above, because the pointer may then be resting
      // anywhere.
      v = absolute(pointer->x);
    }
    if (resp.has_focus()) {
      // Asks for both arrow axes to stay with the slider while it has focus, since slider_key_step
      // reads all four arrows as steps.
      ctx.set_focus_lock_filter(id, {.horizontal_arrows = true, .vertical_arrows = true});
      if (auto d = slider_key_step(in.events())) {
        // Only Home and End reach ±5. They assign the float end directly instead of going through
        // step.
        if (*d <= -5) v = range.min_f;
        else if (*d >= 5) v = range.max_f;
        else v = range.step(v, *d).value;
      }
    }
    // An accessibility request carries an absolute value, not a fraction, and comes last so it
    // overrides pointer and keys. It is clamped as a double first, because converting a double
    // beyond float's range is undefined.
    if (const auto wanted = ctx.access_value_request(id); wanted && std::isfinite(*wanted))
      v = range.clamp(float(std::clamp(*wanted, range.min, range.max)));
    // Only a finite value that differs is stored and marked, so holding the pointer still or
    // pressing an arrow at an end raises no change for the caller to turn into an action.
    if (std::isfinite(v) && v != *sp.value) {
      *sp.value = v;
      resp.mark_changed();
    }
  }
  // Reported after the write above, so the description carries the new value. The number is
  // clamped to the range, while the text is made from the stored value as it is.
  kit::report_widget(resp, [&] {
    kit::WidgetDescription d;
    d.kind = kit::WidgetKind::Slider;
    d.enabled = ui.is_enabled();
    d.label = sp.label;
    d.value = double(range.clamp(*sp.value));
    d.value_text = sp.value_text(*sp.value);
    d.value_scale = sp.shown_scale;
    if (range.valid()) {
      d.min_value = range.min;
      d.max_value = range.max;
      d.step = 0.01 * range.span;  // one arrow key
    }
    return d;
  });
  // Painting is all that is skipped when the row is out of view; input and the description have
  // already been handled.
  if (!kit::rect_visible(ui, r)) return resp;
  const kit::Theme th = kit::current_theme(ui);
  kit::Painter& pt = ui.painter();
  const std::string vt = sp.value_text(*sp.value);
  // The value is drawn before the label because its measured width decides how much room the label
  // gets.
  const kit::Rect vr = pt.text({r.max.x, r.min.y + 8}, kit::Align2::right_center(), vt, mono(11),
                               dragging ? th.accent_strong : th.text);
  {
    // The label gives way to the value: it is elided to what is left after a gap of 10, but never
    // to less than 16.
    auto e = kit::elide_text(pt, sp.label, prop(12), std::max(w - vr.width() - 10, 16.0f));
    kit::paint_text_at(pt, e.galley, th.muted_text, r.min.x, r.min.y + 8 - e.galley->size.y / 2);
  }
  pt.rect_filled({{tx0, cy - 2.2f}, {tx1, cy + 2.2f}}, kit::CornerRadius::same(2),
                 kit::mix_color(th.background, th.border, th.dark ? 0.42f : 0.58f));
  for (float f : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
    const float x = tx0 + f * tw;
    pt.line_segment({x, cy - 4.2f}, {x, cy - 2.6f}, {1.0f, th.muted_text.linear_multiply(0.32f)});
  }
  // Position along the track from 0 to 1. An empty span is answered before the division, which
  // would otherwise be 0 / 0.
  auto frac = [&](float val) {
    if (!range.valid()) return 0.5f;
    if (range.span == 0.0) return 0.0f;
    return float(std::clamp((double(range.clamp(val)) - range.min) / range.span, 0.0, 1.0));
  };
  // A tick marks where a double-click returns to: a default of 0.72 on 0 to 1.25 sits at 0.576 of
  // the track.
  if (sp.default_value) {
    const float x = tx0 + frac(*sp.default_value) * tw;
    pt.line_segment({x, cy - 6}, {x, cy + 6}, {1.1f, th.muted_text.linear_multiply(0.6f)});
  }
  // With an invalid range the thumb rests at the left end rather than at the midpoint frac would
  // give.
  const float fx = tx0 + (range.valid() ? frac(*sp.value) : 0.0f) * tw;
  if (fx > tx0 + 1) {
    pt.rect_filled({{tx0, cy - 3.7f}, {fx, cy + 3.7f}}, kit::CornerRadius::same(3),
                   kit::Color32::from_rgba_unmultiplied(th.accent.r, th.accent.g, th.accent.b, th.dark ? 36 : 22));
    pt.rect_filled({{tx0, cy - 2.2f}, {fx, cy + 2.2f}}, kit::CornerRadius::same(2), th.accent);
  }
  const kit::Rect thumb{{fx - 6, cy - 8.5f}, {fx + 6, cy + 8.5f}};
  const kit::Color32 body = th.dark ? kit::mix_color(th.raised_surface, th.hover_fill, 0.6f) : th.raised_surface;
  kit::paint_drop_shadow(pt, thumb, kit::CornerBytes::same(4),
                         {kit::Color32{0, 0, 0, std::uint8_t(th.dark ? 64 : 13)}, 0, 1, std::uint8_t(th.dark ? 4 : 3), 0});
  pt.rect_filled(thumb, kit::CornerRadius::same(4), body);
  pt.rect_stroke(thumb, kit::CornerRadius::same(4),
                 {1.0f, (resp.hovered() || dragging) ? th.accent : kit::mix_color(body, th.border, 0.65f)});
  pt.line_segment({fx, cy - 5}, {fx, cy + 5}, {1.5f, dragging ? th.accent : th.text});
  if (resp.has_focus()) pt.rect_stroke(r.expand(1.5f), kit::CornerRadius::same(6), {1.5f, th.accent});
  return resp;
}

}  // namespace settings_slider

// --- Touch dynamics and the Performance card

std::array<bool, 6> dynamics_lit(float velocity) {
  // Thresholds ascend, so the marks light from the left without gaps. Each lights 0.14 early, at
  // 0.08, 0.26, 0.44, 0.60, 0.74 and 0.86: a velocity of 0.78 lights the first five, and 0.05
  // lights none.
  static constexpr std::array<float, 6> kThresholds{0.22f, 0.40f, 0.58f, 0.74f, 0.88f, 1.0f};
  std::array<bool, 6> lit{};
  for (std::size_t i = 0; i < 6; ++i) lit[i] = velocity >= kThresholds[i] - 0.14f;
  return lit;
}

namespace {

void dynamics_meter(kit::Ui& ui, const Palette& p, const std::string& label, float velocity) {
  static constexpr std::array<std::string_view, 6> kMarks{"pp", "p", "mp", "mf", "f", "ff"};
  auto [r, resp] = ui.allocate_exact_size({ui.available_size().x, 20}, kit::Sense::hover());
  kit::Painter& pt = ui.painter();
  pt.text({r.min.x, r.center().y}, kit::Align2::left_center(), label, prop(10), p.text_3);
  // The strip takes 56% of the row within 132 to 224 and is anchored to the right edge, leaving
  // the rest for the label. A 300 wide row gives 168.
  const float sw = std::clamp(0.56f * r.width(), 132.0f, 224.0f);
  // The 15 is the five gaps of 3 between six cells, so a strip of 168 has cells 25.5 wide.
  const float cw = (sw - 15) / 6;
  const float xs = r.max.x - sw;
  const auto lit = dynamics_lit(velocity);
  const bool dk = p.is_dark();
  for (std::size_t i = 0; i < 6; ++i) {
    // Dividing by 5 makes the first cell pure info colour and the sixth pure accent.
    const Rgba c = blend_color(p.info, p.accent, float(i) / 5.0f);
    const kit::Rect cell{{xs + float(i) * (cw + 3), r.min.y + 2}, {xs + float(i) * (cw + 3) + cw, r.min.y + 18}};
    if (lit[i]) {
      pt.rect_filled(cell, kit::CornerRadius::same(4), scaled(c, dk ? 0.34f : 0.22f));
      pt.rect_stroke(cell, kit::CornerRadius::same(4), {0.8f, scaled(c, 0.65f)});
    } else {
      pt.rect_filled(cell, kit::CornerRadius::same(4), dk ? blend_color(p.background, p.border, 0.65f) : p.surface_2);
    }
    pt.text(cell.center(), kit::Align2::center_center(), std::string(kMarks[i]), mono(9), lit[i] ? p.text : p.text_3);
  }
}

}  // namespace

// The sliders edit local copies, reloaded from the settings on each call, so a change lasts only
// if the pushed action is applied. The meter is given the local velocity and therefore follows a
// drag in the same frame.
void performance_card(kit::Ui& ui, const startup::AppSettings& s, const UiTexts& t, const Palette& p,
                      std::vector<UiAction>& actions) {
  ui.set_item_spacing({ui.item_spacing().x, 8});
  float gain = s.master_gain;
  if (settings_slider::show(ui, {"settings-master-gain", std::string(t.master_volume), &gain, 0.0f, 1.25f, 0.72f,
                                 std::nullopt, master_gain_text, 100.0})
          .changed())
    actions.push_back(action::SetMasterGain{gain});
  kit::divider::horizontal(ui);
  float velocity = s.computer_velocity;
  if (settings_slider::show(ui, {"settings-velocity", std::string(t.velocity), &velocity, 0.05f, 1.0f, 0.78f,
                                 std::nullopt, velocity_text, 127.0})
          .changed())
    actions.push_back(action::SetComputerVelocity{velocity});
  dynamics_meter(ui, p, std::string(t.touch_dynamics), velocity);
}

// --- Latencies and the presets

double latency_rate(const app::AudioState& a) {
  // Falls back to 48000 when no stream is ready or it reports a rate of 0, so the result can be
  // divided by.
  if (const auto* r = a.ready(); r && r->sample_rate != 0) return double(r->sample_rate);
  return 48000.0;
}

std::string latency_text(std::uint32_t frames, double rate) {
  return "~" + fixed1(double(float(frames) / float(rate) * 1000.0f)) + " ms";
}

// Without a ready stream only the frame count is shown. Otherwise the rate and latency are added,
// as in "48.0 kHz" and "(5.3 ms)". The time is worked out from the held frames, which need not
// equal the frame count printed beside it.
std::string signal_summary(const app::AudioState& a, std::uint32_t frames, const UiTexts& t) {
  const StreamLatency l = stream_latency(a, frames);
  const std::string f = std::to_string(l.frames) + " " + std::string(t.frames_unit);
  if (!a.ready()) return f;
  const double shown = double(a.ready()->sample_rate == 0 ? 48000u : a.ready()->sample_rate);
  return fixed1(shown / 1000.0) + " kHz · " + f + " (" + fixed1(double(float(l.held) / float(l.rate) * 1000.0f)) +
         " ms)";
}

// Four columns from a width of 390, otherwise two, with gaps of 8. Rounding down keeps the cells
// on whole units: 420 gives (420 - 24) / 4 = 99, and 300 gives (300 - 8) / 2 = 146.
PresetGrid preset_grid(float W) {
  const int n = W >= 390.0f ? 4 : 2;
  return {n, std::max(std::floor((W - float(n - 1) * 8.0f) / float(n)), 96.0f)};
}

namespace {

bool preset_card(kit::Ui& ui, const Palette& p, const UiTexts& t, const BufferPreset& preset, std::uint32_t held,
                 double rate, float c, bool selected, bool reduce_motion) {
  // The id is built from the frame count, so two presets with the same count would share
  // interaction and animation state.
  const kit::Id id = ui.id().with("settings-buffer-preset").with(std::uint64_t(preset.frames));
  const kit::Rect r = ui.allocate_space({c, 86});
  const kit::Response resp = ui.interact(r, id, kit::Sense::click_only());
  if (resp.hovered()) ui.ctx().set_cursor_icon(kit::CursorIcon::PointingHand);
  const std::string lat = latency_text(held, rate);
  kit::report_widget(resp, [&] {
    kit::WidgetDescription d;
      // Described as a radio button because the cards form a group in which the selected one
      // matches the requested buffer size.
      d.kind = kit::WidgetKind::RadioButton;
      d.label = std::to_string(preset.frames) + " " + std::string(t.frames_unit) + " · " + lat;
      d.selected = selected;
    return d;
  });
  kit::Context& ctx = ui.ctx();
  // sel and hov move between 0 and 1 and weight the colours below. Their ids need different
  // suffixes, or the two animations would share one state.
  const float sel = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx, id.with("buf-sel"), selected,
                                                  reduce_motion, 0.16f);
  const float hov = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx, id.with("buf-hov"),
                                                  resp.hovered(), reduce_motion, 0.10f);
  const bool dk = p.is_dark();
  const Rgba base = dk ? blend_color(p.background, p.surface, 0.72f) : p.raised;
  const float cs = dk ? 0.14f : 0.07f, ch = dk ? 0.04f : 0.025f;
  const bool focused = resp.has_focus();
  // Keyboard focus takes the full accent at once. Otherwise the weights add up, and the clamp is
  // needed because a selected, hovered card reaches 0.9 + 0.42 = 1.32.
  const Rgba border = focused ? p.accent : blend_color(p.border, p.accent, std::clamp(0.9f * sel + 0.42f * hov, 0.0f, 1.0f));
  kit::Painter& pt = ui.painter();
  pt.rect_filled(r, kit::CornerRadius::same(10), blend_color(base, p.accent, cs * sel + ch * hov));
  pt.rect_stroke(r, kit::CornerRadius::same(10), {(selected || focused) ? 1.5f : 1.0f, border});
  const kit::Pos2 dot{r.max.x - 11, r.min.y + 12};
  // The filled dot fades with the selection, and the outline takes over once it has all but
  // vanished.
  if (sel > 0.05f) pt.circle_filled(dot, 4.0f, scaled(p.accent, sel));
  else pt.circle_stroke(dot, 3.5f, {1.0f, p.border_strong});
  pt.text({r.min.x + 10, r.min.y + 18}, kit::Align2::left_center(), std::to_string(preset.frames), mono(15.5f), p.text);
  pt.text({r.min.x + 10, r.min.y + 37}, kit::Align2::left_center(), lat, mono(10.5f),
          blend_color(p.text_2, p.accent_strong, 0.75f * sel));
  // preset.name is a pointer to a member of UiTexts, so the preset table stays independent of the
  // language and the text is looked up here.
  pt.text({r.min.x + 10, r.max.y - 20}, kit::Align2::left_center(), std::string(t.*preset.name), prop(10),
          blend_color(p.text_3, p.text, 0.65f * sel));
  pt.rect_filled({{r.min.x + 10, r.max.y - 9}, {r.max.x - 10, r.max.y - 6}}, kit::CornerRadius::same(2),
                 dk ? blend_color(p.background, p.border, 0.7f) : p.surface);
  // The level scales a track of c - 20: on a card 146 wide, a level of 0.5 fills 63 of 126. The
  // minimum of 6 keeps a low level visible.
  pt.rect_filled({{r.min.x + 10, r.max.y - 9}, {r.min.x + 10 + std::max(preset.level * (c - 20), 6.0f), r.max.y - 6}},
                 kit::CornerRadius::same(2), blend_color(p.faint, p.accent, 0.75f * sel + 0.25f));
  return resp.clicked();
}

// The horizontal margins of 7 + 7, the icon of 11 and the spacing of 5 are counted again in
// signal_path::show to predict a chip's width, so change them together.
void status_chip(kit::Ui& ui, const Palette& p, kit::IconKind icon, const std::string& text, Rgba colour) {
  kit::FrameStyle fs;
  fs.fill = p.is_dark() ? p.surface : p.raised;
  fs.stroke = {1.0f, scaled(p.border, 0.85f)};
  fs.corner_radius = kit::CornerRadius::same(6);
  fs.inner_margin = {7, 7, 3, 3};
  kit::frame(ui, fs, [&](kit::Ui& in) {
    in.horizontal([&](kit::Ui& row) {
      row.set_item_spacing({5, 0});
      auto [cell, r] = row.allocate_exact_size({11, 11}, kit::Sense::hover());
      kit::paint_icon(icon, row.painter(), cell, colour);
      row.label_with(text, mono(10.5f), colour);
    });
  });
}

}  // namespace

namespace signal_path {

void show(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& v) {
  const app::AudioState& a = v.status->audio;
  // Anything neither ready nor connecting takes the danger colour and the unavailable text. The
  // dot and the device chip share this colour.
  const Rgba status = a.ready() ? p.success : a.connecting() ? p.info : p.danger;
  const std::string device = a.ready() ? a.ready()->device_name
                             : a.connecting() ? std::string(t.connecting)
                                              : std::string(t.audio_unavailable);
  const bool dk = p.is_dark();
  kit::FrameStyle fs;
  fs.stroke = {1.0f, blend_color(p.border, p.accent, dk ? 0.34f : 0.24f)};
  fs.fill = dk ? blend_color(p.background, p.accent, 0.08f) : blend_color(p.raised, p.accent, 0.04f);
  fs.corner_radius = kit::CornerRadius::same(11);
  fs.inner_margin = {12, 12, 10, 10};
  kit::frame(ui, fs, [&](kit::Ui& in) {
    // Claims the full width at no height, so the frame spans the page even when the chips are
    // short.
    in.allocate_space({in.available_size().x, 0});
    in.set_item_spacing({in.item_spacing().x, 6});
    in.horizontal([&](kit::Ui& row) {
      row.set_item_spacing({6, 0});
      auto [cell, r] = row.allocate_exact_size({8, 8}, kit::Sense::hover());
      row.painter().circle_filled(cell.center(), 4.5f, scaled(status, 0.24f));
      row.painter().circle_filled(cell.center(), 2.8f, status);
      row.label_with(std::string(t.signal_path), kit::text_style::font_id(row, 11.5f), p.text);
    });
    // Chips wrap onto a further row when the page is narrow.
    struct Chip {
      kit::IconKind icon;
      std::string text;
      Rgba colour;
    };
    // The order is the path itself, since an arrow is drawn before each chip but the first.
    const std::array<Chip, 3> chips{{{kit::IconKind(102), "velmora", p.accent_strong},
                                     {kit::IconKind(183), signal_summary(a, v.settings->audio_buffer_frames, t), p.text},
                                     {kit::IconKind(122), device, status}}};
    const float avail = in.available_size().x;
    float used = 0;
    kit::Ui* row = nullptr;
    std::optional<kit::Ui> current;
    // Closes the row in progress before opening the next, because the new child starts at the
    // parent's remaining space. used goes into the child's id before it is reset, which gives a
    // wrapped row a different id from the first.
    auto new_row = [&] {
      if (current) in.advance_after(*current, kit::Sense::hover());
      current.emplace(in.child_ui(kit::Rect::from_min_size(in.available_rect().min, {avail, 22}), kit::Layout::left_to_right(kit::Align::Center),
                                  kit::Id::make("settings-signal-row").with(std::uint64_t(used))));
      current->set_item_spacing({6, 4});
      row = &*current;
      used = 0;
    };
    new_row();
    for (std::size_t i = 0; i < chips.size(); ++i) {
      // Text width plus icon 11, spacing 5, margins 14, and 20 for the arrow from the second chip
      // on. This must match what status_chip draws.
      const float tw = in.ctx().layout(chips[i].text, mono(10.5f), p.text)->size.x + 11 + 5 + 14 + (i ? 20 : 0);
      // The used > 0 test stops a chip wider than the page from leaving an empty row before it.
      // With 300 available, chips of 90 and 180 bring used to 282, so a third of 120 wraps.
      if (used > 0 && used + tw > avail) new_row();
      // Also at the start of a wrapped row: the path reads on across it.
      if (i > 0) row->label_with("→", prop(11), p.faint);
      status_chip(*row, p, chips[i].icon, chips[i].text, chips[i].colour);
      used += tw + 6;
    }
    // new_row only closes the row before it, so the last one has to be closed here for the frame
    // to enclose it.
    in.advance_after(*current, kit::Sense::hover());
  });
}

}  // namespace signal_path

namespace {

// A combo field showing the current device, with the output list under it.
void output_device_control(kit::Ui& ui, const Palette& p, const UiTexts& t, const std::string& current,
                           const WorkspaceView& v, std::vector<UiAction>& actions) {
  kit::IconButtonOptions refresh;
  refresh.text = t.refresh;
  refresh.icon = kit::IconKind(93);
  refresh.variant = kit::ButtonVariant::Secondary;
  refresh.size = kit::IconButtonSize::Medium;
  // The combo takes the room the row leaves after the button, within its
  // floor and cap.
  const float width = std::clamp(ui.available_rect().width() - 28.0f - 6.0f, 130.0f, 194.0f);
  // The same list as the main window's audio drop-down.
  auto field = [&](kit::Ui& row) {
    kit::ComboConfig c;
    c.id_salt = kit::Id::make("settings-audio-device");
    c.width = width;
    c.max_height = 300.0f;
    c.text = current;
    c.accessible_label = t.output_device;
    kit::combo_box::show(row, c, [&](kit::Ui& list) {
      // output_choices returns an action only when there is one to pass on, so an open list with
      // nothing picked pushes nothing.
      if (auto a = device_menu::output_choices(list, p.text_2, t, v.settings->preferred_audio_output,
                                               v.status->output_devices)) {
        actions.push_back(std::move(*a));
      }
    });
  };
  // The row runs the parent's way: right to left puts the refresh button at
  // the far end with the field before it.
  const kit::Layout row_layout = ui.layout().main_dir == kit::Direction::RightToLeft
                                     ? kit::Layout::right_to_left(kit::Align::Center)
                                     : kit::Layout::left_to_right(kit::Align::Center);
  // Reserves exactly the button's 28, the gap of 6 and the field, the same figures subtracted for
  // the width. With 300 available the field is capped at 194 and the row takes 228.
  ui.allocate_ui_with_layout({28 + 6 + width, 34}, row_layout, [&](kit::Ui& row) {
    row.set_item_spacing({6, 0});
    if (kit::icon_button::show(row, refresh).clicked()) actions.push_back(action::RescanAudioOutputs{});
    field(row);
  });
}

}  // namespace

namespace audio_settings {

void device_block(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& v,
                  std::vector<UiAction>& actions) {
  ui.set_item_spacing({ui.item_spacing().x, 8});
  // Stays empty unless a stream is ready, so the label function can tell a running device from a
  // mere preference.
  std::optional<std::string> running;
  if (const auto* r = v.status->audio.ready()) running = r->device_name;
  const std::string current =
      device_labels::current_output_label(v.settings->preferred_audio_output, running, t.system_default);
  const kit::Theme th = kit::current_theme(ui);
  const float W = ui.available_size().x;
  if (W >= 360.0f) {
    // Top-aligned: the page below is as tall as it needs.
    ui.with_layout(kit::Layout::right_to_left(kit::Align::Min), [&](kit::Ui& row) {
      // Laid out from the right, the control comes first and the label then gets whatever width is
      // left.
      output_device_control(row, p, t, current, v, actions);
      // Tops up the row's own spacing to a gap of 12, rounded to 1/32: a spacing of 8 adds 4, and
      // one of 12 or more adds nothing.
      row.add_space(std::round(std::max(12.0f - row.item_spacing().x, 0.0f) * 32.0f) / 32.0f);
      // The label reads left to right in the room left of the control.
      row.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& label) {
        kit::settings_row::show(label, th, kit::IconKind(122), std::string(t.output_device), std::nullopt,
                                label.available_rect().width());
      });
    });
  } else {
    // Below 360 the label takes its own line and the control goes underneath, still aligned right.
    kit::settings_row::show(ui, th, kit::IconKind(122), std::string(t.output_device), std::nullopt, W);
    ui.add_space(8);
    ui.allocate_ui_with_layout({W, std::max(32.0f, ui.spacing().interact_size.y)},
                               kit::Layout::right_to_left(kit::Align::Center),
                               [&](kit::Ui& row) { output_device_control(row, p, t, current, v, actions); });
  }
  // Only a running or failed scan adds anything below the control. The failure callout's button
  // pushes the same rescan action as the refresh button.
  const auto& scan = v.status->output_scan;
  if (scan.kind == app::OutputScanState::Kind::Requested) {
    ui.horizontal([&](kit::Ui& row) {
      kit::menu_item::spinner(row, 12.0f, p.text_2);
      row.label_with(std::string(t.scanning_outputs), prop(11), p.text_2);
    });
  } else if (scan.kind == app::OutputScanState::Kind::Failed) {
    kit::CalloutOptions o;
    o.title = std::string(t.refresh_outputs_failed);
    o.body = scan.text;
    o.action_label = std::string(t.refresh);
    o.dismiss_label = "Dismiss";
    o.id_salt = kit::Id::make("settings-audio-scan-err");
    o.tone = kit::Tone::Danger;
    if (kit::callout::show(ui, o).action) actions.push_back(action::RescanAudioOutputs{});
  }
}

}  // namespace audio_settings

namespace audio_page {

void show(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& v, std::vector<UiAction>& actions) {
  const app::AudioState& a = v.status->audio;
  // A failure does not replace the page: the callout goes on top and the settings stay usable
  // below. The raw error message appears only in the tooltip.
  if (const auto* err = a.failed()) {
    kit::CalloutOptions o;
    o.title = std::string(t.output_needs_attention);
    o.body = std::string(t.output_recovery_hint);
    o.tooltip = err->message;
    o.action_label = std::string(t.retry_audio);
    o.id_salt = kit::Id::make("settings-audio-error");
    o.tone = kit::Tone::Danger;
    if (kit::callout::show(ui, o).action) actions.push_back(action::RetryAudio{});
    ui.add_space(10);
  }
  signal_path::show(ui, p, t, v);
  ui.add_space(10);
  settings_card::show(ui, [&](kit::Ui& in) { audio_settings::device_block(in, p, t, v, actions); });
  ui.add_space(10);
  kit::SectionHeadingOptions h;
  h.title = std::string(t.audio_buffer);
  h.icon = kit::IconKind(183);
  kit::section_heading::show(ui, h);
  ui.add_space(2);
  settings_paragraph(ui, std::string(t.buffer_hint), 11.0f, p.text_2);
  ui.add_space(6);
  const PresetGrid g = preset_grid(ui.available_size().x);
  const double rate = latency_rate(a);
  const std::uint32_t frames = requested_buffer_frames(a, v.settings->audio_buffer_frames);
  // Integer division rounded up, so a partly filled last row counts: five presets in four columns
  // would give (5 + 3) / 4 = 2.
  const float rows = float((kBufferPresets.size() + std::size_t(g.columns) - 1) / std::size_t(g.columns));
  // Measured from the cursor before any card moves it. Two rows come to 2 * 86 + 8 = 180, using
  // the card height set in preset_card.
  const kit::Rect grid = kit::Rect::from_min_size(ui.cursor(), {ui.available_size().x, rows * 86 + (rows - 1) * 8});
  // The group is a named object so that it lives on while the cards below are drawn. Its area
  // senses hover only, leaving clicks to the cards.
  const kit::AccessGroup group(ui.interact(grid, ui.id().with("buffer-presets"), kit::Sense::hover()), t.audio_buffer);
  for (std::size_t i = 0; i < kBufferPresets.size(); i += std::size_t(g.columns)) {
    ui.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
      row.set_item_spacing({8, 0});
      // The inner bound stops at the end of the table, so a short last row reads nothing past it.
      for (std::size_t j = i; j < std::min(kBufferPresets.size(), i + std::size_t(g.columns)); ++j) {
        const auto& preset = kBufferPresets[j];
        // The latency on a card comes from the frames held for that preset, not from its nominal
        // size. Selection compares the nominal size with the requested one.
        if (preset_card(row, p, t, preset, preset_held_frames(a, preset.frames), rate, g.cell_width,
                        frames == preset.frames, v.reduce_motion)) {
          actions.push_back(action::SetBufferFrames{preset.frames});
          // The highlight was worked out before this click, so another frame is needed to show the
          // new choice.
          row.ctx().request_repaint();
        }
      }
    });
  }
}

}  // namespace audio_page
}  // namespace corvina::ui
