/*
 * Lays out, draws and operates a row of tabs within one call to `show`. Labels and badges are
 * measured first, `tab_widths` then fits them to the strip, and one loop handles each tab's
 * pointer input and painting. Arrow, Home and End keys are dealt with after the loop, once it is
 * known which tab has the focus or was clicked. Both routes write straight into the caller's
 * index, and the returned response is marked as changed when either of them moves it.
 */
#include "components/tabs/widget.hpp"

#include <vector>

#include "accessibility/widget_description.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit::tabs {

namespace {

struct Metrics {
  float height, margin, gap;
};
// Only the height depends on the theme; margin and gap depend on the style alone, which
// `tab_widths` relies on.
Metrics metrics(TabsStyle style, const Theme& t) {
  const float extra = t.comfortable_density ? 4.0f : 0.0f;
  return style == TabsStyle::Contained ? Metrics{30 + extra, 3, 2} : Metrics{32 + extra, 0, 4};
}

// Fades in linear light, all four premultiplied components.
Color32 faded(Color32 c, float f) { return c.linear_multiply(f); }

}  // namespace

// Two strips in the same Ui need different salts, or their ids coincide. Tab ids come from the
// position, so focus stays with the place in the row if the items are reordered.
Id strip_id(const Ui& ui, Id id_salt) { return ui.id().with(id_salt.value()); }
Id tab_id(Id strip, std::size_t index) { return strip.with(std::uint64_t(index)); }

// Natural widths are kept if they fit and are otherwise scaled down in proportion; filling ignores
// them and shares the room equally. Underlined tabs of 100 and 60 in a strip of 122 have 118 left
// after the gap of 4, which gives 73.75 and 44.25, or 59 each when filling.
std::vector<float> tab_widths(std::span<const float> natural, float strip_width, TabsStyle style, bool fill_width) {
  const Metrics m = metrics(style, Theme{});
  const std::size_t n = natural.size();
  std::vector<float> out(n);
  // Must come before the gap sum, where `n - 1` would wrap around for an empty list.
  if (n == 0) return out;
  float sum = 0.0f;
  for (float w : natural) sum += w;
  const float gaps = m.gap * float(n - 1);
  const float room = std::max(strip_width - 2.0f * m.margin - gaps, 1.0f);
  const bool fits = sum + gaps + 2.0f * m.margin <= strip_width;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = fill_width ? room / float(n) : fits ? natural[i] : natural[i] * room / std::max(sum, 1.0f);
  return out;
}

