/*
 * Stateless helpers that the widgets call while they sense and paint: colour lookups, a visibility
 * test, the focus ring, the hover animation and two input functions.
 */
#include "components/common.hpp"

#include <cmath>

#include "animation/transition.hpp"

namespace corvina::kit {

Color32 dot_tone_color(const Theme& t, Tone tone) {
  switch (tone) {
    case Tone::Info: return t.accent;
    case Tone::Success: return t.success;
    case Tone::Warning: return t.warning;
    case Tone::Danger: return t.danger;
    default: return t.muted_text;
  }
}

bool rect_visible(const Ui& ui, Rect rect) {
  return ui.painter().is_visible() && rect.intersect(ui.clip_rect()).is_positive();
}

void paint_focus_ring(Painter& painter, Rect rect, float corner_radius, Color32 color) {
  painter.rect_stroke(rect.shrink(0.75f), CornerRadius::same(corner_radius), {1.5f, color}, StrokeKind::Inside);
}

// The animation is keyed by an id derived from the widget's own, so each widget fades
// independently of the others.
float hover_amount(const Ui& ui, Id widget, bool on, const Theme& theme) {
  return transition::animate_bool(TransitionEasing::EaseOutCubic, ui.ctx(), widget.with("hover"), on,
                                  theme.reduced_motion != 0, 0.1f);
}

void consume_activation_keys(Ui& ui, const Response& response) {
  if (!response.has_focus() || !response.clicked()) return;
  auto& input = ui.ctx().input_mut();
  // Repeats until no press is left, since one frame can hold several of the same key.
  while (input.consume_key(Modifiers::none(), Key::Enter)) {
  }
  while (input.consume_key(Modifiers::none(), Key::Space)) {
  }
}

Response interact_item(Ui& ui, Rect rect, Id id, bool enabled) {
  if (enabled) return ui.interact(rect, id, Sense::click_only());
  // The disabling is done on a child covering the same rectangle, so the caller's region stays
  // enabled for its later items.
  Ui off = ui.child_ui(rect, ui.layout());
  off.set_enabled(false);
  return off.interact(rect, id, Sense::click_only());
}

// Alpha is scaled along with the colour: at a factor of 0.72 a byte of 255 gives 183.6 and becomes
// 184.
Color32 dim_bytes(Color32 c, float f) {
  auto m = [f](std::uint8_t x) { return std::uint8_t(std::clamp(std::floor(float(x) * f + 0.5f), 0.0f, 255.0f)); };
  return {m(c.r), m(c.g), m(c.b), m(c.a)};
}

}  // namespace corvina::kit
