/*
 * Draws the text blocks of a settings page: dividers, section headings, labelled rows and
 * callouts. They share one pattern: lay out the text, allocate the size it came to, paint it there
 * and report it for accessibility. callout::show first asks callout_layout, which is plain
 * arithmetic, where the buttons fit, and then builds the matching arrangement. Clicks come back in
 * CalloutResult; nothing is remembered here between frames, so the caller must act on them at
 * once.
 */
#include "components/settings_row/widget.hpp"

#include <algorithm>
#include <cmath>

#include "accessibility/widget_description.hpp"
#include "components/button/button.hpp"
#include "components/icon_button/icon_button.hpp"
#include "fonts/kit_fonts.hpp"
#include "theme/theme.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

namespace {

FontId proportional(float size) { return FontId{size, FontFamily::proportional()}; }

// A wrapped paragraph as one allocated label of the region's width.
void wrapped(Ui& ui, const std::string& text, float size, Color32 color, float width) {
  // The layout width is kept at 1 or more, since the caller's width can shrink to nothing. The
  // label claims no more than the given width, so a word too long to wrap does not widen the
  // region.
  auto galley = ui.ctx().layout(text, proportional(size), color, std::max(width, 1.0f), WrapMode::Wrap);
  auto [rect, resp] = ui.allocate_exact_size({std::min(galley->size.x, width), galley->size.y}, Sense::hover());
  ui.painter().galley_with_color(rect.min, galley, color);
  report_text(resp, text);
}

bool activated(const Response& r) { return r.clicked(); }

}  // namespace

// Decides the arrangement from the inner width. At 400 with a 60-point action text and a dismiss
// button, the action is 82 wide and the text room is 400 - 20 - 10 - 30 = 340; taking off 92
// leaves 248, so the action stays beside the text. At 280 only 128 would be left, so it moves
// below.
CalloutLayout callout_layout(float width, bool has_action, float action_text_width, bool dismissible) {
  CalloutLayout l;
  l.dismiss_width = dismissible ? 30.0f : 0.0f;
  l.action_width = has_action ? std::max(action_text_width + 22.0f, 76.0f) : 0.0f;
  l.text_room = width - 20.0f - 10.0f - l.dismiss_width;
  // Also true when there is no action, so a caller must check action_width before it draws one
  // inline.
  l.inline_action = l.action_width == 0.0f || l.text_room - (l.action_width + 10.0f) >= 170.0f;
  // Below 88 points of room the icon gets its own line. An action can't be inline then, as that
  // needs at least 170 left over.
  l.wide = l.text_room >= 88.0f;
  return l;
}

IconKind callout_default_icon(Tone tone) {
  switch (tone) {
    case Tone::Success: return IconKind(131);
    case Tone::Warning: return IconKind(133);
    case Tone::Danger: return IconKind(134);
    // Info and Neutral both end here.
    default: return IconKind(132);
  }
}

Color32 callout_tone_color(const Theme& t, Tone tone) {
  switch (tone) {
    case Tone::Info: return t.accent_strong;
    case Tone::Success: return t.success;
    case Tone::Warning: return t.warning;
    case Tone::Danger: return t.danger;
    default: return t.muted_text;
  }
}

namespace divider {

void horizontal(Ui& ui) {
  const Theme theme = current_theme(ui);
  auto [rect, resp] = ui.allocate_exact_size({ui.available_size().x, 1.0f}, Sense::hover());
  const float y = rect.center().y;
  // Fainter than the rule under a section heading, which uses the border colour at full strength.
  ui.painter().line_segment({rect.min.x, y}, {rect.max.x, y}, {1.0f, theme.border.linear_multiply(0.55f)});
}

Response vertical(Ui& ui) {
  const Theme theme = current_theme(ui);
  // The line runs down the middle of a 13-point cell, which gives it its own side spacing. It
  // stops a point short at each end, so it is 16 long.
  auto [rect, resp] = ui.allocate_exact_size({13.0f, 18.0f}, Sense::hover());
  if (rect_visible(ui, rect)) {
    const float x = rect.center().x;
    ui.painter().line_segment({x, rect.min.y + 1.0f}, {x, rect.max.y - 1.0f}, {1.0f, theme.border});
  }
  return resp;
}

}  // namespace divider

