/*
 * Draws a combo field with its pop-up list, the rows that go in such a list, and a few small list
 * parts. Whether the list is open is kept by the context under popup_id, so show reads it again
 * after each step that can change it. In one call the field handles its click, the pop-up runs the
 * caller's contents, and the field is painted last with the resulting state. Contents can end the
 * choice by calling close.
 */
#include "components/combo/combo.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "accessibility/widget_description.hpp"
#include "components/select/popup.hpp"
#include "text/text_fitting.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

namespace combo_box {

// The salt tells apart several combos in one Ui. popup_id builds on this id, so code holding the
// field's id can work out the pop-up's.
Id field_id(const Ui& ui, Id salt) { return ui.id().with(salt.value()).with("combo"); }
Id popup_id(Id field) { return field.with("popup"); }

Response show(Ui& ui, const ComboConfig& c, const std::function<void(Ui&)>& contents) {
  const Theme theme = current_theme(ui);
  Context& ctx = ui.ctx();
  const Id id = field_id(ui, c.id_salt);
  const Id pid = popup_id(id);
  const bool enabled = ui.is_enabled();
  // A disabled combo no longer runs its pop-up below, so an open one is closed here. close_popup
  // takes no id, hence the test that the open pop-up is this one.
  if (!enabled && ctx.is_popup_open(pid)) ctx.close_popup();

  const SelectMetrics m = select_metrics(c.size, theme);
  // An infinite or NaN width means "fill what is available"; a finite one is kept at 1 or more.
  const float width = std::isfinite(c.width) ? std::max(c.width, 1.0f) : ui.available_size().x;
  const Rect rect = ui.allocate_space({width, m.height});
  Response response = ui.interact(rect, id, Sense::click_only());
  // The same click opens and closes. It is handled before the report and the pop-up, so both see
  // the new state in this frame.
  if (enabled && response.clicked()) {
    if (ctx.is_popup_open(pid)) ctx.close_popup();
    else ctx.open_popup(pid);
    consume_activation_keys(ui, response);
  }
  report_widget(response, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::ComboBox;
    d.enabled = enabled;
    // With no accessible label the shown text serves as the name; with one, the text moves to the
    // value, so a reader gets both.
    d.label = std::string(c.accessible_label.empty() ? c.text : c.accessible_label);
    if (!c.accessible_label.empty()) d.value_text = std::string(c.text);
    d.expanded = ctx.is_popup_open(pid);
    return d;
  });
  // Held in a named variable so that it lasts until show returns and spans the rows built inside
  // the pop-up.
  const AccessScope rows(ctx, id);
  if (enabled) {
    const float pw = select::popup_width(std::nullopt, width, ctx.screen_rect().width());
    // The pop-up style is set on a child, so the caller's Ui keeps its own.
    Ui host = ui.child_ui(rect, ui.layout(), Id::make("popup-host"));
    host.set_style(select::popup_style(*ui.style(), theme));
    popup_below(host, pid, response, pw, [&](Ui& inner) {
      with_scoped_theme(inner, theme, [&](Ui& scoped) {
        // The list is as wide as the pop-up, not the rest of the screen.
        const float content_w = std::max(pw - scoped.spacing().menu_margin.sum().x, 60.0f);
        // As tall as the pop-up's room, so the list scrolls inside the window.
        Ui col = scoped.child_ui(Rect{scoped.cursor(), {scoped.cursor().x + content_w, scoped.max_rect().max.y}},
                                 Layout::top_down(Align::Min), Id::make("combo-list"));
        ScrollAreaOptions so;
        so.id_salt = "combo-scroll";
        // A floor of 24 leaves room for at least one row of minimum height, even if the caller
        // passes zero.
        so.max_height = std::max(c.max_height, 24.0f);
        so.min_scrolled_size = {64.0f, 0.0f};
        scroll_area(col, so, [&](Ui& list) {
          list.set_item_spacing({list.item_spacing().x, 2.0f});
          contents(list);
        });
        // col was placed by an explicit rectangle, so scoped has to be moved past it by hand.
        scoped.advance_after(col, Sense::hover());
      });
    }, PopupArrows::MoveFocus);
  }
  // Asked again because a row may have called close while the contents ran.
  const bool open = ctx.is_popup_open(pid);
  const bool shortened = select::paint_field(ui, {rect, id, response, c.text, kNoIcon, c.text_color.value_or(theme.text),
                                                  m, open, enabled, true});
  // The tooltip stays away while the list is open. Text cut short by the field is added in full,
  // on a new line when there is already a tooltip.
  if (!open && (shortened || !c.tooltip.empty())) {
    std::string hover(c.tooltip);
    if (shortened) hover += (hover.empty() ? "" : "\n") + std::string(c.text);
    response.on_hover_text(hover);
  }
  return response;
}

// The repaint request brings a new frame without the list even if no further input arrives.
void close(Ui& content) {
  content.ctx().close_popup();
  content.ctx().request_repaint();
}

}  // namespace combo_box

