/*
 * Builds the performance controls: octave and panic buttons, the sustain latch in two sizes, the
 * deck knobs and the patch selector. Each control draws itself from the workspace view and reports
 * what the user did; the settings are not written here. Knob, panic and patch changes leave as ui
 * actions, while the sustain latch leaves as a performance command. The latch's on or off byte is
 * the exception, as it is flipped in the caller's draft at once.
 */
#include "ui/performance_controls.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "animation/transition.hpp"
#include "components/icon_button/icon_button.hpp"
#include "components/knob/knob.hpp"
#include "components/segmented_control/widget.hpp"
#include "fonts/kit_fonts.hpp"
#include "theme/theme.hpp"
#include "toolkit/context.hpp"
#include "ui/color.hpp"

namespace corvina::ui {

namespace {

using kit::Color32;

// Clamps before the cast, since converting a double outside int's range is undefined behaviour in
// C++. Infinities end at the limits and NaN becomes 0.
int round_saturated(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return int(std::clamp(r, -2147483648.0, 2147483647.0));
}

}  // namespace

namespace performance_control {

std::string_view name(PerformanceControlKind kind) {
  // Indexed by the enumerator's value without a check, so the order must match
  // PerformanceControlKind. The names also feed the widget ids; renaming one changes its id.
  static constexpr std::string_view kNames[] = {"octave-down", "octave-up", "velocity", "master-gain", "sustain",
                                                "panic"};
  return kNames[std::size_t(kind)];
}

kit::Id id(PerformanceControlKind kind) { return kit::Id::make("corvina-performance-control").with(name(kind)); }

// Runs the contents under an id derived from the control's name, so equal widgets such as the two
// knobs don't collide, and carries their response out of the callback.
kit::Response scope(kit::Ui& ui, PerformanceControlKind kind, const std::function<kit::Response(kit::Ui&)>& contents) {
  kit::Response inner;
  ui.push_id(name(kind), [&](kit::Ui& child) { inner = contents(child); });
  return inner;
}

}  // namespace performance_control

namespace octave_button {

std::string label(const UiTexts& t, int delta) {
  return std::string(t.octave) + (delta < 0 ? " − · Page Down" : " + · Page Up");
}

// Only the sign of delta counts: below 0 is octave down, anything else octave up. The caller acts
// on the returned response.
kit::Response show(kit::Ui& ui, const UiTexts& t, int delta) {
  const std::string text = label(t, delta);
  return performance_control::scope(
      ui, delta < 0 ? PerformanceControlKind::OctaveDown : PerformanceControlKind::OctaveUp, [&](kit::Ui& s) {
        kit::IconButtonOptions o;
        o.text = text;
        o.icon = kit::IconKind(delta < 0 ? 75 : 74);
        o.variant = kit::ButtonVariant::Secondary;
        o.size = kit::IconButtonSize::Small;
        return kit::icon_button::show(s, o);
      });
}

}  // namespace octave_button

namespace panic_button {

kit::Response show(kit::Ui& ui, const UiTexts& t, bool compact) {
  const std::string text = std::string(t.panic) + " · Esc";
  return performance_control::scope(ui, PerformanceControlKind::Panic, [&](kit::Ui& s) {
    kit::IconButtonOptions o;
    o.text = text;
    o.icon = kit::IconKind(118);
    o.variant = kit::ButtonVariant::DangerSoft;
    o.size = compact ? kit::IconButtonSize::Small : kit::IconButtonSize::Medium;
    return kit::icon_button::show(s, o);
  });
}

}  // namespace panic_button

namespace sustain_latch {

namespace {

// What both latch sizes need to paint: the response, its rectangle and two animated amounts from 0
// to 1.
struct Latch {
  kit::Response resp;
  kit::Rect r;
  float on = 0.0f, hover = 0.0f;
  bool focused = false;
};

// Shared by both sizes, with the same control id and the same lit animation, so changing size
// neither loses focus identity nor restarts the fade. Only the hover fade has its own id per size.
// Since the id is shared, one frame should show one of them.
Latch interact(kit::Ui& ui, const UiTexts& t, kit::Vec2 size, bool lit, bool reduce_motion, std::string_view hover_id) {
  Latch l;
  const kit::Id id = performance_control::id(PerformanceControlKind::Sustain);
  l.r = ui.allocate_space(size);
  l.resp = ui.interact(l.r, id, kit::Sense::click_only());
  l.resp.describe([&] {
    kit::AccessNode node{id, kit::AccessRole::Button, std::string(t.sustain), {}, l.r};
    // Assistive tools hear the lit state, which includes sustain from elsewhere, not just this
    // latch.
    node.selected = lit;
    return node;
  });
  if (l.resp.hovered()) ui.ctx().set_cursor_icon(kit::CursorIcon::PointingHand);
  l.on = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ui.ctx(), kit::Id::make("corvina-sustain-latch"),
                                       lit, reduce_motion, 0.16f);
  l.hover = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ui.ctx(), kit::Id::make(hover_id),
                                          l.resp.hovered(), reduce_motion, 0.1f);
  l.focused = l.resp.has_focus();
  l.resp.on_hover_text(std::string(t.sustain_hint));
  return l;
}

// Toggles the latch byte, not the lit state. If another source already holds sustain and the byte
// is 0, a click sets it to 1 and sends sustain on, and the lamp simply stays lit. Source 1 keeps
// the latch apart from the keybed pointer, which is source 0.
std::optional<app::PerformanceCommand> flip(const Latch& l, std::uint8_t& latched) {
  if (!l.resp.clicked()) return std::nullopt;
  latched = latched ? 0 : 1;
  return app::PerformanceCommand::sustain(latched != 0, app::CommandSource::on_screen(1));
}

}  // namespace