Response show(const TabsOptions& o, Ui& ui) {
  if (o.items.empty() || !o.selected) return ui.allocate_response({0, 0}, Sense::hover());
  const Theme theme = current_theme(ui);
  Context& ctx = ui.ctx();
  const Metrics m = metrics(o.style, theme);
  const std::size_t n = o.items.size();
  std::size_t& selected = *o.selected;
  // An index past the end, for example after tabs were removed, is corrected in the caller's
  // variable without marking the response as changed.
  selected = std::min(selected, n - 1);

  const FontId label_font{13, FontFamily::proportional()};
  const FontId badge_font{10.5f, FontFamily::proportional()};
  std::vector<std::shared_ptr<const Galley>> labels(n), badges(n);
  std::vector<float> natural(n);
  float natural_sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const TabItem& it = o.items[i];
    labels[i] = ctx.layout(it.label, label_font, theme.text);
    if (it.badge) badges[i] = ctx.layout(*it.badge, badge_font, theme.text);
    // The fixed parts are 21 for an icon, 18 around a badge and 22 of padding. A label 40 wide
    // with an icon and a badge text of 12 needs 40 + 21 + 30 + 22 = 113; short tabs are widened to
    // 56.
    natural[i] = std::max(labels[i]->size.x + (it.icon != kNoIcon ? 21.0f : 0.0f) +
                              (badges[i] ? badges[i]->size.x + 18.0f : 0.0f) + 22.0f,
                          56.0f);
    natural_sum += natural[i];
  }
  const float natural_strip = natural_sum + m.gap * float(n - 1) + 2.0f * m.margin;
  const float avail = ui.available_size().x;
  const bool fill = o.fill_width == 1;
  const float strip_w = fill ? std::max(avail, 120.0f) : std::min(natural_strip, std::max(avail, 80.0f));
  const Rect strip = ui.allocate_space({strip_w, m.height});
  const Id sid = strip_id(ui, o.id_salt);
  Response response = ui.interact(strip, sid, Sense::hover());
  const std::vector<float> widths = tab_widths(natural, strip_w, o.style, fill);

  // Visibility only gates the background; the loop below runs regardless, so focus and keys keep
  // working for a strip that is scrolled out of view.
  if (rect_visible(ui, strip)) {
    if (o.style == TabsStyle::Underline)
      ui.painter().line_segment({strip.min.x, strip.max.y - 0.5f}, {strip.max.x, strip.max.y - 0.5f},
                                {1.0f, theme.border});
    else
      ui.painter().rect(strip, CornerRadius::same(8.0f), theme.surface, {1.0f, theme.border}, StrokeKind::Inside);
  }

  bool changed = false, any_focus = false;
  std::optional<std::size_t> current;
  float x = strip.min.x + m.margin;
  for (std::size_t i = 0; i < n; ++i) {
    const TabItem& it = o.items[i];
    const Rect tr{{x, strip.min.y + m.margin}, {x + widths[i], strip.max.y - m.margin}};
    x += widths[i] + m.gap;
    const Id tid = tab_id(sid, i);
    const bool interactive = ui.is_enabled() && it.enabled == 1;
    Response r = interact_item(ui, tr, tid, interactive);
    report_widget(r, [&] {
      WidgetDescription d;
      d.kind = WidgetKind::RadioButton;
      d.enabled = interactive;
      d.label = it.label;
      d.selected = i == selected;
      return d;
    });
    if (r.has_focus()) {
      current = i;
      any_focus = true;
    }
    if (interactive && r.clicked()) {
      // Focus follows the click so that the arrow keys carry on from this tab.
      r.request_focus();
      if (i != selected) {
        selected = i;
        changed = true;
      }
      current = i;
      consume_activation_keys(ui, r);
    }

    // Clipping to the tab cuts off a label that is too long instead of letting it run into the
    // neighbour. The fade for a disabled tab applies to this painter only, so the accent bar and
    // the focus ring, drawn with the Ui's own painter, keep full strength.
    Painter p = ui.painter().with_clip_rect(ui.clip_rect().intersect(tr));
    if (ui.is_enabled() && it.enabled != 1) p.multiply_opacity(0.45f);
    const bool is_selected = i == selected;
    const bool hovered = interactive && r.hovered();
    Color32 ink = theme.muted_text;
    if (is_selected) {
      ink = theme.text;
      if (o.style == TabsStyle::Underline)
        ui.painter().rect_filled(Rect{{tr.min.x + 6.0f, strip.max.y - 2.0f}, {tr.max.x - 6.0f, strip.max.y}},
                                 CornerRadius::same(1.0f), theme.accent);
      else
        p.rect(tr, CornerRadius::same(6.0f), theme.raised_surface, {1.0f, theme.border}, StrokeKind::Inside);
    } else if (hovered) {
      ink = mix_color(theme.muted_text, theme.text, 0.72f);
      if (o.style == TabsStyle::Underline)
        p.rect_filled(Rect{{tr.min.x + 2.0f, tr.min.y + 3.0f}, {tr.max.x - 2.0f, tr.max.y - 4.0f}},
                      CornerRadius::same(6.0f), faded(theme.selection_fill, 0.55f));
      else
        p.rect_filled(tr, CornerRadius::same(6.0f), faded(theme.selection_fill, 0.45f));
    }

    const bool has_icon = it.icon != kNoIcon;
    const float pill_w = badges[i] ? std::max(badges[i]->size.x + 10.0f, 18.0f) : 0.0f;
    const float content = labels[i]->size.x + (has_icon ? 21.0f : 0.0f) + (badges[i] ? pill_w + 6.0f : 0.0f);
    // Centred, but starting no less than 8 from the left edge: content of 60 in a tab of 50 starts
    // at 8 rather than -5, so the beginning stays readable and the end is clipped.
    float cx = std::max(tr.min.x + 8.0f, tr.center().x - content / 2.0f);
    const float cy = tr.center().y;
    if (has_icon) {
      paint_icon(it.icon, p, Rect::from_min_size({cx, cy - 7.5f}, {15, 15}), is_selected ? theme.accent_strong : ink);
      cx += 21.0f;
    }
    p.galley_with_color({cx, cy - labels[i]->size.y / 2.0f}, labels[i], ink);
    if (badges[i]) {
      const float left = cx + labels[i]->size.x + 6.0f;
      const Rect pill{{left, cy - 8.0f}, {left + pill_w, cy + 8.0f}};
      // A badge is drawn whole or not at all, since a number cut in half could be misread.
      if (pill.max.x <= tr.max.x - 4.0f) {
        p.rect_filled(pill, CornerRadius::same(8.0f), is_selected ? theme.selection_fill : theme.background);
        p.galley_with_color(pill.center() - badges[i]->size * 0.5f, badges[i],
                            is_selected ? theme.accent_strong : theme.muted_text);
      }
    }
    if (r.has_focus())
      ui.painter().rect_stroke(tr.shrink(1.0f), CornerRadius::same(5.0f), {1.5f, theme.accent}, StrokeKind::Inside);
    response = response.union_with(r);
  }

  // Navigation works on the list of enabled tabs, which skips disabled ones and wraps at both
  // ends. With tabs 0, 1 and 3 enabled and 3 current, `p` is 2: right gives (2 + 1) % 3 = 0, tab
  // 0, and left gives (2 + 2) % 3 = 1, tab 1. Adding `len` before subtracting keeps the unsigned
  // index from going below zero.
  if (any_focus || current) {
    std::vector<std::size_t> enabled;
    for (std::size_t i = 0; i < n; ++i)
      if (o.items[i].enabled == 1) enabled.push_back(i);
    if (!enabled.empty()) {
      std::size_t p = 0;
      for (std::size_t k = 0; k < enabled.size(); ++k)
        if (current && enabled[k] == *current) p = k;
      const std::size_t len = enabled.size();
      std::optional<std::size_t> next;
      // Uses up every pending press of the key, so several presses within one pass move a single
      // step.
      auto take = [&ctx](Key k) {
        bool any = false;
        while (ctx.consume_key(Modifiers::none(), k)) any = true;
        return any;
      };
      if (take(Key::ArrowRight)) next = enabled[(p + 1) % len];
      else if (take(Key::ArrowLeft)) next = enabled[(p + len - 1) % len];
      else if (take(Key::Home)) next = enabled.front();
      else if (take(Key::End)) next = enabled.back();
      if (next) {
        // Selection moves together with focus. The tabs are already painted by now, so the new
        // choice shows on the next pass.
        ctx.request_focus(tab_id(sid, *next));
        if (*next != selected) {
          selected = *next;
          changed = true;
        }
      }
    }
  }
  if (changed) response.mark_changed();
  return response;
}

}  // namespace corvina::kit::tabs