namespace section_heading {

Response show(Ui& ui, const SectionHeadingOptions& o) {
  const Theme theme = current_theme(ui);
  return ui.vertical([&](Ui& col) {
    col.set_item_spacing({col.item_spacing().x, o.prominent ? 4.0f : 2.0f});
    // Read before anything is placed, so the description and the rule below span the whole column.
    const float w = col.available_size().x;
    if (o.eyebrow) {
      std::string caps;
      // Only the letters a to z are raised. The bytes of a multi-byte UTF-8 character lie outside
      // that range and pass through whole, so an accented letter keeps its case.
      for (char c : *o.eyebrow) caps += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
      col.label_with(caps, proportional(10.5f), o.prominent ? theme.muted_text : theme.accent_strong);
    }
    col.horizontal([&](Ui& row) {
      // With the spacing at zero, the 2 points added after the icon are the whole gap before the
      // title.
      row.set_item_spacing({0.0f, row.item_spacing().y});
      if (o.icon != kNoIcon) {
        auto [cell, r] = row.allocate_exact_size({14.0f, 14.0f}, Sense::hover());
        paint_icon(o.icon, row.painter(), Rect::from_center_size(cell.center(), {13.5f, 13.5f}), theme.accent_strong);
        row.add_space(2.0f);
      }
      auto title = row.ctx().layout(o.title, text_style::font_id(row, o.prominent ? 22.0f : 15.5f), theme.text);
      auto [tr, r] = row.allocate_exact_size(title->size, Sense::hover());
      row.painter().galley_with_color(tr.min, title, theme.text);
      // Reported as a heading and not as plain text, so that a reader can tell the title from the
      // lines around it.
      report_text(r, o.title, WidgetKind::Heading);
    });
    if (o.description) wrapped(col, *o.description, 12.5f, theme.muted_text, w);
    if (o.divider) {
      col.add_space(6.0f);
      auto [rect, r] = col.allocate_exact_size({w, 1.0f}, Sense::hover());
      col.painter().line_segment({rect.min.x, rect.center().y}, {rect.max.x, rect.center().y}, {1.0f, theme.border});
    }
  });
}

}  // namespace section_heading

