/*
 * Draws the performance strip in one or two rows and turns its widgets into actions and commands.
 * show lays out the frame and hands each row a child area; the row functions read the current
 * settings from the deck context, and queue a change there instead of writing the settings. Both
 * sliders go through one wrapper, which adds the accessible description to compact_slider. That
 * slider edits a float owned by its caller, in the same call that paints it, and reports an edit
 * through the response's changed flag.
 */
#include "ui/compact_panel.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "fonts/kit_fonts.hpp"
#include "toolkit/context.hpp"
#include "ui/color.hpp"
#include "ui/performance_controls.hpp"

namespace corvina::ui {

namespace compact_slider {

kit::Response show(kit::Ui& ui, const Input& in) {
  const Palette& p = *in.palette;
  const kit::Rect R = ui.allocate_space({68.0f, 22.0f});
  const kit::Id id = ui.id().with("compact-slider");
  kit::Response resp = ui.interact(R, id, kit::Sense::click_and_drag());
  const float cy = R.center().y, a = R.min.x + 5, b = R.max.x - 5;
  // The 68-wide slot leaves a track of 58 after an inset of 5 on each side. The lower limit keeps
  // the divisions by the width valid if the slot comes out narrower.
  const float tw = std::max(b - a, 8.0f);
  // Keeps the divisions below finite when min and max are equal.
  const float span = std::max({in.max - in.min, FLT_EPSILON});
  float& value = *in.value;
  kit::Context& ctx = ui.ctx();
  if (ui.is_enabled()) {
    if (resp.clicked() || resp.drag_started()) resp.request_focus();
    // Pointer, keys and reader request are taken in that order, a later one building on or
    // replacing an earlier one, and the outcome is written once at the end.
    std::optional<float> candidate;
    const auto pointer = ctx.input().pointer_pos();
    // Tested first, so a double click resets to the default even when the same frame also counts
    // as a click or drag.
    if (resp.double_clicked()) {
      candidate = std::clamp(in.default_value, in.min, in.max);
    } else if (resp.dragged() && ctx.input().modifiers().shift) {
      // Fine adjustment moves relative to the current value, not to the pointer: dragging across
      // the full track width changes the value by 15% of the range.
      candidate = std::clamp(value + resp.drag_delta().x / tw * 0.15f * span, in.min, in.max);
    } else if ((resp.dragged() || resp.clicked()) && pointer && !std::isnan(pointer->x)) {
      // The value follows the pointer's place on the track, so for a range of 0 to 1.25 the middle
      // gives 0.625. Positions beyond the ends give min or max.
      candidate = in.min + std::clamp((pointer->x - a) / tw, 0.0f, 1.0f) * span;
    }
    if (resp.has_focus()) {
      resp.set_focus_lock_filter({false, true, true, false});
      for (const kit::Event& e : ctx.input().events()) {
        if (e.kind != kit::Event::Kind::Key || !e.pressed) continue;
        const float s = (e.modifiers.shift ? 0.01f : 0.05f) * span;
        // Starting from the candidate lets several key presses in one frame add up; starting from
        // the value would keep only the last.
        float base = candidate.value_or(value);
        if (e.key == kit::Key::ArrowRight || e.key == kit::Key::ArrowUp) candidate = std::clamp(base + s, in.min, in.max);
        if (e.key == kit::Key::ArrowLeft || e.key == kit::Key::ArrowDown) candidate = std::clamp(base - s, in.min, in.max);
      }
    }
    // A reader sets the value as the keyboard would.
    if (const auto wanted = ctx.access_value_request(id); wanted && std::isfinite(*wanted))
      candidate = std::clamp(float(*wanted), in.min, in.max);
    // A pointer held still yields the same candidate again; the threshold keeps that from being
    // reported as a change, so callers queue no action for it.
    if (candidate && std::fabs(*candidate - value) > 0.00001f) {
      value = *candidate;
      resp.mark_changed();
    }
  }
  if (resp.hovered() || resp.dragged()) ctx.set_cursor_icon(kit::CursorIcon::ResizeHorizontal);
  const float hover = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx, id.with("hover"),
                                                    resp.hovered() || resp.dragged(), in.reduce_motion, 0.1f);
  const bool dark = p.is_dark();
  const float xd = a + std::clamp((in.default_value - in.min) / span, 0.0f, 1.0f) * tw;
  // The clamp keeps the knob on the track even when the caller's value lies outside min and max.
  const float xv = a + std::clamp((value - in.min) / span, 0.0f, 1.0f) * tw;
  kit::Painter& g = ui.painter();
  g.rect_filled({{a, cy - 2}, {b, cy + 2}}, kit::CornerRadius::same(2),
                dark ? blend_color(p.background, p.border, 0.65f) : blend_color(p.surface, p.border, 0.72f));
  g.line_segment({xd, cy - 4.5f}, {xd, cy + 4.5f}, {1.0f, p.faint});
  if (xv > a + 1) g.rect_filled({{a, cy - 2}, {xv, cy + 2}}, kit::CornerRadius::same(2), p.accent);
  // The knob reaches 4.5 to each side of its position, so at either end of the track it still fits
  // in the inset of 5.
  g.rect({{xv - 4.5f, cy - 7}, {xv + 4.5f, cy + 7}}, kit::CornerRadius::same(3), dark ? p.raised : kit::Color32::white(),
         {1.0f, blend_color(p.border_strong, p.accent, hover)}, kit::StrokeKind::Inside);
  g.line_segment({xv, cy - 4}, {xv, cy + 4}, {1.2f, blend_color(p.text_2, p.accent, hover)});
  if (resp.has_focus()) g.rect_stroke(R, kit::CornerRadius::same(5), {1.2f, p.accent}, kit::StrokeKind::Inside);
  return resp;
}

}  // namespace compact_slider