// The large latch. All movement and colour follow the animated amounts, while the on or off text
// switches at once with the lit state.
std::optional<app::PerformanceCommand> show(kit::Ui& ui, const Palette& p, const UiTexts& t, bool any_sustain,
                                            std::uint8_t& latched, bool reduce_motion) {
  const bool lit = any_sustain || latched;
  const Latch l = interact(ui, t, {72, 68}, lit, reduce_motion, "corvina-sustain-hover");
  const bool dark = p.is_dark();
  const float on = l.on, hover = l.hover;
  const Rgba base = dark ? blend_color(p.background, p.surface_2, 0.68f) : blend_color(p.raised, p.surface, 0.58f);
  const Rgba face = blend_color(base, p.surface_2, 0.45f * hover);
  const Rgba fill = blend_color(face, p.accent, (dark ? 0.22f : 0.13f) * on);
  const Rgba outline = l.focused ? p.accent
                                 : blend_color(blend_color(p.border, p.accent, 0.48f * hover), p.accent, 0.72f * on);
  const float ow = l.focused ? 1.5f : 1.0f;
  kit::Painter& g = ui.painter();
  const kit::Rect R = l.r;
  const float cx = R.center().x;
  // The outer ring and the lamp's halo are left out with reduced motion and at the very start of
  // the fade, where they would hardly show.
  const bool ring = on > 0.02f && !reduce_motion;
  if (ring) {
    const auto a = std::uint8_t(std::clamp(float(dark ? 32 : 20) * on, 0.0f, 255.0f));
    g.rect_stroke(R.expand(1.2f), kit::CornerRadius::same(10),
                  {2.0f, Color32::from_rgba_unmultiplied(p.accent.r, p.accent.g, p.accent.b, a)}, kit::StrokeKind::Outside);
  }
  g.rect(R, kit::CornerRadius::same(9), fill, {ow, outline}, kit::StrokeKind::Inside);
  const kit::Pos2 lamp{R.max.x - 9, R.min.y + 9};
  if (ring) g.circle_filled(lamp, 4.8f, scaled(p.accent, 0.26f * on));
  g.circle_filled(lamp, 2.3f, blend_color(p.faint, p.accent_strong, on));
  // When lit, the plate sinks by 2 while the gap to its shadow closes from 3.8 to 1.4, which reads
  // as a pedal pressed down.
  const float y = R.min.y + 20 + 2 * on;
  const float h = 3.8f - 1.4f * on;
  g.rect_filled({{cx - 14, y + h - 2.25f}, {cx + 14, y + h + 2.25f}}, kit::CornerRadius::same(2),
                Color32{0, 0, 0, std::uint8_t(dark ? 64 : 22)});
  const Rgba rest = dark ? blend_color(p.text_2, p.surface_2, 0.3f) : blend_color(p.text_2, p.border_strong, 0.38f);
  const Rgba plate = blend_color(rest, blend_color(p.accent, p.accent_strong, 0.35f), on);
  g.convex_polygon({{cx - 16, y - 3.5f}, {cx + 16, y - 3.5f}, {cx + 12.5f, y + 4.5f}, {cx - 12.5f, y + 4.5f}}, plate,
                   {0.9f, blend_color(plate, Color32::white(), 0.25f)});
  g.text({cx, R.max.y - 22}, kit::Align2::center_center(), std::string(t.sustain), kit::text_style::font_id(ui, 10.0f),
         blend_color(p.text_2, p.text, on));
  const Rgba badge_base = dark ? blend_color(p.surface, p.border, 0.32f) : p.surface_2;
  const Rgba badge_accent =
      Color32::from_rgba_unmultiplied(p.accent.r, p.accent.g, p.accent.b, std::uint8_t(dark ? 54 : 28));
  const kit::Rect badge = kit::Rect::from_min_size({cx - 18, R.max.y - 9.5f - 6.5f}, {36, 13});
  g.rect_filled(badge, kit::CornerRadius::same(6), blend_color(badge_base, badge_accent, on));
  g.text(badge.center(), kit::Align2::center_center(), std::string(lit ? t.state_on : t.state_off),
         kit::FontId{8.5f, kit::FontFamily::monospace()}, blend_color(p.text_3, p.accent_strong, on));
  // Comes last, so this frame is still painted with the old state and a click shows from the next
  // frame on.
  return flip(l, latched);
}