namespace settings_row {

Response show(Ui& ui, const Theme& theme, IconKind icon, const std::string& label,
              const std::optional<std::string>& description, float width) {
  const bool has_icon = icon != kNoIcon;
  // The icon tile takes 24 points and the gap after it 10, so a row of 300 leaves 266 for the
  // text. The floor of 40 keeps very narrow rows from wrapping at nearly every letter.
  const float c = has_icon ? std::max(width - 34.0f, 40.0f) : std::max(width, 40.0f);
  // Both texts are laid out before the row is allocated, because the row's height depends on how
  // many lines they wrap to. The same galleys are painted below.
  auto title = ui.ctx().layout(label, proportional(13.0f), theme.text, c, WrapMode::Wrap);
  std::shared_ptr<const Galley> desc;
  if (description) desc = ui.ctx().layout(*description, proportional(11.0f), theme.muted_text, c, WrapMode::Wrap);
  // A title of 17 and a description of 14 make 17 + 14 + 2 = 33. A short title beside an icon
  // still gets 26, enough for the 24-point tile.
  const float h = std::max(title->size.y + (desc ? desc->size.y + 2.0f : 0.0f), has_icon ? 26.0f : 0.0f);
  // Follows the region's direction, so in a right-to-left layout the tile comes first from the
  // right.
  const Layout dir = ui.layout().main_dir == Direction::RightToLeft ? Layout::right_to_left(Align::Center)
                                                                     : Layout::left_to_right(Align::Center);
  return ui.allocate_ui_with_layout({width, h}, dir, [&](Ui& row) {
    row.set_item_spacing({10.0f, row.item_spacing().y});
    if (has_icon) {
      auto [tile, r] = row.allocate_exact_size({24.0f, 24.0f}, Sense::hover());
      const Color32 from = theme.dark ? theme.raised_surface : theme.background;
      const float t = theme.dark ? 0.12f : 0.08f;
      // Mixes the accent into the surface byte by byte, alpha included. In the dark theme, 100
      // towards 200 gives 88 + 24 = 112.
      auto lerp = [t](std::uint8_t p, std::uint8_t q) {
        return std::uint8_t(std::lround(float(p) * (1.0f - t) + float(q) * t));
      };
      const Color32 fill{lerp(from.r, theme.accent.r), lerp(from.g, theme.accent.g), lerp(from.b, theme.accent.b),
                         lerp(from.a, theme.accent.a)};
      row.painter().rect_filled(tile, CornerRadius::same(6.0f), fill);
      paint_icon(icon, row.painter(), Rect::from_center_size(tile.center(), {13.5f, 13.5f}), theme.accent_strong);
    }
    row.allocate_ui_with_layout({c, h}, Layout::top_down(), [&](Ui& col) {
      // Must match the 2 points counted between title and description in h above.
      col.set_item_spacing({col.item_spacing().x, 2.0f});
      auto [tr, r1] = col.allocate_exact_size(title->size, Sense::hover());
      col.painter().galley_with_color(tr.min, title, theme.text);
      report_text(r1, label);
      if (desc) {
        auto [dr, r2] = col.allocate_exact_size(desc->size, Sense::hover());
        col.painter().galley_with_color(dr.min, desc, theme.muted_text);
        report_text(r2, *description);
      }
    });
  });
}

}  // namespace settings_row

