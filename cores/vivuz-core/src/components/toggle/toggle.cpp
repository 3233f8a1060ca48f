/*
 * Handles a click on the switch first and paints afterwards, so the new state already drives the
 * animation in the same pass. The state lives in the caller's flag; only the animation progress is
 * kept elsewhere, under ids derived from the response. Without a flag the switch is drawn as off
 * and a click changes nothing.
 */
#include "components/toggle/toggle.hpp"

#include <string>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit::toggle {

Response show(Ui& ui, const ToggleOptions& o) {
  const Theme theme = current_theme(ui);
  auto galley = ui.ctx().layout(std::string(o.label), FontId{13, FontFamily::proportional()}, theme.text);
  const bool beside = !o.label.empty() && o.show_label == 1;
  // A visible label adds its own width and a gap of 8 to the track's 32, so a text of 60 makes
  // 100, and the label is part of the click area.
  const float width = beside ? galley->size.x + 8.0f + 32.0f : 32.0f;
  auto [rect, response] = ui.allocate_exact_size({width, 28.0f}, Sense::click_only());

  if (response.clicked() && o.is_on) {
    *o.is_on = *o.is_on ? 0 : 1;
    response.mark_changed();
  }
  consume_activation_keys(ui, response);

  report_widget(response, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::Checkbox;
    d.enabled = ui.is_enabled();
    d.label = std::string(o.label);
    d.selected = o.is_on && *o.is_on;
    return d;
  });

  if (rect_visible(ui, rect)) {
    Context& ctx = ui.ctx();
    const bool instant = theme.reduced_motion != 0;
    const bool on = o.is_on && *o.is_on;
    // Runs from 0 (off) to 1 (on) and drives both track colour and knob position. The hover value
    // below needs an id of its own, or the two animations would share one state.
    const float t = transition::animate(TransitionEasing::EaseOutCubic, ctx, response.id.with("checked"), instant, true,
                                        0.16f, on ? 1.0f : 0.0f)
                        .value;
    const float h = transition::animate(TransitionEasing::EaseOutCubic, ctx, response.id.with("hover"), instant, true,
                                        0.1f, response.hovered() ? 1.0f : 0.0f)
                        .value;
    const float L = rect.min.x, cy = rect.center().y;
    const Color32 off = mix_color(theme.surface, theme.border, theme.dark ? 0.72f : 0.85f);
    Painter& p = ui.painter();
    const Rect track{{L, cy - 9.0f}, {L + 32.0f, cy + 9.0f}};
    p.rect_filled(track, CornerRadius::same(9.0f), mix_color(off, theme.accent, t));
    if (h > 0.0f)
      p.rect_stroke(track.expand(1.0f), CornerRadius::same(10.0f), {1.0f, theme.accent.linear_multiply(0.35f * h)},
                    StrokeKind::Outside);
    const float r = response.is_pointer_button_down_on() ? 6.0f : 7.0f;
    // The knob's centre travels from 9 to 23 within the track; halfway, it is at 16, the middle.
    // With a radius of 7 it stays 2 clear of either end.
    const float x = (1.0f - t) * (L + 9.0f) + t * (L + 23.0f);
    p.circle_filled({x, cy + 0.5f}, r, Color32{0, 0, 0, 30});
    p.circle_filled({x, cy}, r, Color32::white());
    if (o.show_label == 1 && !o.label.empty())
      p.galley_with_color({L + 40.0f, cy - galley->size.y / 2.0f}, galley, theme.text);
    if (response.has_focus())
      p.rect_stroke(track.expand(3.0f), CornerRadius::same(12.0f), {1.5f, theme.accent}, StrokeKind::Outside);
  }
  // Takes the place of the text that was not drawn, so the switch can still be identified.
  if (o.show_label == 0 && !o.label.empty()) response.on_hover_text(std::string(o.label));
  return response;
}

}  // namespace corvina::kit::toggle