// The same latch in 46 x 24: no caption or badge, a plate that sinks 1.1, and a lamp that turns to
// the success colour. The caption remains in the accessible node.
std::optional<app::PerformanceCommand> show_compact(kit::Ui& ui, const Palette& p, const UiTexts& t, bool any_sustain,
                                                    std::uint8_t& latched, bool reduce_motion) {
  const bool lit = any_sustain || latched;
  const Latch l = interact(ui, t, {46, 24}, lit, reduce_motion, "corvina-sustain-compact-hover");
  const bool dark = p.is_dark();
  const float on = l.on;
  const Rgba fill = dark ? blend_color(p.surface_2, p.accent, 0.24f * on) : blend_color(p.surface, p.accent, 0.14f * on);
  const Rgba outline = l.focused ? p.accent
                                 : blend_color(blend_color(p.border, p.accent, 0.45f * l.hover), p.accent, 0.72f * on);
  kit::Painter& g = ui.painter();
  const kit::Rect R = l.r;
  g.rect(R, kit::CornerRadius::same(6), fill, {l.focused ? 1.5f : 1.0f, outline}, kit::StrokeKind::Inside);
  const Rgba pedal = blend_color(p.text_2, p.accent_strong, 0.15f + 0.85f * on);
  const float cx = R.center().x, cy = R.center().y, y = cy + 1.1f * on;
  g.convex_polygon({{cx - 12, y - 2.5f}, {cx + 5, y - 2.5f}, {cx + 3, y + 3.5f}, {cx - 10, y + 3.5f}}, pedal,
                   {0.8f, blend_color(pedal, Color32::white(), 0.22f)});
  g.circle_filled({R.max.x - 6.5f, cy}, 2.3f, blend_color(p.faint, p.success, on));
  return flip(l, latched);
}

}  // namespace sustain_latch