namespace menu_item {

// One row of a list: it fills the available width, and interaction, scrolling and the report all
// come before the visibility test, so rows scrolled out of view still take part.
Response selectable(Ui& ui, Id id, std::string_view text, bool selected, std::string_view tooltip) {
  const Theme theme = current_theme(ui);
  Context& ctx = ui.ctx();
  const FontId font{13, FontFamily::proportional()};
  const float width = ui.available_size().x;
  // The text starts 10 in and keeps clear of the check mark's 24 at the end.
  const ElidedText fitted = elide_text(ui.painter(), text, font, std::max(width - 10.0f - 24.0f, 1.0f));
  const auto& galley = fitted.galley;
  const float h = std::max({ui.spacing().interact_size.y, galley->size.y + 8.0f, 24.0f});
  const Rect rect = ui.allocate_space({width, h});
  const Response r = interact_item(ui, rect, id, ui.is_enabled());
  if (fitted.shortened || !tooltip.empty()) {
    std::string hover(tooltip);
    // The full text is not added when the tooltip already says exactly that.
    if (fitted.shortened && hover != text) hover += (hover.empty() ? "" : "\n") + std::string(text);
    r.on_hover_text(hover);
  }
  // A list that just opened shows its chosen row, and the keyboard enters
  // there; a row the arrows reach is shown too.
  if (selected) ctx.mark_popup_choice(id);
  // Must come before the early return below, since the row to bring into view may be the one that
  // is hidden.
  if ((selected && ctx.popup_just_opened()) || r.gained_focus()) ui.scroll_to_rect(rect);
  report_widget(r, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::SelectableItem;
    d.enabled = ui.is_enabled();
    d.label = std::string(text);
    d.selected = selected;
    return d;
  });
  if (!rect_visible(ui, rect)) return r;
  // Intersecting with the Ui's clip keeps a half-scrolled row from painting past the list's edge.
  Painter p = ui.painter().with_clip_rect(ui.clip_rect().intersect(rect));
  select::paint_row_back(p, rect, r, selected, theme);
  const Color32 ink = selected ? theme.accent_strong : theme.text;
  p.galley_with_color({rect.min.x + 10.0f, rect.center().y - galley->size.y * 0.5f}, galley, ink);
  // The mark spans from 20.25 to 5.75 before the right edge, inside the 24 that the text leaves
  // free.
  if (selected)
    paint_icon(IconKind::Check, p,
               Rect::from_min_size({rect.max.x - 13.0f - 7.25f, rect.center().y - 7.25f}, {14.5f, 14.5f}),
               theme.accent_strong);
  return r;
}

bool collapsing_header(Ui& ui, Id id, std::string_view text, float font_size, Color32 color, bool default_open,
                       const std::function<void(Ui&)>& body) {
  Context& ctx = ui.ctx();
  const Id key = id.with("open");
  // default_open counts only the first time; afterwards the stored state decides. Storing it here
  // also guarantees that the lookup on the next line finds a value.
  if (!ctx.memory().get_temp<bool>(key)) ctx.memory().insert_temp(key, default_open);
  bool& open = *ctx.memory().get_temp_mut<bool>(key);
  const FontId font{font_size, FontFamily::proportional()};
  auto galley = ctx.layout(std::string(text), font, color);
  const float h = std::max(galley->size.y + 8.0f, 22.0f);
  const Rect rect = ui.allocate_space({ui.available_size().x, h});
  const Response r = interact_item(ui, rect, id, ui.is_enabled());
  report_widget(r, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::Button;
    d.enabled = ui.is_enabled();
    d.label = std::string(text);
    d.selected = open;
    return d;
  });
  // Toggled before painting, so the chevron and the body follow the click in the same frame.
  if (r.clicked()) {
    open = !open;
    ctx.request_repaint();
  }
  if (rect_visible(ui, rect)) {
    Painter p = ui.painter().with_clip_rect(ui.clip_rect().intersect(rect));
    if (r.hovered()) p.rect_filled(rect, CornerRadius::same(6.0f), current_theme(ui).hover_fill);
    paint_icon(open ? IconKind::ChevronDown : IconKind::ChevronRight, p,
               Rect::from_min_size({rect.min.x + 4.0f, rect.center().y - 6.0f}, {12, 12}), color);
    p.galley_with_color({rect.min.x + 20.0f, rect.center().y - galley->size.y * 0.5f}, galley, color);
  }
  // The body is laid out directly in the caller's Ui, below the header and without indent.
  if (open) body(ui);
  return open;
}

void spinner(Ui& ui, float size, Color32 color) {
  const auto [rect, response] = ui.allocate_exact_size({size, size}, Sense::hover());
  Context& ctx = ui.ctx();
  // Each frame asks for the next, which keeps the arc turning without input. This happens before
  // the visibility test, so it goes on out of view too.
  ctx.request_repaint();
  if (!rect_visible(ui, rect)) return;
  // The inset keeps the 1.5 stroke inside the square: at size 16 the radius is 6.5 and the outer
  // edge 7.25, under the half size of 8.
  const float r = size * 0.5f - 1.5f;
  // The start angle advances 0.8 of a turn per unit of context time.
  const double start = ctx.time() * std::numbers::pi * 2.0 * 0.8;
  std::vector<Pos2> points;
  // Twenty-five points make 24 segments over three quarters of a circle, 11.25 degrees each.
  for (int i = 0; i <= 24; ++i) {
    const double a = start + double(i) / 24.0 * std::numbers::pi * 1.5;
    points.push_back({rect.center().x + r * float(std::cos(a)), rect.center().y + r * float(std::sin(a))});
  }
  ui.painter().line(std::move(points), {1.5f, color});
}

void separator(Ui& ui, Color32 color) {
  // The line runs through the middle of a strip 1 high, so its stroke of 1 fills the strip
  // exactly.
  const Rect rule = ui.allocate_space({ui.available_size().x, 1.0f});
  ui.painter().line_segment({rule.min.x, rule.center().y}, {rule.max.x, rule.center().y}, {1.0f, color});
}

}  // namespace menu_item
}  // namespace corvina::kit
