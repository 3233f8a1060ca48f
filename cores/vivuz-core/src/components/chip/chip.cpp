/*
 * Draws a selectable pill with an optional remove cross, and a small tinted badge. A chip holds up
 * to two widgets: the body, whose response is returned, and the cross, whose click comes back as
 * removed. Both are handled before the visibility test, so a chip out of view still reacts and is
 * still reported. The badge only senses hovering and has no state.
 */
#include "components/chip/chip.hpp"

#include <cmath>
#include <string>

#include "accessibility/widget_description.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

namespace {

constexpr float kPadding = 10.0f;
constexpr float kRemovePart = 18.0f;
const FontId kChipFont{12, FontFamily::proportional()};
const FontId kBadgeFont{11, FontFamily::proportional()};

}  // namespace

float chip_height(ControlSize size, const Theme& t) {
  switch (size) {
    case ControlSize::Small: return 24;
    case ControlSize::Medium: return 28;
    case ControlSize::Large: return 34;
    // Auto takes Medium's height in a comfortable theme and Small's otherwise.
    default: return t.comfortable_density ? 28 : 24;
  }
}

// Info gets the stronger accent here; the other tones use the same colour as status dots.
Color32 badge_tone_color(const Theme& t, Tone tone) {
  return tone == Tone::Info ? t.accent_strong : dot_tone_color(t, tone);
}

namespace chip {

ChipResult show(Ui& ui, const ChipOptions& o) {
  const Theme theme = current_theme(ui);
  const bool enabled = ui.is_enabled();
  const Color32 label_color = o.selected ? theme.accent_strong : theme.text;
  auto galley = ui.ctx().layout(std::string(o.text), kChipFont, label_color);
  const bool has_icon = o.leading_icon != kNoIcon;
  // Icon and swatch share one slot and the icon wins when both are set. These widths must match
  // the steps x takes while painting.
  const float leading = has_icon ? 18.0f : o.swatch ? 12.0f : 0.0f;
  const float remove = o.removable ? kRemovePart : 0.0f;
  const float height = chip_height(o.size, theme);
  // With an icon, a label 40 wide and a cross this is 10 + 18 + 40 + 18 + 10 = 96.
  const float width = kPadding + leading + galley->size.x + remove + kPadding;
  auto [rect, response] = ui.allocate_exact_size({width, height}, o.passive ? Sense::hover() : Sense::click_only());

  report_widget(response, [&] {
    WidgetDescription d;
    d.enabled = enabled;
    d.label = std::string(o.text);
    // A passive chip is described as a plain label and carries no selected state.
    if (o.passive) {
      d.kind = WidgetKind::Label;
    } else {
      d.kind = o.toggle ? WidgetKind::ToggleButton : WidgetKind::SelectableItem;
      d.selected = o.selected;
    }
    return d;
  });

  ChipResult result{response, false};
  const float cy = rect.center().y;
  const Pos2 cross_centre{rect.max.x - 12.0f, cy};
  bool cross_hovered = false, cross_focused = false;
  if (o.removable) {
    const Rect cross_rect = Rect::from_min_size({cross_centre.x - 9.0f, cy - 9.0f}, {18.0f, 18.0f});
    // The id is derived from the chip's own, so each chip's cross keeps its own identity. The
    // target is 18 square, larger than the 10.5 icon painted in it.
    Response cross = ui.interact(cross_rect, response.id.with("remove"), Sense::click_only());
    report_widget(cross, [&] {
      WidgetDescription cd;
      cd.kind = WidgetKind::Button;
      cd.enabled = enabled;
      cd.label = std::string(o.remove_label);
      return cd;
    });
    result.removed = enabled && cross.clicked();
    // Keys are consumed only when they led to a removal.
    if (result.removed) consume_activation_keys(ui, cross);
    if (!o.remove_label.empty()) cross.on_hover_text(std::string(o.remove_label));
    // Copied out because cross ends with this block while painting needs both values later.
    cross_hovered = cross.hovered();
    cross_focused = cross.has_focus();
  }

  if (rect_visible(ui, rect)) {
    const float hover =
        o.passive ? 0.0f : hover_amount(ui, response.id, enabled && response.hovered() && !cross_hovered, theme);
    const bool dark = theme.dark != 0;
    Color32 rest = mix_color(theme.surface, theme.hover_fill, 0.3f), over = theme.hover_fill;
    if (o.selected) {
      rest = mix_color(theme.raised_surface, theme.accent, dark ? 0.16f : 0.09f);
      over = mix_color(theme.raised_surface, theme.accent, dark ? 0.24f : 0.14f);
    }
    Painter painter = ui.painter().with_clip_rect(rect);
    // Half the height as radius makes the ends round: 14 for a chip 28 high.
    const float pill = std::round(height / 2.0f);
    painter.rect_filled(rect, CornerRadius::same(pill), mix_color(rest, over, hover));
    float x = rect.min.x + kPadding;
    if (has_icon) {
      // The icon's centre lies 6.5 right of x, so its 13.5 square starts a quarter point before x
      // and leaves 4.75 free ahead of the label.
      paint_icon(o.leading_icon, painter, Rect::from_min_size({x + 6.5f - 6.75f, cy - 6.75f}, {13.5f, 13.5f}),
                 label_color);
      x += 18.0f;
    } else if (o.swatch) {
      painter.circle_filled({x + 3.5f, cy}, 3.2f, *o.swatch);
      x += 12.0f;
    }
    if (!o.text.empty()) painter.galley_with_color({x, cy - galley->size.y / 2.0f}, galley, label_color);
    if (o.removable) {
      if (cross_hovered || cross_focused) painter.circle_filled(cross_centre, 7.5f, theme.hover_fill);
      if (cross_focused) painter.circle_stroke(cross_centre, 7.5f, {1.25f, theme.accent});
      paint_icon(IconKind::Close, painter,
                 Rect::from_min_size({cross_centre.x - 5.25f, cy - 5.25f}, {10.5f, 10.5f}),
                 cross_hovered ? theme.text : theme.muted_text);
    }
    // The cross draws its own ring above; this one belongs to the body.
    if (!o.passive && response.has_focus()) paint_focus_ring(painter, rect, pill, theme.accent);
  }
  // A removal must not also count as a click on the chip, or the caller would select what it is
  // about to delete. Both the click and the keyboard flag are cleared, on the returned copy only.
  if (result.removed) {
    result.response.clicked_ = false;
    result.response.keyboard_activated = false;
  }
  return result;
}

}  // namespace chip

namespace badge {

Response show(Ui& ui, const BadgeOptions& o) {
  const Theme theme = current_theme(ui);
  const Color32 colour = badge_tone_color(theme, o.tone);
  auto galley = ui.ctx().layout(std::string(o.text), kBadgeFont, colour);
  // Leaves 7 on the left and right of the text and 3 above and below.
  auto [rect, response] = ui.allocate_exact_size({galley->size.x + 14.0f, galley->size.y + 6.0f}, Sense::hover());
  // The text's own colour at alpha 20 of 255, about 8%, so the tint follows the tone.
  ui.painter().rect_filled(rect, CornerRadius::same(6.0f),
                           Color32::from_rgba_unmultiplied(colour.r, colour.g, colour.b, 20));
  if (!o.text.empty()) {
    const Pos2 c = rect.center();
    ui.painter().galley_with_color({c.x - galley->size.x / 2.0f, c.y - galley->size.y / 2.0f}, galley, colour);
  }
  report_widget(response, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::Label;
    d.enabled = ui.is_enabled();
    d.label = std::string(o.text);
    return d;
  });
  return response;
}

}  // namespace badge
}  // namespace corvina::kit
