/*
 * Shows a button of fixed size in one pass: it takes its metrics from the size step and the
 * theme's density, allocates the space, describes the button to accessibility, then paints
 * background, icon, dot and focus ring in that order. Painting is skipped when nothing of the
 * button can show, but allocation, description and tooltip are not, so layout and responses do not
 * depend on visibility.
 */
#include "components/icon_button/icon_button.hpp"

#include <string>

#include "paint/surfaces.hpp"

namespace corvina::kit {

IconButtonMetrics icon_button_metrics(IconButtonSize size, const Theme& t) {
  switch (size) {
    case IconButtonSize::Small: return {24, 24, 14, 6};
    case IconButtonSize::Medium: return {28, 28, 16, 6};
    case IconButtonSize::Toolbar: return {30, 26, 15.5f, 6};
    case IconButtonSize::Large: return {34, 34, 16.5f, 7};
    // Auto ends up here and follows the density.
    default: return t.comfortable_density ? IconButtonMetrics{28, 28, 16, 6} : IconButtonMetrics{24, 24, 14.5f, 6};
  }
}

namespace icon_button {

Response show(Ui& ui, const IconButtonOptions& o) {
  const Theme theme = current_theme(ui);
  const IconButtonMetrics m = icon_button_metrics(o.size, theme);
  const bool enabled = ui.is_enabled();
  auto [rect, response] = ui.allocate_exact_size({m.width, m.height}, Sense::click_only());
  report_widget(response, [&] { return button_description(o.text, enabled, o.selected); });

  if (rect_visible(ui, rect)) {
    // Keyboard focus counts as hovering, so a focused button lights up too; a disabled one fades
    // back to rest.
    const float hover = hover_amount(ui, response.id, enabled && (response.hovered() || response.has_focus()), theme);
    const ButtonColors colors = button_colors(theme, o.variant, o.selected);
    const bool plain_ghost = o.variant == ButtonVariant::Ghost && !o.selected;
    const Color32 icon_color = plain_ghost ? mix_color(theme.muted_text, theme.text, hover) : colors.text;
    const bool dark = theme.dark != 0;
    // A press bypasses the fade: the fill is shaded from the full hover colour at once, however
    // far the hover animation has come.
    const Color32 bg = enabled && response.is_pointer_button_down_on()
                           ? shade_color(colors.hover_fill, dark, 0.08f)
                           : mix_color(colors.rest_fill, colors.hover_fill, hover);
    Painter painter = ui.painter().with_clip_rect(rect);
    const CornerRadius radius = CornerRadius::same(m.corner_radius);
    if (bg.a != 0) {
      painter.rect_filled(rect, radius, bg);
      if (enabled && (o.variant == ButtonVariant::Primary || o.variant == ButtonVariant::Danger))
        paint_gradient_rect(painter, rect, CornerBytes::same(std::uint8_t(m.corner_radius)), bg, bg);
    }
    const Pos2 c = rect.center();
    const Rect icon_rect = Rect::from_min_size({c.x - m.icon_size / 2.0f, c.y - m.icon_size / 2.0f},
                                               {m.icon_size, m.icon_size});
    paint_icon(o.icon, painter, icon_rect, icon_color);
    // A Neutral tone still draws a dot, in the muted text colour; only kNoTone leaves it out.
    if (o.dot != kNoTone) {
      // The dot sits on the icon's upper right corner, held 4 points (its outer radius) inside the
      // button. For the Medium size the icon spans 6 to 22 of 28 points, so the centre lands at
      // 22.5, 6.5.
      const Pos2 dc{std::min(rect.max.x - 4.0f, icon_rect.max.x + 0.5f), std::max(rect.min.y + 4.0f, icon_rect.min.y + 0.5f)};
      // The larger disc in the surface colour leaves a 1.25-point ring that sets the dot off from
      // the icon.
      painter.circle_filled(dc, 4.0f, theme.surface);
      painter.circle_filled(dc, 2.75f, dot_tone_color(theme, o.dot));
    }
    if (response.has_focus()) {
      const bool soft = o.variant == ButtonVariant::Secondary || o.variant == ButtonVariant::Ghost ||
                        o.variant == ButtonVariant::DangerSoft;
      paint_focus_ring(painter, rect, m.corner_radius, soft ? theme.accent : theme.text);
    }
  }
  if (!o.text.empty()) response.on_hover_text(std::string(o.text));
  return response;
}

}  // namespace icon_button
}  // namespace corvina::kit