namespace compact_panel {

namespace {

void divider(kit::Ui& ui, Rgba colour) {
  const kit::Rect cell = ui.allocate_space({13.0f, 18.0f});
  ui.painter().line_segment({cell.center().x, cell.min.y}, {cell.center().x, cell.max.y}, {1.0f, colour});
}

// `shown` is the value as the row shows it beside the slider, in units of
// `scale` times the value: a reader has it so.
kit::Response slider(kit::Ui& ui, PerformanceControlKind kind, const compact_slider::Input& in, std::string label,
                     double scale, std::string shown) {
  return performance_control::scope(ui, kind, [&](kit::Ui& s) {
    kit::Response r = compact_slider::show(s, in);
    r.describe([&] {
      kit::AccessNode node{r.id, kit::AccessRole::Slider, std::move(label), std::move(shown), r.rect};
      // Read after the slider has run, so it includes an edit made in this frame. The raw value
      // goes with its scale: a velocity of 0.78 times 127 is shown as 99.
      node.numeric_value = *in.value;
      node.min_value = in.min;
      node.max_value = in.max;
      node.value_scale = scale;
      return node;
    });
    return r;
  });
}

void octave_velocity_row(kit::Ui& r, const deck::DeckContext& cx) {
  const Palette& p = *cx.palette;
  const UiTexts& t = *cx.texts;
  const auto& s = *cx.view->settings;
  if (octave_button::show(r, t, -1).clicked()) cx.actions->push_back(action::ShiftOctave{-1});
  {
    // The octave in force, which a reader hears change wherever the focus is.
    const std::string text = std::string(t.octave) + " " + std::to_string(s.computer_base_octave);
    auto galley = r.ctx().layout(text, kit::text_style::strong_monospace(10.5f), p.text);
    auto [rect, resp] = r.allocate_exact_size(galley->size, kit::Sense::hover());
    r.painter().galley(rect.min, galley);
    kit::report_widget(resp, [&] {
      kit::WidgetDescription d;
      d.label = text;
      d.live = true;
      return d;
    });
  }
  if (octave_button::show(r, t, +1).clicked()) cx.actions->push_back(action::ShiftOctave{+1});
  divider(r, p.border);
  r.label_with(std::string(t.vel_abbrev), kit::text_style::font_id(r, 9.0f), p.text_3).on_hover_text(std::string(t.velocity));
  // The slider edits this local copy. Without a change the copy is dropped; with one it travels in
  // the action, and the number to the right of the slider already shows it in this frame.
  float v = s.computer_velocity;
  if (slider(r, PerformanceControlKind::Velocity, {0.05f, 1.0f, 0.78f, &v, cx.view->reduce_motion, &p},
             std::string(t.velocity), 127.0, std::to_string(int(std::round(v * 127.0f))))
          .changed())
    cx.actions->push_back(action::SetComputerVelocity{v});
  r.label_with(padded3(int(std::round(v * 127.0f))), kit::FontId{10.0f, kit::FontFamily::monospace()}, p.text_2);
}

void volume_row(kit::Ui& r, const deck::DeckContext& cx) {
  const Palette& p = *cx.palette;
  const UiTexts& t = *cx.texts;
  const auto& s = *cx.view->settings;
  r.label_with(std::string(t.vol_abbrev), kit::text_style::font_id(r, 9.0f), p.text_3)
      .on_hover_text(std::string(t.master_volume));
  // Also a local copy, as for the velocity. The range ends at 1.25, so the readout goes up to
  // "125%".
  float g = s.master_gain;
  if (slider(r, PerformanceControlKind::MasterGain, {0.0f, 1.25f, 0.72f, &g, cx.view->reduce_motion, &p},
             std::string(t.master_volume), 100.0, std::to_string(int(std::round(g * 100.0f))) + "%")
          .changed())
    cx.actions->push_back(action::SetMasterGain{g});
  r.label_with(padded3(int(std::round(g * 100.0f))) + "%", kit::FontId{10.0f, kit::FontFamily::monospace()}, p.text_2);
  // Takes the room left over in the row and fills it from the right edge, so the panic button,
  // added first, is the rightmost.
  kit::Ui right = r.child_ui(r.available_rect(), kit::Layout::right_to_left(kit::Align::Center),
                             kit::Id::make("corvina-compact-right"));
  right.set_item_spacing({6.0f, right.item_spacing().y});
  if (panic_button::show(right, t, true).clicked()) cx.actions->push_back(action::Panic{});
  if (auto c = sustain_latch::show_compact(right, p, t, cx.view->status->keybed.any_sustain, cx.draft->sustain_latched,
                                           cx.view->reduce_motion))
    cx.commands->push_back(std::move(*c));
}

}  // namespace

// Padding with spaces keeps the monospaced readouts at one width, so what follows them does not
// shift: 78 becomes " 78". Longer numbers are returned whole, never cut.
std::string padded3(int v) {
  std::string s = std::to_string(v);
  return s.size() < 3 ? std::string(3 - s.size(), ' ') + s : s;
}

void show(kit::Ui& ui, const deck::DeckContext& cx, LayoutDensity density) {
  const Palette& p = *cx.palette;
  const kit::Rect avail = ui.available_rect();
  const bool two_rows = density == LayoutDensity::Compact;
  // One row makes a frame 36 high, two rows one of 66. The row positions below repeat these
  // margins and must change with them.
  const float h = 5 + 26 + (two_rows ? 4 + 26 : 0) + 5;
  const kit::Rect frame{avail.min, {avail.max.x, avail.min.y + h}};
  // The rows are placed at fixed positions in child areas, so the space of the whole frame is
  // claimed from the parent here.
  ui.allocate_rect(frame, kit::Sense::hover());
  ui.painter().rect(frame, kit::CornerRadius::same(10), p.is_dark() ? p.surface : p.raised, {1.0f, p.border});
  const float w = frame.width() - 16;
  auto row = [&](float y, const std::function<void(kit::Ui&)>& contents, const char* salt) {
    kit::Ui r = ui.child_ui(kit::Rect::from_min_size({frame.min.x + 8, y}, {w, 26}),
                            kit::Layout::left_to_right(kit::Align::Center), kit::Id::make(salt));
    r.set_item_spacing({6.0f, r.item_spacing().y});
    contents(r);
  };
  if (two_rows) {
    row(frame.min.y + 5, [&](kit::Ui& r) { octave_velocity_row(r, cx); }, "corvina-compact-row-a");
    // 35 is the top margin of 5, the first row's 26 and the gap of 4.
    row(frame.min.y + 35, [&](kit::Ui& r) { volume_row(r, cx); }, "corvina-compact-row-b");
  } else {
    row(frame.min.y + 5, [&](kit::Ui& r) {
      octave_velocity_row(r, cx);
      divider(r, p.border);
      volume_row(r, cx);
    }, "corvina-compact-row-a");
  }
}

}  // namespace compact_panel
}  // namespace corvina::ui