namespace deck_knob {

// Moves by a share of the range, not by an absolute amount: 0.01 on a range of 0 to 1.25 adds
// 0.0125. The value is clamped first so that one far outside the range responds to the first step.
// Needs min <= max, as std::clamp does.
float step(float value, float min, float max, float s) {
  const float v = std::clamp(value, min, max);
  return std::clamp(v + s * (max - min), min, max);
}

// Reads the input into a local, writes the caller's float at most once, then describes and paints
// the result. The value pointer must be set. The response is marked changed only if the float
// really changed, and callers rely on that.
kit::Response show(kit::Ui& ui, const DeckKnobSpec& spec) {
  const float min = spec.min, max = spec.max;
  // The difference is tested too: two finite floats near opposite limits can overflow to infinity
  // when subtracted. An unusable range still paints, but takes no input.
  const bool usable = std::isfinite(min) && std::isfinite(max) && min <= max && std::isfinite(max - min);
  const bool labelled = !spec.label.empty();
  // A labelled knob of diameter 58 takes a cell of 80 x 94.
  const kit::Vec2 size{std::max(spec.diameter + 22.0f, 64.0f), spec.diameter + (labelled ? 15.0f : 0.0f) + 6 + 15};
  const kit::Rect cell = ui.allocate_space(size);
  const kit::Id id = ui.id().with(spec.id.value());
  const bool interactive = usable && ui.is_enabled();
  kit::Response resp = ui.interact(cell, id, interactive ? kit::Sense::click_and_drag() : kit::Sense::hover());
  float& value = *spec.value;
  // The inputs below are applied in turn to this copy, so a later one builds on or replaces an
  // earlier one.
  float next = value;
  if (interactive) {
    kit::Context& ctx = ui.ctx();
    if (resp.clicked() || resp.drag_started()) resp.request_focus();
    if (resp.double_clicked() && spec.default_value && std::isfinite(*spec.default_value))
      next = std::clamp(*spec.default_value, min, max);
    if (resp.dragged()) {
      ctx.set_cursor_icon(kit::CursorIcon::ResizeVertical);
      const kit::Vec2 d = resp.drag_delta();
      const float f = ctx.input().modifiers().shift ? 1.0f / 1500.0f : 1.0f / 150.0f;
      // Dragging up 150 covers the full range, or 1500 with Shift. Screen y grows downwards, hence
      // the minus; sideways movement counts for 0.35. On a range of 0 to 1.25, 15 up adds 0.125.
      next = step(next, min, max, (0.35f * d.x - d.y) * f);
    }
    if (resp.has_focus()) {
      resp.set_focus_lock_filter({false, true, true, false});
      for (const kit::Event& e : ctx.input().events()) {
        // Chords with Alt, Ctrl or Command are left alone; Shift is let through because it selects
        // the finer arrow step.
        if (e.kind != kit::Event::Kind::Key || !e.pressed || e.modifiers.alt || e.modifiers.ctrl || e.modifiers.command)
          continue;
        const float small = e.modifiers.shift ? 0.002f : 0.01f;
        switch (e.key) {
          case kit::Key::ArrowUp: case kit::Key::ArrowRight: next = step(next, min, max, small); break;
          case kit::Key::ArrowDown: case kit::Key::ArrowLeft: next = step(next, min, max, -small); break;
          case kit::Key::PageUp: next = step(next, min, max, 0.05f); break;
          case kit::Key::PageDown: next = step(next, min, max, -0.05f); break;
          case kit::Key::Home: next = min; break;
          case kit::Key::End: next = max; break;
          default: break;
        }
      }
    }
    // Applied last, so a value set by an assistive tool wins over the same frame's drag or keys.
    if (const auto wanted = ctx.access_value_request(id); wanted && std::isfinite(*wanted))
      next = std::clamp(float(*wanted), min, max);
    // Keeps a non-finite result out of the caller's float. A stored NaN stays until Home, End, a
    // usable default or an assistive value replaces it, because stepping from NaN gives NaN.
    if (std::isfinite(next) && next != value) {
      value = next;
      resp.mark_changed();
    }
  }
  float shown = value;
  if (std::isnan(shown)) shown = usable ? std::clamp(0.0f, min, max) : 0.0f;
  else if (std::isinf(shown)) shown = shown > 0 ? max : min;
  float t = 0.5f, zero = 0.5f;
  if (usable) {
    // An empty range would divide 0 by 0, so it shows at the start instead.
    t = max == min ? 0.0f : std::clamp((shown - min) / (max - min), 0.0f, 1.0f);
    // Where 0 lies on the dial when the range crosses it: -1 to 3 gives 0.25. Other ranges get the
    // middle, and the knob is told below that they don't cross 0.
    zero = max == min ? 0.0f : (min < 0.0f && max > 0.0f ? std::clamp((0.0f - min) / (max - min), 0.0f, 1.0f) : 0.5f);
  }
  const std::string text = spec.formatter ? spec.formatter(shown) : std::to_string(shown);
  resp.describe([&] {
    kit::AccessNode node{id, kit::AccessRole::Slider, spec.label, text, cell};
    node.numeric_value = shown;
    node.value_scale = spec.shown_scale;
    if (usable) {
      node.min_value = min;
      node.max_value = max;
      // One percent of the range, matching a plain arrow key.
      node.value_step = 0.01 * (double(max) - double(min));
    }
    return node;
  });
  const kit::Theme theme = kit::current_theme(ui);
  std::string full_label;
  kit::knob::show(ui.painter(), cell, theme, spec.label, theme.muted_text, labelled ? 15.0f : 0.0f, spec.diameter,
                  t, zero, spec.label_width.value_or(cell.width()) - 2.0f, min < 0.0f && max > 0.0f, resp.hovered(),
                  resp.dragged(), resp.has_focus(), text, &full_label);
  // A caption cut to fit shows whole under the pointer.
  if (!full_label.empty()) resp.on_hover_text(full_label);
  return resp;
}

}  // namespace deck_knob

