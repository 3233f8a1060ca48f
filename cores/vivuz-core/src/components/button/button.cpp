/*
 * Lays out, allocates and paints a text button in a single call. show takes colours and sizes from
 * the theme through button_colors and button_metrics, adds up the widths of the parts, allocates
 * the rectangle, and then places dot, icon and label from the left and the trailing icon and
 * shortcut from the right. The widths reserved while measuring are used again while painting, so
 * the two halves must change together.
 */
#include "components/button/button.hpp"

#include <cmath>
#include <string>

#include "toolkit/context.hpp"

namespace corvina::kit {

namespace {

constexpr Color32 kDangerDeep = Color32::hex(0xCE183A);

// Only the family is taken from the style: first from the override font, then from the Button text
// style, else proportional. The size always comes from the caller.
FontId button_font(const Ui& ui, float size) {
  const Style& s = *ui.style();
  if (s.override_font_id) return {size, s.override_font_id->family};
  if (auto it = s.text_styles.find(TextStyle::Button); it != s.text_styles.end()) return {size, it->second.family};
  return {size, FontFamily::proportional()};
}

}  // namespace

// Gives the resting fill, the hover fill and the text colour. selected changes only Secondary and
// Ghost; the other variants ignore it.
ButtonColors button_colors(const Theme& t, ButtonVariant variant, bool selected) {
  const bool dark = t.dark != 0;
  switch (variant) {
    case ButtonVariant::Primary:
      return {t.accent, shade_color(t.accent, true, dark ? 0.10f : 0.08f), t.on_accent};
    case ButtonVariant::Secondary:
      if (selected) return {t.selection_fill, t.selection_fill, t.accent_strong};
      if (dark) return {mix_color(t.raised_surface, t.hover_fill, 0.72f), mix_color(t.hover_fill, t.text, 0.06f), t.text};
      return {mix_color(t.surface, t.hover_fill, 0.35f), t.hover_fill, t.text};
    case ButtonVariant::Ghost:
      if (selected) return {t.selection_fill, t.selection_fill, t.accent_strong};
      // A fully transparent rest fill lets show skip painting the background until the hover mix
      // gives it some alpha.
      return {Color32::transparent(), t.hover_fill, t.text};
    case ButtonVariant::DangerSoft:
      return {mix_color(t.raised_surface, t.danger, dark ? 0.14f : 0.08f),
              mix_color(t.raised_surface, t.danger, dark ? 0.22f : 0.14f), t.danger};
    case ButtonVariant::Danger: {
      const Color32 f = dark ? mix_color(t.danger, kDangerDeep, 0.8f) : t.danger;
      return {f, shade_color(f, true, 0.08f), Color32::white()};
    }
  }
  // Reached only by a value that matches no case above.
  return {t.accent, t.accent, t.on_accent};
}

ButtonMetrics button_metrics(ControlSize size, const Theme& t) {
  switch (size) {
    case ControlSize::Small: return {24, 12, 14, 9, 5};
    case ControlSize::Medium: return {28, 13, 16, 12, 5};
    case ControlSize::Large: return {34, 13.5f, 17, 15, 6};
    // Auto follows the theme's density: comfortable equals Medium, otherwise it equals Small
    // except for a 14.5 icon instead of 14.
    default: return t.comfortable_density ? ButtonMetrics{28, 13, 16, 12, 5} : ButtonMetrics{24, 12, 14.5f, 9, 5};
  }
}

namespace button {

WidgetDescription widget_info(const ButtonOptions& o, bool enabled) {
  return button_description(o.text, enabled, o.selected);
}

Response show(Ui& ui, const ButtonOptions& o) {
  const Theme theme = current_theme(ui);
  const ButtonMetrics m = button_metrics(o.size, theme);
  const ButtonColors colors = button_colors(theme, o.variant, o.selected);
  const bool enabled = ui.is_enabled();
  const bool soft = o.variant == ButtonVariant::Secondary || o.variant == ButtonVariant::Ghost ||
                    o.variant == ButtonVariant::DangerSoft;
  // Soft variants keep their own text colour when disabled; Primary and Danger switch to the muted
  // one.
  const Color32 label_color = enabled || soft ? colors.text : theme.muted_text;

  Context& ctx = ui.ctx();
  auto galley = ctx.layout(std::string(o.text), button_font(ui, m.font_size), label_color);
  std::shared_ptr<const Galley> hint;
  if (o.shortcut)
    hint = ctx.layout(format_shortcut_label(ctx, *o.shortcut), FontId{11, FontFamily::proportional()}, label_color);

  const bool has_text = !o.text.empty();
  const bool has_dot = o.dot != kNoTone;
  const bool has_leading = o.leading_icon != kNoIcon;
  const bool has_trailing = o.trailing_icon != kNoIcon;
  // The space between icon and label is dropped when there is no label, so an icon-only button
  // stays centred.
  const float gap = has_text ? 6.0f : 0.0f;
  const float dot_part = has_dot ? 13.0f : 0.0f;
  const float leading_part = has_leading ? m.icon_size + gap : 0.0f;
  const float shortcut_part = hint ? hint->size.x + 12.0f : 0.0f;
  const float trailing_part = has_trailing ? m.icon_size + gap : 0.0f;
  // A Medium button with a leading icon and a label 40 wide needs 16 + 6 + 40 = 62, and with
  // padding of 12 on both sides becomes 86 wide.
  const float content = dot_part + leading_part + galley->size.x + shortcut_part + trailing_part;

  float width;
  if (o.full_width) {
    const float avail = ui.available_size().x;
    // std::max would hand a NaN first argument straight back, so that case is tested by itself and
    // falls back to a square.
    width = std::isnan(avail) ? m.height : std::max(avail, m.height);
  } else {
    width = std::max(m.height, std::max(o.min_width, content + 2.0f * m.padding));
  }
  auto [rect, response] = ui.allocate_exact_size({width, m.height}, o.sense);
  report_widget(response, [&] { return widget_info(o, enabled); });

  // A button out of view skips painting only. It has already been allocated and reported, and it
  // still consumes its activation keys, as the painted path does at its end.
  if (!rect_visible(ui, rect)) {
    consume_activation_keys(ui, response);
    return response;
  }
  // Keyboard focus lights the button like the pointer does; a disabled button gets neither.
  const float hover = hover_amount(ui, response.id, enabled && (response.hovered() || response.has_focus()), theme);
  Painter painter = ui.painter().with_clip_rect(rect);
  const bool dark = theme.dark != 0;
  // The pressed shade replaces the hover mix outright, so it shows at once.
  const Color32 bg = enabled && response.is_pointer_button_down_on()
                         ? shade_color(colors.hover_fill, dark, 0.08f)
                         : mix_color(colors.rest_fill, colors.hover_fill, hover);
  const CornerRadius radius = CornerRadius::same(m.corner_radius);
  if (bg.a != 0) {
    const bool casts = o.variant == ButtonVariant::Primary || o.variant == ButtonVariant::Secondary ||
                       o.variant == ButtonVariant::Danger;
    if (casts && enabled && rect.width() > 1.0f && rect.height() > 1.0f)
      painter.shadow(rect, radius,
                     Shadow{{0, 1}, dark ? 4.0f : 3.0f, 0.0f, Color32{0, 0, 0, std::uint8_t(dark ? 64 : 13)}});
    painter.rect_filled(rect, radius, bg);
  }

  // Content is centred but never starts left of the padding: in a button 100 wide with content 60
  // and padding 12 it starts at max(12, 50 − 30) = 20. A full-width button with something at its
  // right end starts at the padding instead.
  float x = (o.full_width && (hint || has_trailing)) ? rect.min.x + m.padding
                                                     : std::max(rect.min.x + m.padding, rect.center().x - content / 2.0f);
  const float cy = rect.center().y;
  auto icon_square = [&](float cx) {
    return Rect::from_min_size({cx - m.icon_size / 2.0f, cy - m.icon_size / 2.0f}, {m.icon_size, m.icon_size});
  };
  if (has_dot) {
    // On the two strongly filled variants the dot takes the label's colour rather than its tone's.
    const bool label_dot = o.variant == ButtonVariant::Primary || o.variant == ButtonVariant::Danger;
    painter.circle_filled({x + 3.5f, cy}, 3.2f, label_dot ? label_color : dot_tone_color(theme, o.dot));
    x += 13.0f;
  }
  if (has_leading) {
    paint_icon(o.leading_icon, painter, icon_square(x + m.icon_size / 2.0f), label_color);
    x += m.icon_size + gap;
  }
  float text_end = x;
  if (has_text) {
    // The label is clipped before the space kept for the trailing icon and shortcut. The max keeps
    // the clip from turning inside out when the button is too narrow.
    const float limit = std::max(x, rect.max.x - (m.padding + trailing_part + shortcut_part));
    Painter text_painter = painter.with_clip_rect(Rect{{x, rect.min.y}, {limit, rect.max.y}});
    text_painter.galley_with_color({x, cy - galley->size.y / 2.0f}, galley, label_color);
    text_end = std::min(x + content, limit);
  }
  float r = rect.max.x - m.padding;
  if (has_trailing) {
    float centre_x = r - m.icon_size / 2.0f;
    if (!o.full_width) centre_x = std::max(text_end + m.icon_size / 2.0f, centre_x);
    const Rect sq = icon_square(centre_x);
    paint_icon(o.trailing_icon, painter, sq, label_color);
    // Moves the right edge past the icon and a gap of 6, so the shortcut hint ends to its left.
    r = sq.min.x - 6.0f;
  }
  if (hint && !hint->text.empty()) {
    // Right-aligned against r, but pushed right rather than over the label when space runs out.
    const float left = std::max(text_end + 6.0f, r - hint->size.x);
    painter.galley_with_color({left, cy - hint->size.y / 2.0f}, hint, dim_bytes(label_color, 0.72f));
  }
  if (response.has_focus()) {
    // Primary is filled with the accent itself, so filled variants take the text colour for their
    // ring.
    const Color32 ring = soft ? theme.accent : theme.text;
    paint_focus_ring(painter, rect, m.corner_radius, ring);
  }
  consume_activation_keys(ui, response);
  return response;
}

}  // namespace button
}  // namespace corvina::kit