namespace callout {

CalloutResult show(Ui& ui, const CalloutOptions& o) {
  const Theme theme = current_theme(ui);
  const Color32 tone = callout_tone_color(theme, o.tone);
  const bool neutral = o.tone == Tone::Neutral;
  // A neutral callout keeps the plain surface colour; the others get a slight tint of their tone,
  // a little stronger in the dark theme.
  const Color32 fill = neutral ? theme.surface : mix_color(theme.raised_surface, tone, theme.dark ? 0.09f : 0.055f);
  const Color32 outline =
      neutral ? mix_color(theme.surface, theme.border, 0.35f) : mix_color(fill, tone, theme.dark ? 0.18f : 0.14f);
  const Color32 body = mix_color(theme.text, theme.muted_text, 0.62f);
  const IconKind icon = o.icon == kNoIcon ? callout_default_icon(o.tone) : o.icon;
  CalloutResult result;
  FrameStyle style;
  style.fill = fill;
  style.stroke = {1.0f, outline};
  style.corner_radius = CornerRadius::same(8.0f);
  style.inner_margin = {13.0f, 13.0f, 10.0f, 10.0f};
  // The height isn't known yet, so the region starts with all the space left, and ui is moved on
  // once the contents are placed. Callouts in the same parent need different salts to get
  // different ids.
  Ui region = ui.child_ui(ui.available_rect(), Layout::top_down(), ui.id().with(o.id_salt.value()));
  result.response = frame(region, style, [&](Ui& in) {
    const float w = std::max(in.available_size().x, 1.0f);
    float action_text = 0.0f;
    // Measured on one line, only to get the width the button needs.
    if (o.action_label) action_text = in.ctx().layout(*o.action_label, proportional(12.0f), theme.text)->size.x;
    const CalloutLayout l = callout_layout(w, o.action_label.has_value(), action_text, o.dismissible);
    // This closure and the next record clicks straight into result while the frame is being built.
    // Each runs at most once per call, from whichever arrangement was chosen.
    auto dismiss = [&](Ui& u) {
      if (activated(icon_button::show(u, {o.dismiss_label, IconKind(76), kNoTone, ButtonVariant::Ghost,
                                          IconButtonSize::Small, false})))
        result.dismissed = true;
    };
    // Reads the label without a check, so it may only run when there is one. Both uses ensure
    // that: the inline one through action_width, the lower one through action_label.
    auto action = [&](Ui& u) {
      ButtonOptions b;
      b.text = *o.action_label;
      b.min_width = l.action_width;
      b.variant = o.tone == Tone::Danger ? ButtonVariant::DangerSoft : ButtonVariant::Secondary;
      b.size = ControlSize::Small;
      if (activated(button::show(u, b))) result.action = true;
    };
    if (l.wide) {
      in.with_layout(Layout::left_to_right(Align::Min), [&](Ui& row) {
        row.set_item_spacing({10.0f, row.item_spacing().y});
        auto [cell, r] = row.allocate_exact_size({24.0f, 22.0f}, Sense::hover());
        if (!neutral) {
          row.painter().circle_filled(cell.center(), 11.0f,
                                      Color32::from_rgba_unmultiplied(tone.r, tone.g, tone.b, theme.dark ? 28 : 22));
        }
        paint_icon(icon, row.painter(), Rect::from_center_size(cell.center(), {15.5f, 15.5f}), tone);
        const bool with_action = l.inline_action && l.action_width > 0.0f;
        // Takes off the 24-point icon cell, the 10-point gap and what the buttons need. At 400
        // with a dismiss button and an 82-point action, that is 400 - 34 - (30 + 92) = 244.
        const float tw = std::max(w - 20.0f - 4.0f - 10.0f - (l.dismiss_width + (with_action ? l.action_width + 10.0f : 0.0f)),
                                  1.0f);
        row.allocate_ui_with_layout({tw, 0.0f}, Layout::top_down(), [&](Ui& col) {
          col.set_item_spacing({col.item_spacing().x, 3.0f});
          wrapped(col, o.title, 13.0f, theme.text, tw);
          if (o.body) wrapped(col, *o.body, 12.0f, body, tw);
        });
        if (o.dismissible || with_action) {
          row.with_layout(Layout::right_to_left(Align::Min), [&](Ui& end) {
            end.set_item_spacing({6.0f, end.item_spacing().y});
            // The layout runs from the right, so the first button placed sits at the outer edge
            // and the action lands to its left.
            if (o.dismissible) dismiss(end);
            if (with_action) action(end);
          });
        }
      });
    } else {
      // In the narrow arrangement the icon and dismiss button share a line, and the text below
      // them gets the full width.
      in.horizontal([&](Ui& row) {
        auto [cell, r] = row.allocate_exact_size({18.0f, 18.0f}, Sense::hover());
        paint_icon(icon, row.painter(), cell, tone);
        if (o.dismissible) row.with_layout(Layout::right_to_left(Align::Center), dismiss);
      });
      in.add_space(4.0f);
      wrapped(in, o.title, 13.0f, theme.text, w);
      in.add_space(2.0f);
      if (o.body) wrapped(in, *o.body, 12.0f, body, w);
    }
    // Every narrow callout with an action comes through here, as do wide ones whose text would be
    // squeezed below 170 points.
    if (o.action_label && !l.inline_action) {
      in.add_space(8.0f);
      // Top-aligned: the rest of the region below can be any height.
      in.with_layout(Layout::right_to_left(Align::Min), action);
    }
  });
  ui.advance_after(region, Sense::hover());
  // Attached to the frame's response, so the tooltip belongs to the callout as a whole and not to
  // its title or body.
  if (o.tooltip) result.response.on_hover_text(*o.tooltip);
  return result;
}

}  // namespace callout
}  // namespace corvina::kit