namespace settings_rows {

// 0.72 reads "72%".
std::string gain_percent_text(double v) { return std::to_string(round_saturated(v * 100.0)) + "%"; }
// 0.78 * 127 is 99.06, so it reads "99 / 127".
std::string velocity_value_text(double v) { return std::to_string(round_saturated(v * 127.0)) + " / 127"; }

}  // namespace settings_rows

namespace deck {

// Lays out gain, velocity, sustain and panic in that order. The knobs edit local copies of the
// settings, so a change takes hold only when the pushed action has been handled and a later view
// carries it back.
void show_studio_bay(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& view, UiDraft& draft,
                     std::vector<UiAction>& actions, std::vector<app::PerformanceCommand>& commands) {
  ui.set_item_spacing({6.0f, ui.item_spacing().y});
  const auto& s = *view.settings;
  float gain = s.master_gain;
  // The knob writes through the pointer to the local gain, which therefore has to outlive the call
  // below. The range ends at 1.25, shown as 125%.
  DeckKnobSpec g{0.72f, 58.0f, &gain, std::string(t.volume_short),
                 [](double v) { return settings_rows::gain_percent_text(v); }, kit::Id::make("master-gain-knob"), 0.0f,
                 1.25f, 34.0f, 100.0};
  if (performance_control::scope(ui, PerformanceControlKind::MasterGain,
                                 [&](kit::Ui& c) { return deck_knob::show(c, g); })
          .changed())
    actions.push_back(action::SetMasterGain{gain});
  float velocity = s.computer_velocity;
  // The lowest velocity is 0.05, the same floor the keybed pointer uses, so this knob can't reach
  // silence; it reads 6 there.
  DeckKnobSpec v{0.78f, 58.0f, &velocity, std::string(t.velocity_short),
                 [](double x) { return std::to_string(round_saturated(x * 127.0)); }, kit::Id::make("velocity-knob"),
                 0.05f, 1.0f, 34.0f, 127.0};
  if (performance_control::scope(ui, PerformanceControlKind::Velocity,
                                 [&](kit::Ui& c) { return deck_knob::show(c, v); })
          .changed())
    actions.push_back(action::SetComputerVelocity{velocity});
  ui.add_space(2.0f);
  if (auto c = sustain_latch::show(ui, p, t, view.status->keybed.any_sustain, draft.sustain_latched, view.reduce_motion))
    commands.push_back(std::move(*c));
  ui.add_space(2.0f);
  // Panic goes out as a ui action, unlike the sustain command just above.
  if (panic_button::show(ui, t, false).clicked()) actions.push_back(action::Panic{});
}

}  // namespace deck
}  // namespace corvina::ui

namespace corvina::ui::patch_selector {

namespace {
// Matched by position with the patch texts, so both must keep the same order.
constexpr std::uint8_t kPatchIcons[4] = {123, 219, 210, 217};
}

// Offers the four patches as segments and reports a choice; the selection itself stays in the
// settings until the action is handled.
void show(kit::Ui& ui, const UiTexts& texts, const WorkspaceView& view, float width, std::vector<UiAction>& actions) {
  std::array<kit::Segment, 4> segments;
  for (std::size_t i = 0; i < 4; ++i) {
    segments[i].label = std::string(texts.patches[i].name);
    segments[i].icon = kit::IconKind(kPatchIcons[i]);
  }
  kit::SegmentedConfig c;
  c.id_salt = kit::Id::make("corvina-patch-segments");
  // A non-finite width leaves the configuration's own width in place, and a negative one becomes
  // 0.
  if (std::isfinite(width)) c.width = std::max(width, 0.0f);
  c.size = kit::ControlSize::Medium;
  c.group_label = std::string(texts.piano_library);
  const std::size_t before = std::size_t(view.settings->selected_patch);
  std::size_t selected = before;
  const kit::Response r = kit::segmented_control::show(c, ui, selected, segments);
  // Choosing the current patch again sends nothing, and the upper bound keeps the cast to a patch
  // id within the four segments.
  if (r.changed() && selected != before && selected < 4)
    actions.push_back(action::SelectPatch{startup::PatchId(selected)});
}

}  // namespace corvina::ui::patch_selector
